#!/usr/bin/perl
# Installs Screen Sharing's preference file,
# /Library/Preferences/com.apple.RemoteManagement.plist, from the XML property
# list on standard input. Installed root-owned in the program's libexec folder;
# pkexec runs it as root under its own polkit action. It takes no arguments and
# reads no file the caller names: the list must be a dictionary of at most 64 KB,
# and the file is replaced whole (a new file renamed over the old one), readable
# by everyone, writable by root.
#
# Run by root directly (tests), the file lies under CORVANE_SYSTEM_ROOT (default
# "/"); under pkexec that setting does not count.
use strict;
use warnings;
use Fcntl qw(O_WRONLY O_CREAT O_EXCL :mode);
use XML::LibXML;

sub fail { print STDERR "install_screen_sharing_prefs: $_[0]\n"; exit 1; }

fail('usage: install_screen_sharing_prefs.pl < PLIST') if @ARGV;

my $root = defined $ENV{PKEXEC_UID} ? undef : $ENV{CORVANE_SYSTEM_ROOT};
$root = '/' if !defined $root || $root eq '';
$root =~ s{/+$}{};
my $dir    = "$root/Library/Preferences";
my $target = "$dir/com.apple.RemoteManagement.plist";

binmode STDIN;
my $bytes = '';
while (length($bytes) <= 65536) {
    my $n = read(STDIN, my $chunk, 65536);
    fail("cannot read standard input: $!") unless defined $n;
    last if $n == 0;
    $bytes .= $chunk;
}
fail('the property list is too large') if length($bytes) > 65536;
my $doc = eval {
    XML::LibXML->load_xml(string => $bytes, no_network => 1, expand_entities => 0, load_ext_dtd => 0);
};
fail('not an XML property list') unless $doc;
my ($dict) = $doc->findnodes('/plist/dict');
fail('the property list holds no dictionary') unless $dict;

# Root's own folders, not links someone planted.
my $path = '';
for my $part (grep { $_ ne '' } split m{/}, $dir) {
    $path .= "/$part";
    if (!-e $path && !-l $path) {
        mkdir($path, 0755) or fail("cannot create $path: $!");
    }
    my @st = lstat $path;
    fail("$path is not a folder") unless @st && S_ISDIR($st[2]);
}
my @st = lstat $dir;
fail("$dir is not owned by root") unless $st[4] == $>;

my $tmp = "$target.tmp.$$";
unlink $tmp;
sysopen(my $fh, $tmp, O_WRONLY | O_CREAT | O_EXCL, 0644) or fail("cannot write $tmp: $!");
binmode $fh;
print {$fh} $bytes or fail("cannot write $tmp: $!");
close $fh or fail("cannot write $tmp: $!");
chmod 0644, $tmp;
rename($tmp, $target) or do { unlink $tmp; fail("cannot replace $target: $!") };
exit 0;
