# The kernel's TCP tables (/proc/net/tcp and /proc/net/tcp6) for the Screen
# Sharing helpers: one reader, so that the helper and the viewer check see the
# same sockets in the same way. Installed root-owned beside them; they load it
# from their own folder and from nowhere else.
package CorvaneTcpTable;
use strict;
use warnings;
use Exporter qw(import);

our @EXPORT_OK = qw(unmapped tcp_sockets);

# The address as bytes: 4 for IPv4, an IPv4-mapped IPv6 address included; 16
# for IPv6.
sub unmapped {
    my ($bytes) = @_;
    return substr($bytes, 12, 4) if length($bytes) == 16 && substr($bytes, 0, 12) eq ("\0" x 10) . "\xff\xff";
    return $bytes;
}

# "0100007F:170C" of the tables: 32-bit words in the host's order, then the port.
sub table_endpoint {
    my ($field) = @_;
    my ($hex, $port) = $field =~ /^([0-9A-F]{8}|[0-9A-F]{32}):([0-9A-F]{4})$/ or return ();
    my $bytes = join '', map { pack('L', hex $_) } $hex =~ /(.{8})/g;
    return (unmapped($bytes), hex $port);
}

# Every TCP socket of the tables: its local and remote ends (addresses as
# unmapped bytes), state (hex, as the tables write it), owner and inode (0 for
# a socket that no process holds, as in TIME_WAIT).
sub tcp_sockets {
    my @found;
    for my $table ('/proc/net/tcp', '/proc/net/tcp6') {
        open(my $fh, '<', $table) or next;
        while (my $line = <$fh>) {
            my @f = split ' ', $line;
            next unless @f > 9 && $f[7] =~ /^\d+$/ && $f[9] =~ /^\d+$/;
            my ($local, $port) = table_endpoint($f[1]) or next;
            my ($remote, $remote_port) = table_endpoint($f[2]) or next;
            push @found, { local => $local, port => $port, remote => $remote, remote_port => $remote_port,
                           state => $f[3], uid => $f[7] + 0, inode => $f[9] + 0 };
        }
        close $fh;
    }
    return @found;
}

1;
