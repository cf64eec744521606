#!/usr/bin/perl
# Installs, removes and cleans Corvane Connect's launch agent. Installed
# root-owned in the program's libexec folder; pkexec runs it as root under its
# own polkit action.
#
#   agent_control.pl register LOCATION   (the agent property list on standard input)
#   agent_control.pl unregister
#   agent_control.pl clean
#
# LOCATION is where the program lies: an application bundle folder (the program
# is then "LOCATION/Contents/MacOS/Corvane Connect") or the installed program
# itself. "register" checks the agent property list (our label, that one
# program), checks that the program is the installed corvane-connect (its path
# is fixed when the build is configured), that it is root-owned and that no
# folder on its path is writable by anyone but root, installs the list as
# /Library/LaunchAgents/com.corvane.connect.plist and makes the program run in
# the display manager's greeter session (an XDG autostart entry in GDM's greeter
# autostart folder), which is Linux's login window. "unregister" removes both;
# "clean" also removes the agent's log.
#
# The files it installs are root's, mode 0644; the folders it makes are mode
# 0755, and /Library and /Library/LaunchAgents, its own, are root's and given
# that mode again when an earlier run left them with another. The caller's
# umask changes none of these modes.
#
# Run by root directly (tests), every absolute path it writes lies under
# CORVANE_SYSTEM_ROOT (default "/") and CORVANE_INSTALLED_PROGRAM names the
# program to accept; under pkexec neither setting counts.
use strict;
use warnings;
use File::Basename qw(dirname);
use Cwd qw(realpath);
use Fcntl qw(:mode);
use XML::LibXML;
# The folder and file rules of the root helpers, from this root-owned folder only.
use FindBin ();
use lib $FindBin::RealBin;
use CorvaneRootFiles qw(make_folders write_file_atomically);

# The modes given below are the ones meant, whatever the caller's umask.
umask 022;

my $LABEL = 'com.corvane.connect.agent';
# The one program the login window may start, written in when the build is
# configured; left as it stands here, nothing is accepted.
my $INSTALLED_PROGRAM = '@CORVANE_INSTALLED_PROGRAM@';

sub system_path {
    my ($absolute) = @_;
    # pkexec sets PKEXEC_UID to the caller, whose settings then count for nothing.
    my $root = defined $ENV{PKEXEC_UID} ? undef : $ENV{CORVANE_SYSTEM_ROOT};
    $root = '/' if !defined $root || $root eq '';
    $root =~ s{/+$}{};
    return $root eq '' ? $absolute : $root . $absolute;
}

my $AGENT_FILE   = system_path('/Library/LaunchAgents/com.corvane.connect.plist');
my $GREETER_FILE = system_path('/usr/share/gdm/greeter/autostart/com.corvane.connect.agent.desktop');
my $AGENT_LOG    = system_path('/Library/Logs/CorvaneConnect.log');
# The folders from here down are ours; the greeter's belong to the system.
my $OWN_FOLDER   = system_path('/Library');

sub fail {
    print STDERR "agent_control: @_\n";
    exit 1;
}

sub clean_path {
    my ($path) = @_;
    $path =~ s{/+}{/}g;
    $path =~ s{/\./}{/}g;
    $path =~ s{/$}{} if length($path) > 1;
    return $path;
}

# Writes next to the target and renames, so a reader never sees half a file.
# The folders from $OWN_FOLDER down are ours; the others are the system's.
sub install_file {
    my ($target, $bytes, $mode) = @_;
    my $dir = dirname($target);
    make_folders($dir, $OWN_FOLDER, fail => \&fail);
    write_file_atomically($target, $bytes, $mode, fail => \&fail);
}

sub remove_file {
    my ($path) = @_;
    return 1 unless -e $path || -l $path;
    return unlink($path) ? 1 : 0;
}

# The one string of ProgramArguments, after checking the staged file is our agent.
sub checked_program {
    my ($bytes) = @_;
    my $doc = eval {
        XML::LibXML->load_xml(string => $bytes, no_network => 1, expand_entities => 0, load_ext_dtd => 0);
    };
    fail('the staged agent file is not a property list') unless $doc;
    my ($dict) = $doc->findnodes('/plist/dict');
    fail('the staged agent file holds no dictionary') unless $dict;
    my %value;
    my @children = grep { $_->nodeType == XML_ELEMENT_NODE } $dict->childNodes;
    while (@children >= 2) {
        my ($key, $val) = splice(@children, 0, 2);
        fail('the staged agent file is malformed') unless $key->nodeName eq 'key';
        $value{ $key->textContent } = $val;
    }
    my $label = $value{Label};
    fail('the staged agent file has another label')
        unless $label && $label->nodeName eq 'string' && $label->textContent eq $LABEL;
    my $args = $value{ProgramArguments};
    fail('the staged agent file has no program') unless $args && $args->nodeName eq 'array';
    my @strings = grep { $_->nodeType == XML_ELEMENT_NODE } $args->childNodes;
    fail('the staged agent file has no single program')
        unless @strings == 1 && $strings[0]->nodeName eq 'string';
    return $strings[0]->textContent;
}

