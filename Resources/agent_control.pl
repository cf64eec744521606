#!/usr/bin/perl
# Installs, removes and cleans Corvane Connect's launch agent. Run as root.
#
#   agent_control.pl register BUNDLE STAGED_PLIST
#   agent_control.pl unregister
#   agent_control.pl clean
#
# "register" checks the staged agent property list, installs it as
# /Library/LaunchAgents/com.corvane.connect.plist and makes the agent's program run
# in the display manager's greeter session (an XDG autostart entry in GDM's greeter
# autostart folder), which is Linux's login window. "unregister" removes both;
# "clean" also removes the agent's log. Every absolute path lies under
# CORVANE_SYSTEM_ROOT (default "/").
use strict;
use warnings;
use File::Basename qw(dirname);
use File::Path qw(make_path);
use File::Temp qw(tempfile);
use Fcntl qw(O_RDONLY O_NOFOLLOW);
use XML::LibXML;

my $LABEL = 'com.corvane.connect.agent';

sub system_path {
    my ($absolute) = @_;
    my $root = $ENV{CORVANE_SYSTEM_ROOT};
    $root = '/' if !defined $root || $root eq '';
    $root =~ s{/+$}{};
    return $root eq '' ? $absolute : $root . $absolute;
}

my $AGENT_FILE   = system_path('/Library/LaunchAgents/com.corvane.connect.plist');
my $GREETER_FILE = system_path('/usr/share/gdm/greeter/autostart/com.corvane.connect.agent.desktop');
my $AGENT_LOG    = system_path('/Library/Logs/CorvaneConnect.log');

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
sub install_file {
    my ($target, $bytes, $mode) = @_;
    my $dir = dirname($target);
    make_path($dir, { mode => 0755 }) unless -d $dir;
    my ($fh, $temp) = tempfile('.corvane-XXXXXX', DIR => $dir);
    binmode $fh;
    print {$fh} $bytes or fail("cannot write $temp: $!");
    close $fh or fail("cannot write $temp: $!");
    chmod $mode, $temp or fail("cannot chmod $temp: $!");
    rename $temp, $target or do { unlink $temp; fail("cannot install $target: $!") };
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

sub do_register {
    my ($bundle, $staged) = @_;
    fail('usage: register BUNDLE STAGED_PLIST') unless defined $bundle && defined $staged && length $staged;
    # The staging folder belongs to the user: never follow a link planted there.
    sysopen(my $in, $staged, O_RDONLY | O_NOFOLLOW) or fail("cannot read $staged: $!");
    fail("no staged agent file at $staged") unless -f $in;
    binmode $in;
    my $bytes = do { local $/; <$in> };
    close $in;
    my $program = checked_program($bytes);
    my $expected = clean_path("$bundle/Contents/MacOS/Corvane Connect");
    fail('the staged agent runs another program than the bundle\'s')
        unless clean_path($program) eq $expected && $expected =~ m{^/} && $expected !~ /[\r\n]/;

    install_file($AGENT_FILE, $bytes, 0644);
    my $entry = "[Desktop Entry]\n"
        . "Type=Application\n"
        . "Name=Corvane Connect\n"
        . "Comment=Corvane Connect in the login window\n"
        . 'Exec=' . exec_value($program) . "\n"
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
} elsif ($word eq 'unregister') {
    exit do_unregister();
} elsif ($word eq 'clean') {
    exit do_clean();
}
print STDERR "usage: agent_control.pl register BUNDLE STAGED_PLIST | unregister | clean\n";
exit 2;
