#!/usr/bin/perl
# Screen Sharing control for Corvane Connect on Linux: shares the desktop's X
# display ($DISPLAY) through x11vnc with VNC password authentication. Installed
# root-owned in the program's libexec folder; pkexec runs it as root under its
# own polkit action.
#
#   status          prints "enabled" while a VNC server holds its port on
#                   127.0.0.1: the one this helper started for the caller, or
#                   the user's own (below); else "disabled", followed by ": "
#                   and the reason when another user's program holds the port.
#                   Any output but "enabled" means no server.
#   managed         prints "yes" while the server this helper started for the
#                   caller runs and holds the port on 127.0.0.1, else "no":
#                   only that one is ever stopped, restarted or given a
#                   password here
#   start | stop    starts or stops the caller's VNC server (root); start fails
#                   unless the server holds 127.0.0.1 on the port, when it
#                   turns away a viewer of the caller's that logs in with the
#                   caller's password, and while the one it started for
#                   another user holds the port; a login that does not finish
#                   in time fails nothing (standard error says so). stop
#                   leaves another user's server running
#   getpwd          prints the caller's VNC password, nothing added (root)
#   setpwd          sets the caller's VNC password from the first line of
#                   standard input, at most 8 bytes (root); it never travels in
#                   an argument list
#
# Each user's VNC password is their own: root's, mode 0600, in
# /Library/Preferences/com.apple.VNCSettings.<uid>.txt (the user can tell that
# one is set, never read it); root's own is com.apple.VNCSettings.txt there,
# which no other user's run reads. No user's password reaches another's
# server, its password copy or another user's getpwd.
#
# The VNC server listens on loopback only and is announced nowhere: the agent's
# proxy is its one client. Under pkexec it runs as the user who asked
# (PKEXEC_UID), on that user's display, not as root, and it lets in only
# viewers whose socket belongs to that user (accept_vnc_client.pl, beside this
# helper, decides for each): another local user who knows the VNC password
# still cannot reach the desktop.
#
# A VNC server the user runs without this helper (x11vnc, TigerVNC's Xvnc or
# x0vncserver, krfb, GNOME's remote desktop) counts as running too, when every
# listener that takes connections to 127.0.0.1 on the port is the user's or
# root's and it greets with an RFB protocol version. It keeps its own
# authentication and is left alone.
#
# Run by root directly (tests), CORVANE_SYSTEM_ROOT (default "/") holds every
# file, CORVANE_VNC_PORT (default 5900) places the server and
# CORVANE_DESKTOP_UID names the caller (the user to run it as, and whose
# password it keeps; root when unset), and CORVANE_HELPERS_DIR the
# folder of the viewer check. Under pkexec none of them counts: the files, the
# port, the user and the check are fixed. Exit status 0 on success,
# 1 with a message on standard error otherwise. Programs are run from argument
# lists, never a shell.
#
# Whatever the caller's umask, what it makes has its own mode: the folders
# /run/corvane-connect, /Library and /Library/Preferences 0755 (start, stop and
# setpwd give those that stand that mode again when an earlier run left them
# with another), the password files, their copy, the lock and the server's log
# 0600, the pid file 0644. start, stop and setpwd run one at a time, and each
# ends within $RUN_SECONDS seconds: a run that finds another one going waits
# for it at most $LOCK_SECONDS seconds. Nothing is written to the caller until
# the run is over.
#
# No password, nor anything made from one, is handed to another program: the
# DES of the password files and of the viewer login is done in this process,
# and x11vnc gets a path and an environment of a few fixed names.
#
# The pid file names the x11vnc this helper started by its pid, the start time
# the kernel gives that process and the user it runs as: a file that names any
# other process (the server ended without this helper and its pid went to
# another) is stale, and start, stop and setpwd remove it.
use strict;
use warnings;
use Errno qw(ENOENT);
use Fcntl qw(O_RDONLY O_RDWR O_WRONLY O_CREAT O_EXCL O_NOFOLLOW LOCK_EX LOCK_NB :mode);
use IO::Select;
use IO::Socket::IP;
use Crypt::DES;
use Cwd qw(abs_path);
use POSIX qw(setsid WNOHANG _exit);
use Socket qw(inet_pton AF_INET);
use Time::HiRes qw(time);
# The TCP socket reader and the folder and file rules of the root helpers,
# from this root-owned folder only.
use FindBin ();
use lib $FindBin::RealBin;
use CorvaneRootFiles qw(make_folders mend_folders write_file_atomically);
use CorvaneTcpTable qw(tcp_sockets tcp_connection);

# pkexec sets PKEXEC_UID to the caller; the caller's settings then count for nothing.
my $via_pkexec = defined $ENV{PKEXEC_UID};
sub test_setting {
    my ($name) = @_;
    return undef if $via_pkexec;
    return defined $ENV{$name} && $ENV{$name} ne '' ? $ENV{$name} : undef;
}

my $root = test_setting('CORVANE_SYSTEM_ROOT') // '/';
$root =~ s{/+$}{};

sub system_path { return $root . $_[0]; }

