#!/usr/bin/perl
# Screen Sharing control for Corvane Connect on Linux: shares the desktop's X
# display ($DISPLAY) through x11vnc with VNC password authentication. Installed
# root-owned in the program's libexec folder; pkexec runs it as root under its
# own polkit action.
#
#   status          prints "enabled" while the VNC server runs, else "disabled"
#   start | stop    starts or stops the VNC server (root)
#   getpwd          prints the VNC password, nothing added (root)
#   setpwd          sets the VNC password from the first line of standard input,
#                   at most 8 bytes (root); it never travels in an argument list
#
# The VNC server listens on 127.0.0.1 only and is announced nowhere: the agent's
# proxy is its one client. Under pkexec it runs as the user who asked
# (PKEXEC_UID), on that user's display, not as root.
#
# Run by root directly (tests), CORVANE_SYSTEM_ROOT (default "/") holds every
# file, CORVANE_VNC_PORT (default 5900) places the server and
# CORVANE_DESKTOP_UID names the user to run it as. Under pkexec none of them
# counts: the files, the port and the user are fixed. Exit status 0 on success,
# 1 with a message on standard error otherwise. Programs are run from argument
# lists, never a shell.
use strict;
use warnings;
use Errno qw(ENOENT);
use Fcntl qw(O_WRONLY O_CREAT O_EXCL :mode);
use IPC::Open2 qw(open2);
use POSIX qw(setsid WNOHANG _exit);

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

my $PREFS_DIR  = system_path('/Library/Preferences');
my $PWFILE     = system_path('/Library/Preferences/com.apple.VNCSettings.txt');
my $PREFS      = system_path('/Library/Preferences/com.apple.RemoteManagement.plist');
my $RUN_DIR    = system_path('/run/corvane-connect');
my $VNC_PID    = "$RUN_DIR/x11vnc.pid";
my $VNC_LOG    = "$RUN_DIR/x11vnc.log";
# The password file as the server's user reads it, when that user is not root.
my $USER_PWFILE = "$RUN_DIR/x11vnc.passwd";
# Left by older versions, which announced the server over Bonjour.
my $AVAHI_PID  = "$RUN_DIR/avahi-publish.pid";

# The fixed DES key of the VNC password file (RFB 3.8, VNC authentication, as
# vncpasswd writes it), with the bits of every byte in DES order.
my $VNC_FILE_KEY = 'e84ad660c4721ae0';

# How long start and stop wait for the server; below the caller's 4 s read limit.
my $WAIT_SECONDS = 3;

sub fail { print STDERR "mac_screen_sharing_control: $_[0]\n"; exit 1; }

sub read_pid {
    my ($file) = @_;
    open(my $fh, '<', $file) or return undef;
    my $line = <$fh>;
    close $fh;
    return undef unless defined $line && $line =~ /^\s*(\d+)\s*$/;
    return $1;
}

# The process runs and carries the name; a zombie does not count.
sub alive_as {
    my ($pid, $name) = @_;
    return 0 unless defined $pid && $pid > 1;
    open(my $c, '<', "/proc/$pid/comm") or return 0;
    my $comm = <$c> // '';
    close $c;
    chomp $comm;
    return 0 unless $comm eq $name;
    open(my $s, '<', "/proc/$pid/stat") or return 0;
    my $stat = <$s> // '';
    close $s;
    return 0 if $stat =~ /\)\s+[ZX]\s/;
    return 1;
}

# A directory of our own, not a link someone planted.
sub ensure_dir {
    my ($dir, $mode) = @_;
    my @parts = split m{/}, $dir;
    my $path = '';
    for my $p (@parts) {
        next if $p eq '';
        $path .= "/$p";
        next if -d $path && !-l $path;
        mkdir($path, $mode) or fail("cannot create $path: $!") unless -e $path;
    }
    my @st = lstat $dir;
    fail("$dir is not a directory") unless @st && S_ISDIR($st[2]);
    fail("$dir is not owned by us") unless $st[4] == $>;
}

