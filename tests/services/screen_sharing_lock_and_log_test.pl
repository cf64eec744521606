#!/usr/bin/perl
# The Screen Sharing helper's lock and its server's log, loaded from the
# helper itself.
#
# lock_runs: a run that finds another one holding the lock waits for it one
# second of its own clock, no more and no less, and then says that another
# change is running; a lock let go while it waits is taken. The helper's clock
# and its naps are the test's own, so no time passes for real and a loaded
# machine changes nothing.
#
# new_log: each server gets a log made anew. An old log that others could read
# and that holds an old complaint about the password file leaves nothing
# behind: neither its mode nor its lines, so no old line is taken for the
# cause of a new failure. What a running server said before a login is not
# taken for what it said about that login either.
#
#   screen_sharing_lock_and_log_test.pl LIBEXEC_DIR
use strict;
use warnings;
use Fcntl qw(O_RDWR O_CREAT LOCK_EX :mode);
use File::Spec;
use File::Temp qw(tempdir);
use Test::More import => [qw(plan ok is like cmp_ok diag done_testing)];

plan(skip_all => 'the helper\'s folders must be root\'s (CI runs as root)') unless $> == 0;
my $libexec = File::Spec->rel2abs(shift(@ARGV) // die "usage: $0 LIBEXEC_DIR\n");
my $root = tempdir(CLEANUP => 1);
$ENV{CORVANE_SYSTEM_ROOT} = $root;
delete $ENV{CORVANE_DESKTOP_UID};
unshift @INC, $libexec;
do "$libexec/mac_screen_sharing_control.pl";
die "cannot load the helper: $@" if $@;
for my $function (qw(lock_runs new_log password_trouble time nap)) {
    die "the helper has no $function" unless main->can($function);
}

# The helper's clock, which only its naps move.
my $now = 1_000_000;
my @naps;
my $during_nap;
{
    no warnings qw(redefine once);
    *main::time = sub () { return $now; };
    *main::nap = sub {
        $now += $_[0];
        push @naps, $_[0];
        $during_nap->() if $during_nap;
    };
}

my $lock_file = "$root/run/corvane-connect/lock";
sub hold_lock {
    mkdir "$root/run";
    mkdir "$root/run/corvane-connect";
    sysopen(my $fh, $lock_file, O_RDWR | O_CREAT, 0600) or die "cannot open $lock_file: $!";
    flock($fh, LOCK_EX) or die "cannot lock $lock_file: $!";
    return $fh;
}

{
    my $held = hold_lock();
    my $from = $now;
    @naps = ();
    my $taken = eval { lock_runs() };
    my $waited = $now - $from;
    ok(!$taken, 'a run does not get a lock that another run holds');
    like($@, qr/^mac_screen_sharing_control: another Screen Sharing change is running; try again in a moment\n\z/,
         'and says that another change is running');
    cmp_ok($waited, '>=', 1, 'after waiting one second for it');
    cmp_ok($waited, '<', 1 + $naps[-1] + 1e-9, 'and no longer than that') if @naps;
    cmp_ok(scalar(@naps), '>', 10, 'trying again every little while');
    close $held;
}

{
    my $held = hold_lock();
    my $from = $now;
    $during_nap = sub { if ($now - $from >= 0.5 && $held) { close $held; undef $held; } };
    my $taken = eval { lock_runs() };
    undef $during_nap;
    ok($taken, 'a lock let go while a run waits is taken') or diag($@);
    cmp_ok($now - $from, '<', 1, 'before the wait is over');
}

my $log = "$root/run/corvane-connect/x11vnc.log";
sub plant_old_log {
    open(my $fh, '>', $log) or die "cannot write $log: $!";
    print {$fh} "old: Couldn't read password file: /old/x11vnc.passwd\nold: the desktop was viewed\n";
    close $fh;
    chmod(0644, $log) or die;
}

sub contents {
    open(my $fh, '<', $log) or return undef;
    local $/;
    return <$fh>;
}

{
    plant_old_log();
    my $fh = new_log();
    print {$fh} "new: x11vnc starts\n";
    close $fh;
    is(sprintf('%04o', (stat $log)[2] & 07777), '0600', 'the new log is root\'s alone');
    is(contents(), "new: x11vnc starts\n", 'and holds nothing of the old one');
    is(password_trouble(0), undef, 'an old complaint about the password file is no cause of a new failure');
}

{
    # A running server's log: what it said before the login began is not what
    # the login made it say.
    plant_old_log();
    my $from = -s $log;
    is(password_trouble($from), undef, 'a complaint from before the login is not the login\'s');
    open(my $fh, '>>', $log) or die;
    print {$fh} "new: Couldn't read password file: /run/corvane-connect/x11vnc.passwd\n";
    close $fh;
    is(password_trouble($from), 'Couldn\'t read password file: /run/corvane-connect/x11vnc.passwd',
       'one the login made is');
}

done_testing();
