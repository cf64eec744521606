# The kernel's TCP sockets for the Screen Sharing helpers: the tables
# (/proc/net/tcp and /proc/net/tcp6) for every listener of a port, and the
# kernel's socket diagnostics for the one socket of a connection, whose cost
# does not grow with the sockets on the machine. One reader, so that the
# helper and the viewer check see the same sockets in the same way. Installed
# root-owned beside them; they load it from their own folder and from nowhere
# else.
package CorvaneTcpTable;
use strict;
use warnings;
use Errno qw(ENOENT ETIMEDOUT EPROTO);
use Exporter qw(import);
use IO::Select;
use Socket qw(AF_INET AF_INET6 SOCK_DGRAM IPPROTO_TCP);

our @EXPORT_OK = qw(unmapped tcp_sockets tcp_connection);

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

# Linux's socket diagnostics (linux/netlink.h, linux/sock_diag.h, linux/inet_diag.h).
my $AF_NETLINK          = 16;
my $NETLINK_SOCK_DIAG   = 4;
my $SOCK_DIAG_BY_FAMILY = 20;
my $NLM_F_REQUEST       = 1;
my $NLMSG_ERROR         = 2;
my $INET_DIAG_NOCOOKIE  = 0xffffffff;
my $NLMSG_HEADER        = 'L S S L L';
my $SOCKID              = 'n n a16 a16 L L L';
# The states of a connection's socket that has an owner (ESTABLISHED, the
# FIN_WAITs, CLOSE_WAIT, LAST_ACK, CLOSING); a half-open one (SYN_RECV, also
# as a request) and TIME_WAIT report none.
my %OWNED_STATE = map { $_ => 1 } (1, 4, 5, 8, 9, 11);
my %UNOWNED_STATE = (3 => 'opening', 12 => 'opening', 6 => 'closed');

# The socket whose local end is $local:$local_port and whose remote end is
# $remote:$remote_port (addresses as unmapped bytes, both of one family), looked
# up by those endpoints alone. Its state: "owned", with its owner (uid) and
# inode (0 while no process holds it yet, or any longer); "opening" while the
# connection is half open, or "closed" in TIME_WAIT, which have no owner.
# Undef when there is no such socket, or when the kernel cannot be asked ($!
# says why).
sub tcp_connection {
    my ($local, $local_port, $remote, $remote_port) = @_;
    my $family = length($local) == 4 ? AF_INET : AF_INET6;
    return undef unless length($remote) == length($local);
    my $pad = sub { $_[0] . "\0" x (16 - length $_[0]) };
    my $id = pack($SOCKID, $local_port, $remote_port, $pad->($local), $pad->($remote), 0,
                  $INET_DIAG_NOCOOKIE, $INET_DIAG_NOCOOKIE);
    # inet_diag_req_v2: family, protocol, no extensions, every state.
    my $request = pack('C C C C L', $family, IPPROTO_TCP, 0, 0, 0xffffffff) . $id;
    my $seq = int(rand(1 << 30)) + 1;
    my $message = pack($NLMSG_HEADER, 16 + length $request, $SOCK_DIAG_BY_FAMILY, $NLM_F_REQUEST, $seq, 0) . $request;
    socket(my $nl, $AF_NETLINK, SOCK_DGRAM, $NETLINK_SOCK_DIAG) or return undef;
    send($nl, $message, 0, pack('S x2 L L', $AF_NETLINK, 0, 0)) or return undef;
    # The kernel answers within the send; the wait is for safety alone.
    for (1 .. 4) {
        unless (IO::Select->new($nl)->can_read(1)) {
            $! = ETIMEDOUT;
            return undef;
        }
        defined recv($nl, my $reply, 65536, 0) or return undef;
        next unless length($reply) >= 16;
        my ($length, $type, undef, $reply_seq) = unpack($NLMSG_HEADER, $reply);
        next unless $reply_seq == $seq && $length <= length $reply;
        if ($type == $NLMSG_ERROR) {
            $! = -unpack('l', substr($reply, 16, 4));
            return undef;
        }
        unless ($type == $SOCK_DIAG_BY_FAMILY && $length >= 16 + 72) {
            $! = EPROTO;
            return undef;
        }
        my ($found_family, $state, undef, undef, $sport, $dport, $src, $dst, undef, undef, undef,
            undef, undef, undef, $uid, $inode) = unpack("C C C C $SOCKID L L L L L", substr($reply, 16, 72));
        my $address = sub { unmapped($found_family == AF_INET ? substr($_[0], 0, 4) : $_[0]) };
        # With no connection at these ends the kernel gives a listener at the
        # local one: only the connection itself counts.
        unless ($sport == $local_port && $dport == $remote_port && $address->($src) eq $local
                && $address->($dst) eq $remote) {
            $! = ENOENT;
            return undef;
        }
        return { state => 'owned', uid => $uid, inode => $inode } if $OWNED_STATE{$state};
        return { state => $UNOWNED_STATE{$state} } if $UNOWNED_STATE{$state};
        $! = ENOENT;
        return undef;
    }
    $! = EPROTO;
    return undef;
}

1;
