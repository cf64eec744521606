#!/usr/bin/perl
# Screen Sharing control for Corvane Connect on Linux: shares the desktop's X
# display ($DISPLAY) through x11vnc with VNC password authentication.
#
#   status          prints "enabled" while the VNC server runs, else "disabled"
#   start | stop    starts or stops the VNC server (root)
#   getpwd          prints the VNC password, nothing added (root)
#   setpwd          sets the VNC password from the first line of standard input,
#                   at most 8 bytes (root); it never travels in an argument list
#
# Files live under the system root CORVANE_SYSTEM_ROOT (default "/").
# CORVANE_VNC_PORT (default 5900) and CORVANE_VNC_LISTEN (default: every
# address) place the server; CORVANE_VNC_PUBLISH=0 keeps it off Bonjour
# (tests, which must not announce anything on the network). Exit status 0 on success, 1 with a message on
# standard error otherwise. Programs are run from argument lists, never a shell.
use strict;
use warnings;
use Errno qw(ENOENT);
use Fcntl qw(O_WRONLY O_CREAT O_EXCL :mode);
use IPC::Open2 qw(open2);
use POSIX qw(setsid WNOHANG _exit);
use Sys::Hostname qw(hostname);

my $root = defined $ENV{CORVANE_SYSTEM_ROOT} && $ENV{CORVANE_SYSTEM_ROOT} ne '' ? $ENV{CORVANE_SYSTEM_ROOT} : '/';
$root =~ s{/+$}{};

sub system_path { return $root . $_[0]; }

my $PREFS_DIR  = system_path('/Library/Preferences');
my $PWFILE     = system_path('/Library/Preferences/com.apple.VNCSettings.txt');
my $PREFS      = system_path('/Library/Preferences/com.apple.RemoteManagement.plist');
my $RUN_DIR    = system_path('/run/corvane-connect');
my $VNC_PID    = "$RUN_DIR/x11vnc.pid";
my $VNC_LOG    = "$RUN_DIR/x11vnc.log";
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
    my $port = defined $ENV{CORVANE_VNC_PORT} && $ENV{CORVANE_VNC_PORT} ne '' ? $ENV{CORVANE_VNC_PORT} : 5900;
    fail("bad CORVANE_VNC_PORT") unless $port =~ /^\d{1,5}$/ && $port > 0 && $port < 65536;
    return $port;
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

# Starts a program in a session of its own, detached from our output.
sub spawn_detached {
    my ($log, @cmd) = @_;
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
    my @listen;
    if (defined $ENV{CORVANE_VNC_LISTEN} && $ENV{CORVANE_VNC_LISTEN} ne '') {
        fail('bad CORVANE_VNC_LISTEN') unless $ENV{CORVANE_VNC_LISTEN} =~ /^[\w.:\-]+$/;
        @listen = ('-listen', $ENV{CORVANE_VNC_LISTEN});
    }
    ensure_dir($RUN_DIR, 0755);

    my $pid = spawn_detached($VNC_LOG, 'x11vnc', '-display', $display, '-rfbauth', $PWFILE,
                             '-rfbport', $port, @listen, '-forever', '-shared', '-norc', '-nocmds');
    write_file_atomically($VNC_PID, "$pid\n", 0644);

    my $until = time + $WAIT_SECONDS;
    while (!port_listening($port)) {
        if (waitpid($pid, WNOHANG) == $pid) {
            unlink $VNC_PID;
            fail("x11vnc ended at start (see $VNC_LOG)");
        }
        last if time >= $until;
        select(undef, undef, undef, 0.05);
    }

    # Bonjour: avahi-publish announces the server for as long as it runs; with no
    # Avahi daemon on the system bus it ends at once, quietly (output discarded).
    my $publish = !defined $ENV{CORVANE_VNC_PUBLISH} || $ENV{CORVANE_VNC_PUBLISH} ne '0';
    if ($publish && grep { -x "$_/avahi-publish" } split(/:/, $ENV{PATH} // '/usr/bin:/bin')) {
        my $host = eval { hostname() };
        $host = 'Linux' unless defined $host && $host =~ /\S/;
        my $apid = spawn_detached(undef, 'avahi-publish', '-s', $host, '_rfb._tcp', $port);
        write_file_atomically($AVAHI_PID, "$apid\n", 0644);
    }
    return 0;
}

sub cmd_stop {
    stop_pid($AVAHI_PID, 'avahi-publish');
    stop_pid($VNC_PID, 'x11vnc');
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
    return 0;
}

my %commands = (status => \&cmd_status, start => \&cmd_start, stop => \&cmd_stop,
                getpwd => \&cmd_getpwd, setpwd => \&cmd_setpwd);
my $word = shift @ARGV;
fail('usage: mac_screen_sharing_control.pl status|start|stop|getpwd|setpwd') unless defined $word;
$word =~ s/^tiger//;
my $handler = $commands{$word} or fail("unknown command \"$word\"");
exit $handler->();
