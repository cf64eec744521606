#!/usr/bin/perl
# Installs Screen Sharing's preference file,
# /Library/Preferences/com.apple.RemoteManagement.plist, from the XML property
# list on standard input. Installed root-owned in the program's libexec folder;
# pkexec runs it as root under its own polkit action. It takes no arguments and
# reads no file the caller names: the list must be a dictionary of at most 64 KB,
# and the file is replaced whole (a new file renamed over the old one), readable
# by everyone, writable by root. /Library and /Library/Preferences are made
# root's, mode 0755, and given that mode again when an earlier run left them
# with another; the caller's umask changes none of these modes.
#
# Run by root directly (tests), the file lies under CORVANE_SYSTEM_ROOT (default
# "/"); under pkexec that setting does not count.
use strict;
use warnings;
use XML::LibXML;
# The folder and file rules of the root helpers, from this root-owned folder only.
use FindBin ();
use lib $FindBin::RealBin;
use CorvaneRootFiles qw(make_folders write_file_atomically);

# The modes given below are the ones meant, whatever the caller's umask.
umask 022;

sub fail { print STDERR "install_screen_sharing_prefs: $_[0]\n"; exit 1; }

fail('usage: install_screen_sharing_prefs.pl < PLIST') if @ARGV;

my $root = defined $ENV{PKEXEC_UID} ? undef : $ENV{CORVANE_SYSTEM_ROOT};
$root = '/' if !defined $root || $root eq '';
$root =~ s{/+$}{};
my $own    = "$root/Library";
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

# /Library and /Library/Preferences: root's own folders, not links someone
# planted, mode 0755.
make_folders($dir, $own, fail => \&fail);
write_file_atomically($target, $bytes, 0644, fail => \&fail);
exit 0;
