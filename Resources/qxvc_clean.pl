#!/usr/bin/perl
# First step of "clean all settings", run as the current user: removes this user's
# stored Corvane Connect settings (every host's file of the settings domain, and
# files put aside as unreadable). The login item and the launch agent are reset by
# the program and by agent_control.pl.
use strict;
use warnings;

my $config = $ENV{XDG_CONFIG_HOME};
if (!defined $config || $config !~ m{^/}) {
    my $home = $ENV{HOME} // (getpwuid($<))[7];
    exit 0 unless defined $home && length $home;
    $config = "$home/.config";
}
my $folder = "$config/corvane";
exit 0 unless -d $folder;

opendir(my $dh, $folder) or exit 0;
my @names = grep { /^com\.corvane\.connect\.mac\..+\.plist(\.unreadable)?$/ } readdir $dh;
closedir $dh;
for my $name (@names) {
    my $path = "$folder/$name";
    next if -d $path && !-l $path;
    unlink $path and print "removed $path\n";
}
exit 0;