# Exec value quoting of the desktop entry rules.
sub exec_value {
    my ($program) = @_;
    (my $quoted = $program) =~ s/(["`\$\\])/\\$1/g;
    $quoted =~ s/\\/\\\\/g;
    $quoted =~ s/%/%%/g;
    return qq{"$quoted"};
}

# The program a location names: the bundle's executable, or the location itself.
sub program_of {
    my ($location) = @_;
    return -d $location ? clean_path("$location/Contents/MacOS/Corvane Connect") : clean_path($location);
}

# The real path of the installed program; fails when it is not configured or
# not there.
sub installed_program {
    # pkexec sets PKEXEC_UID to the caller, whose settings then count for nothing.
    my $program = defined $ENV{PKEXEC_UID} ? undef : $ENV{CORVANE_INSTALLED_PROGRAM};
    $program = $INSTALLED_PROGRAM if !defined $program || $program eq '';
    fail('no installed program is configured') unless $program =~ m{^/};
    my $real = realpath($program);
    fail("the installed program $program is not there") unless defined $real && -e $real;
    return $real;
}

# The real path of a program that only root can change: a root-owned regular,
# executable file, not writable by group or others, every folder above it
# root-owned and not writable by group or others either. Fails otherwise.
sub trusted_program {
    my ($program) = @_;
    my $real = realpath($program);
    fail("the program $program does not exist") unless defined $real && -e $real;
    fail('the program\'s path holds a line break') if $real =~ /[\r\n]/;
    my @st = lstat $real;
    fail("$real is not a regular file") unless @st && S_ISREG($st[2]);
    fail("$real is not owned by root") unless $st[4] == 0;
    fail("$real is writable by others than root") if $st[2] & (S_IWGRP | S_IWOTH);
    fail("$real is not executable") unless $st[2] & S_IXUSR;
    my $dir = $real;
    while ($dir ne '/') {
        $dir = dirname($dir);
        my @d = lstat $dir;
        fail("$dir is not a folder") unless @d && S_ISDIR($d[2]);
        fail("the folder $dir is not owned by root") unless $d[4] == 0;
        fail("the folder $dir is writable by others than root") if $d[2] & (S_IWGRP | S_IWOTH);
    }
    return $real;
}

sub do_register {
    my ($location, @rest) = @_;
    fail('usage: register LOCATION (the agent property list on standard input)')
        unless defined $location && length $location && !@rest;
    fail('the location must be an absolute path') unless $location =~ m{^/} && $location !~ /[\r\n]/;
    binmode STDIN;
    my $bytes = '';
    while (length($bytes) <= 65536) {
        my $n = read(STDIN, my $chunk, 65536);
        fail("cannot read the agent property list: $!") unless defined $n;
        last if $n == 0;
        $bytes .= $chunk;
    }
    fail('the agent property list is too large') if length($bytes) > 65536;
    fail('no agent property list on standard input') unless length $bytes;
    my $program = checked_program($bytes);
    fail('the agent runs another program than the one at the location')
        unless clean_path($program) eq program_of($location);
    my $real = trusted_program($program);
    my $installed = installed_program();
    fail("the login window starts $installed and no other program") unless $real eq $installed;

    install_file($AGENT_FILE, $bytes, 0644);
    my $entry = "[Desktop Entry]\n"
        . "Type=Application\n"
        . "Name=Corvane Connect\n"
        . "Comment=Corvane Connect in the login window\n"
        . 'Exec=' . exec_value($real) . "\n"
        . "NoDisplay=true\n"
        . "X-Corvane-Agent=$LABEL\n";
    install_file($GREETER_FILE, $entry, 0644);
    print "registered\n";
    return 0;
}

sub do_unregister {
    my $ok = remove_file($AGENT_FILE);
    $ok = remove_file($GREETER_FILE) && $ok;
    fail('could not remove the agent') unless $ok;
    print "unregistered\n";
    return 0;
}

sub do_clean {
    my $ok = remove_file($AGENT_FILE);
    $ok = remove_file($GREETER_FILE) && $ok;
    $ok = remove_file($AGENT_LOG) && $ok;
    fail('could not clean the agent') unless $ok;
    print "cleaned\n";
    return 0;
}

my $word = shift @ARGV // '';
if ($word eq 'register') {
    exit do_register(@ARGV);
} elsif ($word eq 'unregister' && !@ARGV) {
    exit do_unregister();
} elsif ($word eq 'clean' && !@ARGV) {
    exit do_clean();
}
print STDERR "usage: agent_control.pl register LOCATION | unregister | clean\n";
exit 2;