# Writes a file whole, by a new file renamed over the old one.
sub write_file_atomically {
    my ($file, $bytes, $mode) = @_;
    my ($dir) = $file =~ m{^(.*)/[^/]+$};
    my $tmp = "$file.tmp.$$";
    unlink $tmp;
    sysopen(my $fh, $tmp, O_WRONLY | O_CREAT | O_EXCL, $mode) or fail("cannot write $tmp: $!");
    binmode $fh;
    print {$fh} $bytes or fail("cannot write $tmp: $!");
    close $fh or fail("cannot write $tmp: $!");
    chmod $mode, $tmp;
    rename($tmp, $file) or do { unlink $tmp; fail("cannot replace $file: $!") };
}

# DES-ECB of one 8-byte block with the VNC file key, through openssl (the
# legacy provider holds single DES).
sub vnc_des {
    my ($block, $decrypt) = @_;
    my @cmd = ('openssl', 'enc', ($decrypt ? '-d' : '-e'), '-des-ecb', '-K', $VNC_FILE_KEY, '-nopad',
               '-provider', 'legacy', '-provider', 'default');
    my ($out, $in);
    my $pid = eval { open2($out, $in, @cmd) };
    fail("cannot run openssl: $@") unless $pid;
    binmode $in;
    binmode $out;
    print {$in} $block;
    close $in;
    local $/;
    my $result = <$out> // '';
    close $out;
    waitpid($pid, 0);
    fail('openssl failed') if $? != 0 || length($result) != 8;
    return $result;
}

