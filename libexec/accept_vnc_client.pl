#!/usr/bin/perl
# Decides, for each viewer that connects to the Screen Sharing server, whether
# it may go on: x11vnc runs it (-accept) as the user the server runs as, before
# the viewer sees anything of the RFB exchange. Exit status 0 lets the viewer
# in, anything else turns it away.
#
# A viewer is let in only when the socket at its end of the connection belongs
# to that same user: the shared desktop is reachable from the sharing user's own
# processes alone (the agent's proxy and probe), whoever else on this machine
# knows the VNC password. The socket is looked up in the kernel's tables
# (/proc/net/tcp and /proc/net/tcp6) by the connection's endpoints, which x11vnc
# passes in RFB_CLIENT_IP, RFB_CLIENT_PORT and RFB_SERVER_PORT (its
# RFB_SERVER_IP reads 0.0.0.0, so the server's address is its loopback one).
#
# Installed root-owned beside the Screen Sharing helper, which names it by its
# fixed path; it takes no arguments and reads nothing else.
use strict;
use warnings;
use Socket qw(inet_pton AF_INET AF_INET6);

sub refuse { print STDERR "accept_vnc_client: $_[0]\n"; exit 1; }

# The address as bytes: 4 for IPv4, an IPv4-mapped IPv6 address included; 16
# for IPv6.
sub unmapped {
    my ($bytes) = @_;
    return substr($bytes, 12, 4) if length($bytes) == 16 && substr($bytes, 0, 12) eq ("\0" x 10) . "\xff\xff";
    return $bytes;
}

sub address_bytes {
    my ($text) = @_;
    return undef unless defined $text;
    my $bytes = $text =~ /:/ ? inet_pton(AF_INET6, $text) : inet_pton(AF_INET, $text);
    return defined $bytes ? unmapped($bytes) : undef;
}

# "0100007F:170C" of the tables: 32-bit words in the host's order, then the port.
sub table_endpoint {
    my ($field) = @_;
    my ($hex, $port) = $field =~ /^([0-9A-F]{8}|[0-9A-F]{32}):([0-9A-F]{4})$/ or return ();
    my $bytes = join '', map { pack('L', hex $_) } $hex =~ /(.{8})/g;
    return (unmapped($bytes), hex $port);
}

sub port_of {
    my ($text) = @_;
    return undef unless defined $text && $text =~ /^\d{1,5}$/ && $text > 0 && $text < 65536;
    return $text + 0;
}

my $client = address_bytes($ENV{RFB_CLIENT_IP});
my $client_port = port_of($ENV{RFB_CLIENT_PORT});
my $server_port = port_of($ENV{RFB_SERVER_PORT});
refuse('no usable client address from x11vnc') unless defined $client && defined $client_port && defined $server_port;
# The server listens on loopback only, one address of each family.
my $server = length($client) == 4 ? inet_pton(AF_INET, '127.0.0.1') : inet_pton(AF_INET6, '::1');

# The owners of the live sockets with the client's endpoints (a connection's
# four endpoints name one socket; sockets in TIME_WAIT have no inode and no owner).
my %owners;
for my $table ('/proc/net/tcp', '/proc/net/tcp6') {
    open(my $fh, '<', $table) or next;
    while (my $line = <$fh>) {
        my @f = split ' ', $line;
        next unless @f > 9 && $f[9] =~ /^\d+$/ && $f[9] != 0;
        my ($local, $local_port) = table_endpoint($f[1]) or next;
        my ($remote, $remote_port) = table_endpoint($f[2]) or next;
        next unless $local eq $client && $local_port == $client_port && $remote eq $server && $remote_port == $server_port;
        $owners{$f[7]} = 1;
    }
    close $fh;
}
my @owners = sort keys %owners;
refuse("no socket of this machine is at $ENV{RFB_CLIENT_IP} port $client_port") unless @owners;
refuse("the viewer at $ENV{RFB_CLIENT_IP} port $client_port belongs to user " . join(', ', @owners) . ", not to user $<")
    unless @owners == 1 && $owners[0] == $<;
exit 0;
