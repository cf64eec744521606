#!/usr/bin/perl
# The viewer check x11vnc runs for each connection (accept_vnc_client.pl), as
# the desktop's user, among 20,000 sockets of another user: it still lets the
# user's own viewer in, over IPv4 and IPv6, and turns away another user's and
# one that is not there. What it costs does not grow with those sockets: the
# check reads no more with them open than with none. The kernel counts every
# byte a process reads (rchar, /proc/<pid>/io, which a parent's takes over when
# it reaps a child), so the measure is exact: a count, not a time.
#
# It runs in a network namespace of its own, whose sockets no other test sees:
# run as root, it runs itself again under unshare(1).
#
#   accept_vnc_client_test.pl LIBEXEC_DIR
use strict;
use warnings;
use File::Spec;
use IO::Handle;
use POSIX qw(_exit);
use Socket qw(AF_INET AF_INET6 SOCK_STREAM SOL_SOCKET SO_REUSEADDR inet_pton pack_sockaddr_in pack_sockaddr_in6
              unpack_sockaddr_in unpack_sockaddr_in6 sockaddr_family);
use Test::More import => [qw(plan ok is like cmp_ok diag done_testing)];

plan(skip_all => 'a network namespace and other users need root (CI runs as root)') unless $> == 0;
my $libexec = File::Spec->rel2abs($ARGV[0] // die "usage: $0 LIBEXEC_DIR\n");
my $NAMESPACE_MARK = 'CORVANE_ACCEPT_TEST_NAMESPACE';
unless ($ENV{$NAMESPACE_MARK}) {
    $ENV{$NAMESPACE_MARK} = 1;
    exec('unshare', '--net', '--', $^X, File::Spec->rel2abs($0), $libexec) or die "cannot run unshare: $!";
}
system('ip', 'link', 'set', 'lo', 'up') == 0 or die "cannot bring lo up in the namespace\n";

my $CHECK = "$libexec/accept_vnc_client.pl";
my $USER = 65534;
my $STRANGER = 64999;
my $OTHER_SOCKETS = 20_000;

sub become {
    my ($uid) = @_;
    $) = "$uid $uid";
    $( = $uid;
    $< = $> = $uid;
    die "cannot become uid $uid\n" unless $< == $uid && $> == $uid;
}

# The loopback server the viewers connect to: root's, on both families.
my %server;
for my $family (AF_INET, AF_INET6) {
    socket(my $s, $family, SOCK_STREAM, 0) or die "socket: $!";
    my $address = $family == AF_INET ? pack_sockaddr_in(0, inet_pton(AF_INET, '127.0.0.1'))
                                     : pack_sockaddr_in6(0, inet_pton(AF_INET6, '::1'));
    bind($s, $address) && listen($s, 64) or die "cannot listen: $!";
    my $port = $family == AF_INET ? (unpack_sockaddr_in(getsockname $s))[0] : (unpack_sockaddr_in6(getsockname $s))[0];
    $server{$family} = { socket => $s, port => $port };
}

# A process that runs as uid and holds what `make` opens for it until it is
# released; it writes a line when ready.
sub holder {
    my ($uid, $make) = @_;
    pipe(my $ready_read, my $ready_write) or die;
    my $pid = fork() // die "fork: $!";
    if ($pid == 0) {
        close $ready_read;
        become($uid);
        my ($line, @held) = $make->();
        syswrite($ready_write, "$line\n");
        sleep 1 while 1;
    }
    close $ready_write;
    my $line = readline($ready_read) // die "the holder of uid $uid did not start\n";
    chomp $line;
    return { pid => $pid, line => $line };
}

sub release {
    my ($holder) = @_;
    kill 'KILL', $holder->{pid};
    waitpid($holder->{pid}, 0);
}

# A viewer of uid connected to the server: its client address and port.
sub viewer {
    my ($uid, $family) = @_;
    my $holder = holder($uid, sub {
        socket(my $s, $family, SOCK_STREAM, 0) or _exit(1);
        my $to = $family == AF_INET ? pack_sockaddr_in($server{$family}{port}, inet_pton(AF_INET, '127.0.0.1'))
                                    : pack_sockaddr_in6($server{$family}{port}, inet_pton(AF_INET6, '::1'));
        connect($s, $to) or _exit(1);
        my $port = $family == AF_INET ? (unpack_sockaddr_in(getsockname $s))[0] : (unpack_sockaddr_in6(getsockname $s))[0];
        return ($port, $s);
    });
    $holder->{ip} = $family == AF_INET ? '127.0.0.1' : '::1';
    $holder->{port} = $holder->{line};
    $holder->{server_port} = $server{$family}{port};
    return $holder;
}

sub rchar {
    open(my $fh, '<', '/proc/self/io') or return undef;
    local $/;
    my $io = <$fh>;
    return $io =~ /^rchar:\s*(\d+)/m ? $1 : undef;
}

# Runs the check as the desktop's user for the connection, as x11vnc does: its
# exit status, what it said, and the bytes it read.
sub check {
    my ($ip, $port, $server_port) = @_;
    pipe(my $said_read, my $said_write) or die;
    my $before = rchar();
    my $pid = fork() // die "fork: $!";
    if ($pid == 0) {
        close $said_read;
        open(STDERR, '>&', $said_write) or _exit(127);
        become($USER);
        %ENV = (PATH => '/usr/bin:/bin', RFB_CLIENT_IP => $ip, RFB_CLIENT_PORT => $port,
                RFB_SERVER_PORT => $server_port, RFB_SERVER_IP => '0.0.0.0');
        exec('/usr/bin/perl', $CHECK) or _exit(127);
    }
    close $said_write;
    my $said = do { local $/; readline($said_read) // '' };
    waitpid($pid, 0);
    my $status = $? >> 8;
    my $read = rchar() - $before;
    return ($status, $said, $read);
}

# The cases, in a table: whose viewer, and what the check answers.
sub cases {
    my ($when) = @_;
    my @viewers = (
        { what => 'the user\'s viewer', viewer => viewer($USER, AF_INET), in => 1 },
        { what => 'the user\'s viewer over IPv6', viewer => viewer($USER, AF_INET6), in => 1 },
        { what => 'another user\'s viewer', viewer => viewer($STRANGER, AF_INET), in => 0,
          says => qr/belongs to user $STRANGER, not to user $USER\b/ },
        { what => 'root\'s viewer', viewer => viewer(0, AF_INET), in => 0, says => qr/belongs to user 0, not to user $USER\b/ },
    );
    for my $case (@viewers) {
        my $v = $case->{viewer};
        my ($status, $said) = check($v->{ip}, $v->{port}, $v->{server_port});
        if ($case->{in}) {
            is($status, 0, "$when: $case->{what} is let in") or diag($said);
        } else {
            isnt_zero($status, "$when: $case->{what} is turned away");
            like($said, $case->{says}, "$when: $case->{what}: the check says whose it is");
        }
    }
    # A port no socket of this machine has.
    my $gone = viewer($USER, AF_INET);
    my ($port, $server_port) = ($gone->{port}, $gone->{server_port});
    release($gone);
    my ($status, $said) = check('127.0.0.1', $port, $server_port);
    isnt_zero($status, "$when: a viewer that is gone is turned away");
    like($said, qr/no socket of this machine is at 127\.0\.0\.1 port $port\b/, "$when: and the check says so");
    release($_->{viewer}) for @viewers;
}

sub isnt_zero {
    my ($status, $name) = @_;
    ok($status != 0, $name);
}

# What the check reads for the user's own viewer, with nothing else open and
# among the other sockets: measured twice each, the least of each counts.
sub reads {
    my $v = viewer($USER, AF_INET);
    my @read = map { (check($v->{ip}, $v->{port}, $v->{server_port}))[2] } 1 .. 2;
    release($v);
    return (sort { $a <=> $b } @read)[0];
}

plan(skip_all => 'the kernel counts no bytes read here (no /proc/self/io)') unless defined rchar() && rchar() > 0;

cases('with no other sockets');
my $alone = reads();

# The other user's 20,000 listeners, 1000 to a process (each within the usual
# limit of open files), each at an address of 127.0.0.0/8 of its own so that
# no port the viewers need is taken.
my @crowd;
for my $group (0 .. $OTHER_SOCKETS / 1000 - 1) {
    push @crowd, holder($STRANGER, sub {
        my @sockets;
        for my $i (0 .. 999) {
            socket(my $s, AF_INET, SOCK_STREAM, 0) or _exit(1);
            my $address = inet_pton(AF_INET, sprintf('127.%d.%d.%d', 10 + $group, int($i / 250), 1 + $i % 250));
            bind($s, pack_sockaddr_in(5900, $address)) && listen($s, 1) or _exit(1);
            push @sockets, $s;
        }
        return ('ready', @sockets);
    });
}
my $listed = do {
    open(my $fh, '<', '/proc/net/tcp') or die;
    my @lines = <$fh>;
    scalar(@lines) - 1;
};
cmp_ok($listed, '>=', $OTHER_SOCKETS, "the kernel lists the other user's $OTHER_SOCKETS sockets");

cases("among $OTHER_SOCKETS other sockets");
my $crowded = reads();
diag("the check read $alone bytes alone and $crowded among the other sockets");
# The tables alone would be some 150 bytes a socket.
cmp_ok($crowded - $alone, '<', $OTHER_SOCKETS, 'the check reads less than a byte more for each other socket');

release($_) for @crowd;
done_testing();
