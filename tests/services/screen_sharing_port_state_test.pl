#!/usr/bin/perl
# The Screen Sharing helper's port_state, loaded from the helper itself,
# against real processes: a server that opens its listener between the
# helper's two reads (the kernel's listener table and the process's open
# sockets) is still judged to hold it, and another program's listener is
# still named as taken. The readers are wrapped so that the listener opens
# exactly between them, whichever comes first.
#
#   screen_sharing_port_state_test.pl LIBEXEC_DIR
use strict;
use warnings;
use File::Spec;
use IO::Handle;
use POSIX qw(_exit);
use Socket qw(AF_INET SOCK_STREAM SOL_SOCKET SO_REUSEPORT inet_aton pack_sockaddr_in unpack_sockaddr_in);
use Test::More import => [qw(ok is isnt done_testing)];

my $libexec = File::Spec->rel2abs(shift(@ARGV) // die "usage: $0 LIBEXEC_DIR\n");
unshift @INC, $libexec;
do "$libexec/mac_screen_sharing_control.pl";
die "cannot load the helper: $@" if $@;
die "the helper has no port_state" unless defined &main::port_state;

sub reuseport_socket {
    socket(my $s, AF_INET, SOCK_STREAM, 0) or die "socket: $!";
    setsockopt($s, SOL_SOCKET, SO_REUSEPORT, 1) or die "SO_REUSEPORT: $!";
    return $s;
}

# The port stays ours while the test runs: bound, never listening (so in no
# table), and open to the listeners below, which share it (SO_REUSEPORT).
my $reservation = reuseport_socket();
bind($reservation, pack_sockaddr_in(0, inet_aton('127.0.0.1'))) or die "bind: $!";
my ($port) = unpack_sockaddr_in(getsockname($reservation));

# A process that listens on 127.0.0.1 at the port when told to ("go" on its
# pipe), says so, and ends when its pipe closes.
sub listener_process {
    pipe(my $go_read, my $go_write) or die "pipe: $!";
    pipe(my $up_read, my $up_write) or die "pipe: $!";
    my $pid = fork() // die "fork: $!";
    if ($pid == 0) {
        close $reservation;
        close $go_write;
        close $up_read;
        my $line = <$go_read>;
        my $s = reuseport_socket();
        bind($s, pack_sockaddr_in($port, inet_aton('127.0.0.1'))) && listen($s, 5) or _exit(1);
        syswrite($up_write, "up\n");
        my $end = <$go_read>;
        _exit(0);
    }
    close $go_read;
    close $up_write;
    $go_write->autoflush(1);
    my $process = { pid => $pid, go => $go_write, up => $up_read };
    $process->{listen} = sub {
        print {$process->{go}} "go\n";
        my $answer = readline($process->{up}) // '';
        die "the process did not listen\n" unless $answer eq "up\n";
    };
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

{
    my $server = listener_process();
    $between_reads = $server->{listen};
    my $first = port_state($server->{pid}, $port);
    ok(!defined $between_reads, 'the server opened its listener between the two reads');
    isnt($first, 'taken', 'a listener the server opened between the reads is not taken for another program\'s');
    is(scalar port_state($server->{pid}, $port), 'ours', 'the next look finds it the server\'s own');

    # Another process on the port: taken from the server, whose uid is named.
    my $other = listener_process();
    $other->{listen}->();
    my $quiet = listener_process();
    my ($state, $uid) = port_state($quiet->{pid}, $port);
    is($state, 'taken', 'a listener of another process is taken');
    is($uid, $<, 'with that process\'s uid');
    # Each child holds the pipes of those made before it: the last made ends first.
    $_->{end}->() for $quiet, $other, $server;
}

done_testing();