# Folders the helpers make, and from where on they are their own.
my %OWN_FOLDERS = ('/Library/Preferences' => '/Library', '/run/corvane-connect' => '/run/corvane-connect');
my $PREFS_DIR  = system_path('/Library/Preferences');
# Root's VNC password; every other user's is beside it (password_file).
my $PWFILE     = system_path('/Library/Preferences/com.apple.VNCSettings.txt');
my $PREFS      = system_path('/Library/Preferences/com.apple.RemoteManagement.plist');
my $RUN_DIR    = system_path('/run/corvane-connect');
my $VNC_PID    = "$RUN_DIR/x11vnc.pid";
my $VNC_LOG    = "$RUN_DIR/x11vnc.log";
# Held while start, stop or setpwd runs.
my $LOCK_FILE  = "$RUN_DIR/lock";
# The password file as the server's user reads it, when that user is not root.
my $USER_PWFILE = "$RUN_DIR/x11vnc.passwd";
# Left by older versions, which announced the server over Bonjour.
my $AVAHI_PID  = "$RUN_DIR/avahi-publish.pid";
# The viewer check x11vnc runs for each connection, in the helper folder fixed
# when the build was configured; left as it stands here, nothing starts.
my $HELPER_DIR = '@CORVANE_HELPER_DIR@';
my $ACCEPT_CHECK = (test_setting('CORVANE_HELPERS_DIR') // $HELPER_DIR) . '/accept_vnc_client.pl';
# Larger preference files are not read (the preference helper installs at most 64 KB).
my $PREFS_MAX_BYTES = 8 << 20;

# The fixed DES key of the VNC password file (RFB 3.8, VNC authentication, as
# vncpasswd writes it), with the bits of every byte in DES order.
my $VNC_FILE_KEY = pack('H*', 'e84ad660c4721ae0');

# The folders the programs this helper runs are taken from, whatever PATH says.
my @PROGRAM_DIRS = ('/usr/bin', '/bin');

# A start, stop or setpwd ends within this many seconds of its start: the
# agent gives a helper run 30 s before it stops it, pkexec included, and a
# loaded desktop may take some of them to start x11vnc and log a viewer in.
my $RUN_SECONDS = 10;
my $RUN_STARTED = time;
# How long a run waits for another one's lock.
my $LOCK_SECONDS = 1;
# How long a server has to end after SIGTERM, and what a run keeps of its
# time for that and for SIGKILL after it.
my $STOP_SECONDS = 1;
my $STOP_RESERVE = $STOP_SECONDS + 0.5;
# What start keeps of its time for logging a viewer in to its new server.
my $LOGIN_SECONDS = 3;
# How long status waits for a server's greeting (each of connect and read).
my $GREETING_SECONDS = 3;

sub run_deadline { return $RUN_STARTED + $RUN_SECONDS; }

# Waits the seconds given; every wait of a run's loops is one of these.
sub nap { select(undef, undef, undef, $_[0]); }

# The run ends with the message; main writes it once nothing is held.
sub fail { die "mac_screen_sharing_control: $_[0]\n"; }

# A pid file: the pid, then the process's start time and uid when they were
# recorded (an older version wrote the pid alone).
sub read_pid_file {
    my ($file) = @_;
    open(my $fh, '<', $file) or return ();
    my $line = <$fh>;
    close $fh;
    return () unless defined $line && $line =~ /^\s*(\d+)(?:\s+(\d+)\s+(\d+))?\s*$/;
    return ($1, $2, $3);
}

# The start time (in clock ticks after boot) the kernel gives a running
# process; undef for a zombie or no process.
sub start_time {
    my ($pid) = @_;
    open(my $s, '<', "/proc/$pid/stat") or return undef;
    my $stat = <$s> // '';
    close $s;
    # After the name, which may hold anything: the state, then field 22.
    my ($state, @fields) = $stat =~ /^\d+ \(.*\) (\S) (.*)$/s ? ($1, split(' ', $2)) : ();
    return undef unless defined $state && $state !~ /^[ZX]$/ && defined $fields[18] && $fields[18] =~ /^\d+$/;
    return $fields[18];
}

# A running process (not a zombie) of the program, at its path as
# system_program gives it: its pid, start time and real uid. Undef when the
# pid is another process's, or none.
sub process_of {
    my ($pid, $program) = @_;
    return undef unless defined $pid && $pid > 1 && defined $program;
    my $start = start_time($pid) // return undef;
    my $exe = readlink("/proc/$pid/exe") // return undef;
    # A program replaced since it started (an upgrade) reads "(deleted)".
    $exe =~ s/ \(deleted\)\z//;
    my $uid = process_uid($pid);
    # Read again: the pid did not go to another process in between.
    return undef unless $exe eq $program && defined $uid && (start_time($pid) // -1) == $start;
    return { pid => $pid + 0, start => $start, uid => $uid };
}

# A program of the system's, by name: root's, and nobody else may change it.
# Its path with no link in it, or undef.
sub system_program {
    my ($name) = @_;
    for my $dir (@PROGRAM_DIRS) {
        my $path = abs_path("$dir/$name") // next;
        my @st = stat $path or next;
        return $path if S_ISREG($st[2]) && ($st[2] & S_IXUSR) && $st[4] == 0 && !($st[2] & (S_IWGRP | S_IWOTH));
    }
    return undef;
}

# One of the helpers' folders (%OWN_FOLDERS, by its system path), made where
# missing; from its own part down a real folder of ours, mode 0755.
sub ensure_dir {
    my ($folder) = @_;
    make_folders(system_path($folder), system_path($OWN_FOLDERS{$folder}),
                 fail => \&fail, folder => 'directory', owner => 'us');
}

# The same for those parts of it that stand, made nowhere: runs that only
# read there still give it back its mode.
sub mend_dir {
    my ($folder) = @_;
    mend_folders(system_path($folder), system_path($OWN_FOLDERS{$folder}),
                 fail => \&fail, folder => 'directory', owner => 'us');
}

# DES-ECB of whole 8-byte blocks, with the VNC file key unless another key (8
# bytes) is given. Done here: a key on another program's command line, or in
# its environment, would be every local user's to read.
sub vnc_des {
    my ($blocks, $decrypt, $key) = @_;
    fail('DES takes whole 8-byte blocks') if length($blocks) % 8;
    my $des = Crypt::DES->new($key // $VNC_FILE_KEY);
    return join '', map { $decrypt ? $des->decrypt($_) : $des->encrypt($_) } unpack('(a8)*', $blocks);
}

# "VNCLegacyConnectionsEnabled" of the preferences; false when the file is
# missing, unreadable or not an XML property list with a dictionary.
sub legacy_enabled {
    return 0 unless -r $PREFS && -s _ <= $PREFS_MAX_BYTES;
    my $enabled = eval {
        require XML::LibXML;
        my $doc = XML::LibXML->load_xml(location => $PREFS, no_network => 1, load_ext_dtd => 0,
                                        expand_entities => 0);
        my ($dict) = $doc->findnodes('/plist/dict');
        return 0 unless $dict;
        my @nodes = grep { $_->nodeType == XML::LibXML::XML_ELEMENT_NODE() } $dict->childNodes;
        for (my $i = 0; $i + 1 < @nodes; $i += 2) {
            next unless $nodes[$i]->nodeName eq 'key';
            next unless $nodes[$i]->textContent eq 'VNCLegacyConnectionsEnabled';
            return $nodes[$i + 1]->nodeName eq 'true' ? 1 : 0;
        }
        return 0;
    };
    return $enabled ? 1 : 0;
}

sub vnc_port {
    my $port = test_setting('CORVANE_VNC_PORT') // 5900;
    fail("bad CORVANE_VNC_PORT") unless $port =~ /^\d{1,5}$/ && $port > 0 && $port < 65536;
    return $port;
}

# The desktop's user, whom the VNC server runs as: the caller under pkexec.
# Undefined when that is root or nobody is named (root runs it then).
sub desktop_user {
    my $uid = $via_pkexec ? $ENV{PKEXEC_UID} : test_setting('CORVANE_DESKTOP_UID');
    return undef unless defined $uid;
    fail('bad desktop user id') unless $uid =~ /^\d{1,10}$/;
    return undef if $uid == 0;
    my @pw = getpwuid($uid);
    fail("no user with id $uid") unless @pw;
    return { uid => $uid + 0, gid => $pw[3] + 0, home => $pw[7] };
}

# The user the helper acts for, by uid: the caller under pkexec; run by root
# directly, the desktop user it is told of, else root; otherwise whoever runs
# it (status and managed run as the desktop's user).
sub caller_uid {
    return $< if !$via_pkexec && $< != 0;
    my $user = desktop_user();
    return $user ? $user->{uid} : 0;
}

# The VNC password file of a user, root's alone either way. A password kept
# before each user had a file of their own is root's now and goes to nobody
# else: the agent sets the user's own before it starts the server.
sub password_file {
    my ($uid) = @_;
    return $uid == 0 ? $PWFILE : "$PREFS_DIR/com.apple.VNCSettings.$uid.txt";
}

# The 8 bytes a VNC password file holds.
sub read_password_block {
    my ($file) = @_;
    sysopen(my $fh, $file, O_RDONLY | O_NOFOLLOW) or fail("no VNC password ($!)");
    binmode $fh;
    my $n = read($fh, my $block, 8);
    close $fh;
    fail('the VNC password file is damaged') unless defined $n && $n == 8;
    return $block;
}

# Gives the copy the server reads the user's own password, readable by that
# user alone.
sub write_user_password {
    my ($user) = @_;
    write_file_atomically($USER_PWFILE, read_password_block(password_file($user->{uid})), 0600,
                          fail => \&fail, owner => $user);
}

# Whether this run holds the lock (below).
my $holding_lock = 0;

# One start, stop or setpwd at a time: two users' runs must not both find no
# server and start one each, nor take the other's just started for none.
# Held until the run ends. Another run that holds it is waited for
# $LOCK_SECONDS at most: every run ends soon, and the agent tries again.
sub lock_runs {
    ensure_dir('/run/corvane-connect');
    sysopen(my $fh, $LOCK_FILE, O_RDWR | O_CREAT | O_NOFOLLOW, 0600) or fail("cannot open $LOCK_FILE: $!");
    my $until = time + $LOCK_SECONDS;
    until (flock($fh, LOCK_EX | LOCK_NB)) {
        fail("cannot lock $LOCK_FILE: $!") unless $!{EWOULDBLOCK};
        fail('another Screen Sharing change is running; try again in a moment') if time >= $until;
        nap(0.02);
    }
    $holding_lock = 1;
    return $fh;
}

my $LISTEN    = '0A';
my $LOOPBACK  = inet_pton(AF_INET, '127.0.0.1');
my $ANY_IPV4  = "\0" x 4;
my $ANY_IPV6  = "\0" x 16;

# The TCP sockets listening on the port.
sub listeners {
    my ($port) = @_;
    return grep { $_->{state} eq $LISTEN && $_->{port} == $port } tcp_sockets();
}

sub own_or_root { return $_[0] == 0 || $_[0] == $<; }

# The inodes of the sockets a process holds open.
sub socket_inodes {
    my ($pid) = @_;
    my %inodes;
    opendir(my $dh, "/proc/$pid/fd") or return \%inodes;
    for my $fd (readdir $dh) {
        next unless $fd =~ /^\d+$/;
        my $target = readlink("/proc/$pid/fd/$fd") // next;
        $inodes{$1} = 1 if $target =~ /^socket:\[(\d+)\]$/;
    }
    closedir $dh;
    return \%inodes;
}

# Who listens on the port, as seen from the process: "ours" when the process
# holds the listener on 127.0.0.1, "taken" when another one listens on
# 127.0.0.1 or on every IPv4 address (the process cannot have it then), "other"
# when the process listens on the port elsewhere only (IPv6), else "none".
# In list context, the uid of the listener that takes the port follows "taken".
sub port_state {
    my ($pid, $port) = @_;
    # The table before the process's descriptors: a listener of the process
    # that is in the table was open before its descriptors are read, and one
    # it opens in between is not in the table yet (the next look finds it).
    # The other order takes a listener opened in between for another program's.
    my @listeners = listeners($port);
    my $mine = socket_inodes($pid);
    my ($ours, $taken, $other) = (0, undef, 0);
    for my $listener (@listeners) {
        my $address = $listener->{local};
        my $is_mine = $mine->{$listener->{inode}};
        if ($address eq $LOOPBACK && $is_mine) {
            $ours = 1;
        } elsif (!$is_mine && ($address eq $LOOPBACK || $address eq $ANY_IPV4)) {
            $taken //= $listener->{uid};
        } elsif ($is_mine) {
            $other = 1;
        }
    }
    my @state = $ours ? ('ours') : defined $taken ? ('taken', $taken) : ($other ? 'other' : 'none');
    return wantarray ? @state : $state[0];
}

# Who holds a listener, as the user is told: "another user's program (user
# bob, uid 1001)". $user_uid is the user the server is for.
sub holder {
    my ($uid, $user_uid) = @_;
    my $name = getpwuid($uid);
    my $who = defined $name ? "user $name, uid $uid" : "uid $uid, no user name";
    return own_or_root($uid) || $uid == $user_uid ? "another program ($who)" : "another user's program ($who)";
}

# The real uid of a process.
sub process_uid {
    my ($pid) = @_;
    open(my $fh, '<', "/proc/$pid/status") or return undef;
    while (my $line = <$fh>) {
        return $1 + 0 if $line =~ /^Uid:\s+(\d+)/;
    }
    return undef;
}

# The x11vnc this helper started, whoever it was for, while it runs: its pid,
# start time and the uid it runs as. The pid file counts only while the
# process it names is the x11vnc this helper runs, started when the file says,
# as the user it was started for; a file that an older version wrote (the pid
# alone) counts while that pid is such an x11vnc. A run that holds the lock
# removes a stale file, and writes an older one anew.
sub managed_server {
    my ($pid, $start, $uid) = read_pid_file($VNC_PID);
    return undef unless defined $pid;
    my $server = process_of($pid, system_program('x11vnc'));
    my $stale = !$server || (defined $start && ($server->{start} != $start || $server->{uid} != $uid));
    # Only a run that holds the lock changes the file: another may be writing
    # it, and a user's status may not see another user's process.
    if ($holding_lock) {
        unlink $VNC_PID if $stale;
        record_server($server) if !$stale && !defined $start;
    }
    return $stale ? undef : $server;
}

sub record_server {
    my ($server) = @_;
    write_file_atomically($VNC_PID, "$server->{pid} $server->{start} $server->{uid}\n", 0644, fail => \&fail);
}

# The server we started for the caller runs and holds 127.0.0.1 on the port.
sub server_running {
    my $server = managed_server() or return 0;
    return $server->{uid} == caller_uid() && holds_port($server, vnc_port());
}

sub holds_port {
    my ($server, $port) = @_;
    return scalar(port_state($server->{pid}, $port)) eq 'ours';
}

# The viewer check as x11vnc runs it (through the shell, hence a plain path):
# a root-owned program nobody else may change.
sub accept_check {
    fail('the viewer check is not configured') unless $ACCEPT_CHECK =~ m{^/[\w./-]+$} && $ACCEPT_CHECK !~ m{/\.\./};
    my @st = stat $ACCEPT_CHECK;
    fail("no viewer check at $ACCEPT_CHECK") unless @st && S_ISREG($st[2]) && ($st[2] & S_IXOTH);
    fail("the viewer check $ACCEPT_CHECK is not root's alone") if $st[4] != 0 || ($st[2] & (S_IWGRP | S_IWOTH));
    # It loads the TCP socket reader from its own folder.
    (my $reader = $ACCEPT_CHECK) =~ s{[^/]+$}{CorvaneTcpTable.pm};
    my @rst = stat $reader;
    fail("the viewer check's $reader is missing or not root's alone")
        unless @rst && S_ISREG($rst[2]) && $rst[4] == 0 && !($rst[2] & (S_IWGRP | S_IWOTH));
    return $ACCEPT_CHECK;
}

# The server's log, made anew for each server: root's alone, since it names
# when the desktop is viewed and who was turned away.
sub new_log {
    unlink $VNC_LOG;
    sysopen(my $fh, $VNC_LOG, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600) or fail("cannot make $VNC_LOG: $!");
    return $fh;
}

# The environment of a program this helper starts: the display it shares and
# the user's home, nothing of the caller's beyond them.
sub program_environment {
    my ($user) = @_;
    my %env = (PATH => join(':', @PROGRAM_DIRS), HOME => $user ? $user->{home} : (getpwuid(0))[7] // '/');
    for my $name (qw(DISPLAY XAUTHORITY)) {
        $env{$name} = $ENV{$name} if defined $ENV{$name};
    }
    return %env;
}

# Starts the program (a path) in a session of its own, detached from our
# output and writing to $log (a handle), as $user when one is given.
sub spawn_detached {
    my ($log, $user, $program, @args) = @_;
    my %env = program_environment($user);
    my $pid = fork();
    fail("cannot fork: $!") unless defined $pid;
    return $pid if $pid;
    setsid();
    open(STDIN, '<', '/dev/null');
    open(STDOUT, '>&', $log) or _exit(127);
    open(STDERR, '>&', \*STDOUT);
    if ($user) {
        # Groups first, while still root; then the user ids, for good.
        $) = "$user->{gid} $user->{gid}";
        $( = $user->{gid};
        POSIX::setuid($user->{uid});
        _exit(126) unless $< == $user->{uid} && $> == $user->{uid} && (split ' ', $()[0] == $user->{gid};
    }
    %ENV = %env;
    (my $name = $program) =~ s{.*/}{};
    { no warnings 'exec'; exec { $program } $name, @args; }
    _exit(127);
}

# Ends the process ($process from process_of), which a pid file names, and
# removes the file: SIGTERM, and SIGKILL when it has not ended after
# $STOP_SECONDS, or sooner when the run's time nears its end. Only that very
# process is signalled, and waited for until the run's end at most.
sub stop_process {
    my ($pidfile, $process) = @_;
    if ($process) {
        my $pid = $process->{pid};
        my $runs = sub { (start_time($pid) // -1) == $process->{start} };
        my $gone = sub {
            my ($until) = @_;
            while ($runs->() && time < $until) {
                waitpid($pid, WNOHANG);
                nap(0.02);
            }
            return !$runs->();
        };
        kill 'TERM', $pid if $runs->();
        my $until = time + $STOP_SECONDS;
        $until = run_deadline() - 0.3 if run_deadline() - 0.3 < $until;
        unless ($gone->($until)) {
            kill 'KILL', $pid if $runs->();
            $gone->(run_deadline());
        }
    }
    unlink $pidfile;
}

sub stop_server {
    my ($server) = @_;
    stop_process($VNC_PID, $server);
}

# What older versions started to announce the server, when it still runs.
sub stop_announcement {
    my ($pid) = read_pid_file($AVAHI_PID);
    return unless defined $pid;
    stop_process($AVAHI_PID, process_of($pid, system_program('avahi-publish')));
}

# The listeners that take connections to 127.0.0.1 on the port: IPv4 ones at
# 127.0.0.1 or every address; without those, [::], which takes IPv4 too unless
# it is IPv6 only (the tables do not say).
sub loopback_listeners {
    my ($port) = @_;
    my @all = listeners($port);
    my @ipv4 = grep { $_->{local} eq $LOOPBACK || $_->{local} eq $ANY_IPV4 } @all;
    return @ipv4 ? @ipv4 : grep { $_->{local} eq $ANY_IPV6 } @all;
}

# Who takes connections to 127.0.0.1 on the port, as the user is told; undef
# when nothing listens there.
sub port_holder {
    my ($port, $user_uid) = @_;
    my ($listener) = loopback_listeners($port);
    return $listener ? "127.0.0.1 port $port is held by " . holder($listener->{uid}, $user_uid) : undef;
}

# Whether a connection to 127.0.0.1 on the port reaches a server of this user
# or root (judged on the connection made) that greets with an RFB protocol
# version (RFC 6143 7.1.1). It comes from 127.0.0.2: TigerVNC counts every
# connection that ends without authenticating against the client's address and
# refuses that address after five, and every viewer of the agent comes from
# 127.0.0.1.
sub greets_as_rfb {
    my ($port) = @_;
    my $s = IO::Socket::IP->new(PeerHost => '127.0.0.1', PeerPort => $port, LocalHost => '127.0.0.2',
                                Proto => 'tcp', Timeout => $GREETING_SECONDS) or return 0;
    my $until = time + $GREETING_SECONDS;
    # The server's end of this connection, by its endpoints; its owner is the
    # listener's once the kernel has made it whole.
    my $server;
    for (;;) {
        $server = tcp_connection($LOOPBACK, $port, inet_pton(AF_INET, '127.0.0.2'), $s->sockport);
        last unless $server && $server->{state} eq 'opening' && time < $until;
        nap(0.01);
    }
    return 0 unless $server && $server->{state} eq 'owned' && own_or_root($server->{uid});
    my $greeting = read_bytes($s, 12, $until);
    close $s;
    return $greeting =~ /^RFB \d{3}\.\d{3}\n\z/ ? 1 : 0;
}

# Up to $n bytes from the socket, fewer when it closes or $until (a time) passes.
sub read_bytes {
    my ($s, $n, $until) = @_;
    my $bytes = '';
    my $select = IO::Select->new($s);
    while (length($bytes) < $n) {
        my $left = $until - time;
        last unless $left > 0 && $select->can_read($left);
        my $got = sysread($s, my $chunk, $n - length $bytes);
        last unless $got;
        $bytes .= $chunk;
    }
    return $bytes;
}

# A viewer of the server's user logs in to the server at the port with that
# user's password, as the agent's viewers do: over a socket of that user's (the
# viewer check lets no other in) and VNC authentication (RFC 6143 7.2.2),
# before $until (a time). Gives "in"; "refused" and what the server answered
# when it turned the viewer away; or "unfinished" and what it waited for when
# the time ran out first, or the connection ended with no answer.
sub viewer_login {
    my ($port, $user_uid, $until) = @_;
    (my $password = vnc_des(read_password_block(password_file($user_uid)), 1)) =~ s/\0.*//s;
    # The key is the password, each byte's bits in reverse order.
    my $key = pack('B*', join '', map { scalar reverse unpack('B8', $_) } split //, substr($password . "\0" x 8, 0, 8));
    my $s = do {
        # A socket belongs to whoever makes it.
        local $> = $user_uid;
        IO::Socket::IP->new(PeerHost => '127.0.0.1', PeerPort => $port, Proto => 'tcp',
                            Timeout => $until > time ? $until - time : 0.1);
    };
    unless ($s) {
        return ('refused', "a viewer could not connect to 127.0.0.1 port $port") if $!{ECONNREFUSED};
        return ('unfinished', "a viewer could not connect to 127.0.0.1 port $port in time");
    }
    # What the server answered, unless the time ran out or nothing came.
    my $answer = sub {
        my ($got, $what) = @_;
        return ('unfinished', 'it did not answer a viewer in time') if time >= $until;
        return ('unfinished', 'it closed a viewer\'s connection without an answer') unless length $got;
        return ('refused', $what);
    };
    my $greeting = read_bytes($s, 12, $until);
    return $answer->($greeting, 'it did not greet a viewer as a VNC server') unless $greeting =~ /^RFB 003\.\d{3}\n\z/;
    syswrite($s, "RFB 003.008\n");
    my $count = read_bytes($s, 1, $until);
    return ('unfinished', 'it did not answer a viewer in time') if $count eq '' && time >= $until;
    # After the greeting, the viewer check's refusal closes the connection.
    return ('refused', 'it turned a viewer away before authentication') if $count eq '' || $count eq "\0";
    my $types = read_bytes($s, ord($count), $until);
    return $answer->($types, 'it offered no VNC authentication') unless index($types, "\x02") >= 0;
    syswrite($s, "\x02");
    my $challenge = read_bytes($s, 16, $until);
    return $answer->($challenge, 'it sent no challenge') unless length($challenge) == 16;
    syswrite($s, vnc_des($challenge, 0, $key));
    my $result = read_bytes($s, 4, $until);
    close $s;
    return ('in') if $result eq "\0\0\0\0";
    return $answer->($result, length($result) == 4 ? 'it refused the password' : 'it did not answer the password');
}

# What the server's log says of its password file, when it could not read it,
# from $from (a byte offset) on: what the server said since then, not what an
# earlier connection made it say.
sub password_trouble {
    my ($from) = @_;
    open(my $fh, '<', $VNC_LOG) or return undef;
    my $size = -s $fh || 0;
    $from = $size - 65536 if $size - $from > 65536;
    seek($fh, $from, 0) if $from > 0;
    my $said;
    while (my $line = <$fh>) {
        $said = $1 if $line =~ /(Couldn't read password file:.*?)\s*$/;
    }
    close $fh;
    return $said;
}

# Where the last server that greeted is remembered, by its listening sockets:
# the same sockets give the same answer, and some servers ask the desktop's
# user about every connection. The user's runtime folder, when it is that
# user's alone; without one, every status connects.
sub answer_file {
    my $dir = $ENV{XDG_RUNTIME_DIR};
    return undef unless defined $dir && $dir =~ m{^/};
    my @st = lstat $dir;
    return undef unless @st && S_ISDIR($st[2]) && $st[4] == $< && !($st[2] & 077);
    return "$dir/corvane-connect-vnc-server";
}

# A VNC server of the user's own (or root's) holds 127.0.0.1 on the port.
sub users_server_answers {
    my ($port) = @_;
    my @listeners = loopback_listeners($port);
    return 0 unless @listeners;
    return 0 if grep { !own_or_root($_->{uid}) } @listeners;
    my $key = join(' ', $port, sort map { $_->{inode} } @listeners);
    my $file = answer_file();
    if (defined $file && open(my $fh, '<', $file)) {
        my $known = <$fh> // '';
        close $fh;
        chomp $known;
        return 1 if $known eq $key;
    }
    return 0 unless greets_as_rfb($port);
    if (defined $file) {
        my $tmp = "$file.tmp.$$";
        if (sysopen(my $out, $tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600)) {
            print {$out} "$key\n";
            close $out;
            rename($tmp, $file) or unlink $tmp;
        }
    }
    return 1;
}

sub cmd_status {
    my $port = vnc_port();
    if (server_running() || users_server_answers($port)) {
        say_out("enabled\n");
        return 0;
    }
    # Nothing the user starts can listen there: say whose it is.
    my ($stranger) = grep { !own_or_root($_->{uid}) } loopback_listeners($port);
    say_out($stranger ? "disabled: 127.0.0.1 port $port is held by " . holder($stranger->{uid}, $<)
                        . ", so your own VNC server cannot listen there\n"
                      : "disabled\n");
    return 0;
}

sub cmd_managed {
    say_out(server_running() ? "yes\n" : "no\n");
    return 0;
}

# Waits until the server started as $pid holds 127.0.0.1 on the port, or
# until $until (a time value). While it starts, x11vnc may close a listener
# and open another, or listen on ::1 before 127.0.0.1: only what still stands
# at the end of the wait is judged. Gives "up"; "starting" when nothing stood
# in its way at the end but it did not listen yet; or "ended" or "lost"
# followed by what to tell the user.
sub await_server {
    my ($pid, $port, $user_uid, $until) = @_;
    for (;;) {
        if (waitpid($pid, WNOHANG) == $pid) {
            my $held = port_holder($port, $user_uid);
            return ('ended', "x11vnc ended at start" . (defined $held ? ": $held" : '') . " (see $VNC_LOG)");
        }
        my ($state, $holder) = port_state($pid, $port);
        return ('up') if $state eq 'ours';
        if (time >= $until) {
            return ('lost', "x11vnc could not listen on 127.0.0.1 port $port: it is held by " . holder($holder, $user_uid))
                if $state eq 'taken';
            if ($state eq 'other') {
                # Another listener on every IPv6 address may take IPv4 too.
                my $held = port_holder($port, $user_uid);
                return ('lost', "x11vnc could not listen on 127.0.0.1 port $port"
                                . (defined $held ? ": $held" : " (see $VNC_LOG)"));
            }
            return ('starting');
        }
        nap(0.05);
    }
}

sub cmd_start {
    my $lock = lock_runs();
    mend_dir('/Library/Preferences');
    my $port = vnc_port();
    my $user = desktop_user();
    my $user_uid = caller_uid();
    my $server = managed_server();
    if ($server && $server->{uid} != $user_uid) {
        # Another user's server is theirs to stop; while it holds the port, the
        # port is theirs. One that does not is no obstacle.
        fail("127.0.0.1 port $port is held by " . holder($server->{uid}, $user_uid)) if holds_port($server, $port);
        undef $server;
    }
    if ($server && holds_port($server, $port)) {
        let_viewers_in($port, $user_uid, $server, 0);
        return 0;
    }
    my $display = $ENV{DISPLAY};
    fail('no X display (DISPLAY is not set)') unless defined $display && $display =~ /^[\w.\-]*:\d+(\.\d+)?$/;
    fail('password access is off (VNCLegacyConnectionsEnabled)') unless legacy_enabled();
    my $password = password_file($user_uid);
    my @pw = lstat $password;
    fail('no VNC password is set') unless @pw && S_ISREG($pw[2]) && $pw[7] > 0;
    my $x11vnc = system_program('x11vnc') // fail('x11vnc is not installed (in ' . join(' or ', @PROGRAM_DIRS) . ')');
    my $check = accept_check();
    # A server of ours without 127.0.0.1 (it lost the port to another program) is no server.
    stop_server($server) if $server;
    my ($before, $holder) = port_state($$, $port);
    fail("127.0.0.1 port $port is held by " . holder($holder, $user_uid)) if $before eq 'taken';
    unlink $USER_PWFILE;
    my $auth = $password;
    if ($user) {
        write_user_password($user);
        $auth = $USER_PWFILE;
    }

    # -localhost: loopback only, whatever the caller's environment says.
    # -allowedcmds: the viewer check is the one external command x11vnc runs.
    my $log = new_log();
    my $pid = spawn_detached($log, $user, $x11vnc, '-display', $display, '-rfbauth', $auth,
                             '-rfbport', $port, '-localhost', '-forever', '-shared', '-norc',
                             '-allowedcmds', 'accept', '-accept', $check);
    close $log;
    # Its start time is the fork's: the process is ours and not reaped yet.
    my $started = { pid => $pid, start => start_time($pid), uid => $user_uid };
    fail('x11vnc was gone at once') unless defined $started->{start};
    record_server($started);

    my ($outcome, $why) = await_server($pid, $port, $user_uid, run_deadline() - $STOP_RESERVE - $LOGIN_SECONDS);
    if ($outcome eq 'ended') {
        unlink $VNC_PID;
        unlink $USER_PWFILE;
        fail($why);
    }
    if ($outcome ne 'up') {
        stop_server($started);
        unlink $USER_PWFILE;
        fail($why // "x11vnc did not listen on 127.0.0.1 port $port in time (see $VNC_LOG)");
    }
    let_viewers_in($port, $user_uid, $started, 1);
    return 0;
}

# The caller's server ($server, which holds the port) lets the caller's
# viewers in with the caller's password. A server that turns the viewer away
# (it cannot read its password file, say) fails the run with what its log
# says since the login began, and is stopped when this run started it
# ($started_now). A check that did not finish says nothing against a server:
# while it holds the port, it is left running and the run says so.
sub let_viewers_in {
    my ($port, $user_uid, $server, $started_now) = @_;
    my $log_from = $started_now ? 0 : (-s $VNC_LOG || 0);
    my ($outcome, $why) = viewer_login($port, $user_uid, run_deadline() - $STOP_RESERVE);
    return if $outcome eq 'in';
    if ($outcome eq 'unfinished' && holds_port($server, $port)) {
        warn "mac_screen_sharing_control: x11vnc runs on 127.0.0.1 port $port and was left running; "
           . "the check that a viewer gets in did not finish ($why)\n";
        return;
    }
    my $trouble = password_trouble($log_from);
    if ($started_now) {
        stop_server($server);
        unlink $USER_PWFILE;
    }
    fail("x11vnc did not let a viewer in with the VNC password: " . ($trouble // "$why (see $VNC_LOG)"));
}

sub cmd_stop {
    my $lock = lock_runs();
    stop_announcement();
    # Another user's server runs on, with its password copy: none of the caller's runs.
    my $server = managed_server();
    unless ($server && $server->{uid} != caller_uid()) {
        stop_server($server);
        unlink $USER_PWFILE;
    }
    # After the server: a folder the run refuses does not keep it running.
    mend_dir('/Library/Preferences');
    return 0;
}

sub cmd_getpwd {
    my $plain = vnc_des(read_password_block(password_file(caller_uid())), 1);
    $plain =~ s/\0.*//s;
    say_out($plain);
    return 0;
}

sub cmd_setpwd {
    binmode STDIN;
    my $line = <STDIN>;
    fail('no password on standard input') unless defined $line;
    $line =~ s/\r?\n\z//;
    my $password = substr($line, 0, 8);
    fail('the VNC password must not be empty') if $password eq '';
    my $uid = caller_uid();
    my $lock = lock_runs();
    ensure_dir('/Library/Preferences');
    my $block = vnc_des($password . ("\0" x (8 - length $password)), 0);
    write_file_atomically(password_file($uid), $block, 0600, fail => \&fail);
    # The caller's running server reads its copy at each connection: the new
    # password holds for the next viewer. Root's reads root's file itself;
    # another user's server and its copy are never touched.
    my $server = managed_server();
    write_user_password(desktop_user()) if $server && $server->{uid} == $uid && $uid != 0;
    return 0;
}

# What the run says, written to the caller when it is over.
my ($said, $told) = ('', '');
sub say_out { $said .= $_[0]; }

sub main {
    # The modes given below are the ones meant, whatever the caller's umask.
    umask 022;
    # Nothing the run does may wait for the caller while it holds the lock:
    # its output and its warnings wait until the run is over, and whatever a
    # program it runs writes goes nowhere.
    open(my $out, '>&', \*STDOUT) or exit 1;
    open(my $err, '>&', \*STDERR) or exit 1;
    open(STDOUT, '>', '/dev/null') or exit 1;
    open(STDERR, '>', '/dev/null') or exit 1;
    local $SIG{__WARN__} = sub { $told .= $_[0]; };
    my $status = eval { run_command() };
    unless (defined $status) {
        $told .= $@ =~ /\n\z/ ? $@ : "mac_screen_sharing_control: $@\n";
        $status = 1;
    }
    print {$out} $said;
    print {$err} $told;
    close $out;
    close $err;
    return $status;
}

sub run_command {
    my %commands = (status => \&cmd_status, managed => \&cmd_managed, start => \&cmd_start, stop => \&cmd_stop,
                    getpwd => \&cmd_getpwd, setpwd => \&cmd_setpwd);
    my $word = shift @ARGV;
    fail('usage: mac_screen_sharing_control.pl status|managed|start|stop|getpwd|setpwd') unless defined $word;
    $word =~ s/^tiger//;
    my $handler = $commands{$word} or fail("unknown command \"$word\"");
    # One word, nothing else: the password comes on standard input.
    fail("\"$word\" takes no further words") if @ARGV;
    return $handler->();
}

# Run as a program; a test that loads this file gets the functions alone.
exit main() unless caller;