# "VNCLegacyConnectionsEnabled" of the preferences; false when the file is
# missing, unreadable or not an XML property list with a dictionary.
sub legacy_enabled {
    return 0 unless -r $PREFS;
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

# Gives the user's copy of the password file the current password, readable by
# that user alone.
sub write_user_password {
    my ($user) = @_;
    open(my $fh, '<:raw', $PWFILE) or fail("no VNC password ($!)");
    my $n = read($fh, my $block, 8);
    close $fh;
    fail('the VNC password file is damaged') unless defined $n && $n == 8;
    my $tmp = "$USER_PWFILE.tmp.$$";
    unlink $tmp;
    sysopen(my $out, $tmp, O_WRONLY | O_CREAT | O_EXCL, 0600) or fail("cannot write $tmp: $!");
    binmode $out;
    print {$out} $block or fail("cannot write $tmp: $!");
    close $out or fail("cannot write $tmp: $!");
    chown($user->{uid}, $user->{gid}, $tmp) or do { unlink $tmp; fail("cannot hand $tmp over: $!") };
    rename($tmp, $USER_PWFILE) or do { unlink $tmp; fail("cannot replace $USER_PWFILE: $!") };
}

# A TCP socket in LISTEN state on the port, from the kernel's tables; probing
# with a connection would show up at the VNC server as a client.
sub port_listening {
    my ($port) = @_;
    my $hex = sprintf('%04X', $port);
    for my $table ('/proc/net/tcp', '/proc/net/tcp6') {
        open(my $fh, '<', $table) or next;
        while (my $line = <$fh>) {
            my @f = split ' ', $line;
            next unless @f > 3;
            return 1 if $f[1] =~ /:$hex$/ && $f[3] eq '0A';
        }
        close $fh;
    }
    return 0;
}

# Starts a program in a session of its own, detached from our output, as
# $user when one is given (its log is opened before the switch).
sub spawn_detached {
    my ($log, $user, @cmd) = @_;
    my $pid = fork();
    fail("cannot fork: $!") unless defined $pid;
    return $pid if $pid;
    setsid();
    open(STDIN, '<', '/dev/null');
    if (defined $log) {
        open(STDOUT, '>', $log);
    } else {
        open(STDOUT, '>', '/dev/null');
    }
    open(STDERR, '>&', \*STDOUT);
    if ($user) {
        # Groups first, while still root; then the user ids, for good.
        $) = "$user->{gid} $user->{gid}";
        $( = $user->{gid};
        POSIX::setuid($user->{uid});
        _exit(126) unless $< == $user->{uid} && $> == $user->{uid} && (split ' ', $()[0] == $user->{gid};
        $ENV{HOME} = $user->{home};
    }
    { no warnings 'exec'; exec { $cmd[0] } @cmd; }
    _exit(127);
}

sub stop_pid {
    my ($pidfile, $name) = @_;
    my $pid = read_pid($pidfile);
    if (alive_as($pid, $name)) {
        kill 'TERM', $pid;
        my $until = time + $WAIT_SECONDS;
        while (alive_as($pid, $name) && time < $until) {
            waitpid($pid, WNOHANG);
            select(undef, undef, undef, 0.05);
        }
        if (alive_as($pid, $name)) {
            kill 'KILL', $pid;
            waitpid($pid, WNOHANG);
        }
    }
    unlink $pidfile;
}

sub cmd_status {
    print alive_as(read_pid($VNC_PID), 'x11vnc') ? "enabled\n" : "disabled\n";
    return 0;
}

sub cmd_start {
    return 0 if alive_as(read_pid($VNC_PID), 'x11vnc');
    my $display = $ENV{DISPLAY};
    fail('no X display (DISPLAY is not set)') unless defined $display && $display =~ /^[\w.\-]*:\d+(\.\d+)?$/;
    fail('password access is off (VNCLegacyConnectionsEnabled)') unless legacy_enabled();
    fail('no VNC password is set') unless -s $PWFILE;
    my $port = vnc_port();
    my $user = desktop_user();
    ensure_dir($RUN_DIR, 0755);
    unlink $USER_PWFILE;
    my $auth = $PWFILE;
    if ($user) {
        write_user_password($user);
        $auth = $USER_PWFILE;
    }

    # -localhost: 127.0.0.1 only, whatever the caller's environment says.
    my $pid = spawn_detached($VNC_LOG, $user, 'x11vnc', '-display', $display, '-rfbauth', $auth,
                             '-rfbport', $port, '-localhost', '-forever', '-shared', '-norc', '-nocmds');
    write_file_atomically($VNC_PID, "$pid\n", 0644);

    my $until = time + $WAIT_SECONDS;
    while (!port_listening($port)) {
        if (waitpid($pid, WNOHANG) == $pid) {
            unlink $VNC_PID;
            unlink $USER_PWFILE;
            fail("x11vnc ended at start (see $VNC_LOG)");
        }
        last if time >= $until;
        select(undef, undef, undef, 0.05);
    }
    return 0;
}

sub cmd_stop {
    stop_pid($AVAHI_PID, 'avahi-publish');
    stop_pid($VNC_PID, 'x11vnc');
    unlink $USER_PWFILE;
    return 0;
}

sub cmd_getpwd {
    open(my $fh, '<:raw', $PWFILE) or fail("no VNC password ($!)");
    my $n = read($fh, my $block, 8);
    close $fh;
    fail('the VNC password file is damaged') unless defined $n && $n == 8;
    my $plain = vnc_des($block, 1);
    $plain =~ s/\0.*//s;
    print $plain;
    return 0;
}

sub cmd_setpwd {
    binmode STDIN;
    my $line = <STDIN>;
    fail('no password on standard input') unless defined $line;
    $line =~ s/\r?\n\z//;
    my $password = substr($line, 0, 8);
    fail('the VNC password must not be empty') if $password eq '';
    ensure_dir($PREFS_DIR, 0755);
    my $block = vnc_des($password . ("\0" x (8 - length $password)), 0);
    write_file_atomically($PWFILE, $block, 0600);
    # A running server reads its copy at each connection: the new password
    # holds for the next viewer.
    if (-e $USER_PWFILE && alive_as(read_pid($VNC_PID), 'x11vnc')) {
        my @st = stat $USER_PWFILE;
        my @pw = getpwuid($st[4]);
        write_user_password({ uid => $st[4], gid => $st[5], home => $pw[7] }) if @st && $st[4] != 0;
    }
    return 0;
}

my %commands = (status => \&cmd_status, start => \&cmd_start, stop => \&cmd_stop,
                getpwd => \&cmd_getpwd, setpwd => \&cmd_setpwd);
my $word = shift @ARGV;
fail('usage: mac_screen_sharing_control.pl status|start|stop|getpwd|setpwd') unless defined $word;
$word =~ s/^tiger//;
my $handler = $commands{$word} or fail("unknown command \"$word\"");
# One word, nothing else: the password comes on standard input.
fail("\"$word\" takes no further words") if @ARGV;
exit $handler->();
