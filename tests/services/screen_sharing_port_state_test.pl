#!/usr/bin/perl
# The Screen Sharing helper's judgement of its new server's listener, loaded
# from the helper itself, against real processes.
#
# port_state: a server that opens its listener between the helper's two reads
# (the kernel's listener table and the process's open sockets) is still judged
# to hold it, and another program's listener is still named as taken.
#
# start's wait (await_server): a server that listens elsewhere first (on ::1,
# or on a listener it closes again) and then on 127.0.0.1 is judged started;
# what stands at the end of the wait is judged.
#
# The helper's readers are wrapped so that the server acts exactly between
# them, or after a look, as the case needs: nothing waits for time to pass.
#
#   screen_sharing_port_state_test.pl LIBEXEC_DIR
use strict;
use warnings;
use File::Spec;
use IO::Handle;
use POSIX qw(_exit);
use Socket qw(AF_INET AF_INET6 SOCK_STREAM SOL_SOCKET SO_REUSEPORT inet_pton pack_sockaddr_in
              pack_sockaddr_in6 unpack_sockaddr_in);
use Test::More import => [qw(ok is isnt like diag done_testing)];

my $libexec = File::Spec->rel2abs(shift(@ARGV) // die "usage: $0 LIBEXEC_DIR\n");
unshift @INC, $libexec;
do "$libexec/mac_screen_sharing_control.pl";
die "cannot load the helper: $@" if $@;
for my $function (qw(port_state await_server)) {
    die "the helper has no $function" unless main->can($function);
}

my %LOOPBACK = (v4 => [AF_INET, \&pack_sockaddr_in, '127.0.0.1'], v6 => [AF_INET6, \&pack_sockaddr_in6, '::1']);

sub reuseport_socket {
    my ($family) = @_;
    socket(my $s, $family, SOCK_STREAM, 0) or die "socket: $!";
    setsockopt($s, SOL_SOCKET, SO_REUSEPORT, 1) or die "SO_REUSEPORT: $!";
    return $s;
}

sub bind_loopback {
    my ($s, $which, $port) = @_;
    my ($family, $pack, $address) = @{ $LOOPBACK{$which} };
    return bind($s, $pack->($port, inet_pton($family, $address)));
}

# The port stays ours on 127.0.0.1 and ::1 while the test runs: bound, never
# listening (so in no table), and open to the listeners below, which share it
# (SO_REUSEPORT).
my (@reservations, $port);
for (1 .. 50) {
    my $v4 = reuseport_socket(AF_INET);
    bind_loopback($v4, 'v4', 0) or die "bind: $!";
    ($port) = unpack_sockaddr_in(getsockname($v4));
    my $v6 = reuseport_socket(AF_INET6);
    if (bind_loopback($v6, 'v6', $port)) {
        @reservations = ($v4, $v6);
        last;
    }
}
die "no port free on both 127.0.0.1 and ::1" unless @reservations;

# A process that, at each word on its pipe, listens at the port on 127.0.0.1
# ("v4") or ::1 ("v6"), or closes its listeners ("close"), and says when it has
# done so; it ends when its pipe closes.
sub server_process {
    pipe(my $go_read, my $go_write) or die "pipe: $!";
    pipe(my $done_read, my $done_write) or die "pipe: $!";
    my $pid = fork() // die "fork: $!";
    if ($pid == 0) {
        close $_ for @reservations, $go_write, $done_read;
        my @listening;
        while (my $word = <$go_read>) {
            chomp $word;
            if ($word eq 'close') {
                close $_ for @listening;
                @listening = ();
            } else {
                my $s = reuseport_socket($LOOPBACK{$word}[0]);
                bind_loopback($s, $word, $port) && listen($s, 5) or _exit(1);
                push @listening, $s;
            }
            syswrite($done_write, "done\n");
        }
        _exit(0);
    }
    close $go_read;
    close $done_write;
    $go_write->autoflush(1);
    my $process = { pid => $pid, go => $go_write, done => $done_read };
    $process->{do} = sub {
        my ($word) = @_;
        print {$process->{go}} "$word\n";
        my $answer = readline($process->{done}) // '';
        die "the process did not $word\n" unless $answer eq "done\n";
    };
    $process->{listen} = sub { $process->{do}->('v4') };
    $process->{end} = sub { close $process->{go}; waitpid($process->{pid}, 0); };
    return $process;
}

# Each reader runs $between_reads once after it, while one is set: the first
# of the two reads is followed by it, whichever the helper reads first.
my $between_reads;
for my $name (qw(listeners socket_inodes)) {
    no strict 'refs';
    no warnings 'redefine';
    my $real = \&{"main::$name"};
    *{"main::$name"} = sub {
        my @result = $real->(@_);
        if (my $hook = $between_reads) {
            undef $between_reads;
            $hook->();
        }
        return wantarray ? @result : $result[0];
    };
}

# What each look of port_state found; $after_look runs once after the next one.
my (@looks, $after_look);
{
    no warnings 'redefine';
    my $real = \&main::port_state;
    *main::port_state = sub {
        my @state = $real->(@_);
        push @looks, $state[0];
        if (my $hook = $after_look) {
            undef $after_look;
            $hook->();
        }
        return wantarray ? @state : $state[0];
    };
}

{
    my $server = server_process();
    $between_reads = $server->{listen};
    my $first = port_state($server->{pid}, $port);
    ok(!defined $between_reads, 'the server opened its listener between the two reads');
    isnt($first, 'taken', 'a listener the server opened between the reads is not taken for another program\'s');
    is(scalar port_state($server->{pid}, $port), 'ours', 'the next look finds it the server\'s own');

    # Another process on the port: taken from the server, whose uid is named.
    my $other = server_process();
    $other->{listen}->();
    my $quiet = server_process();
    my ($state, $uid) = port_state($quiet->{pid}, $port);
    is($state, 'taken', 'a listener of another process is taken');
    is($uid, $<, 'with that process\'s uid');
    # Each child holds the pipes of those made before it: the last made ends first.
    $_->{end}->() for $quiet, $other, $server;
}

# A server that gets 127.0.0.1 only after the first look is started: the look
# before is no judgement.
my @late_starts = (
    { what => 'a server on ::1 before 127.0.0.1', first => 'other',
      before => ['v6'], between_reads => undef },
    # Between the reads of the first look: in the table, and no longer the server's.
    { what => 'a server that closes its listener and opens another', first => 'taken',
      before => ['v4'], between_reads => 'close' },
);
for my $case (@late_starts) {
    my $server = server_process();
    $server->{do}->($_) for @{ $case->{before} };
    @looks = ();
    $between_reads = $case->{between_reads} && sub { $server->{do}->($case->{between_reads}) };
    $after_look = sub { $server->{do}->('v4') };
    my ($outcome, $why) = await_server($server->{pid}, $port, $<, time + 30);
    is($looks[0], $case->{first}, "$case->{what}: the first look finds it $case->{first}");
    is($outcome, 'up', "$case->{what}: is judged started") or diag($why);
    $server->{end}->();
}

# At the end of the wait, what stands is judged.
{
    my $server = server_process();
    $server->{do}->('v6');
    my ($outcome, $why) = await_server($server->{pid}, $port, $<, time - 1);
    is($outcome, 'lost', 'a server on ::1 alone when the wait ends did not start');
    like($why // '', qr/^x11vnc could not listen on 127\.0\.0\.1 port $port\b/, 'and the user is told so');
    $server->{end}->();
}

done_testing();
