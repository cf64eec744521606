# The folders and files the root helpers make: one set of rules for all of
# them, so that each folder and file has the mode it means whatever the
# caller's umask, and a link or another user's folder where one of the
# helpers' own goes is refused. Installed root-owned beside them; they load it
# from their own folder and from nowhere else.
#
# Each function takes the helper's own fail (fail => \&fail), which ends the
# helper's run with its name on the message.
package CorvaneRootFiles;
use strict;
use warnings;
use Exporter qw(import);
use Fcntl qw(O_WRONLY O_CREAT O_EXCL :mode);

our @EXPORT_OK = qw(make_folders mend_folders write_file_atomically);

# The helper's fail; should it return, the run ends here all the same.
sub failing {
    my ($how) = @_;
    my $fail = $how->{fail} or die "CorvaneRootFiles: no fail given\n";
    return sub { $fail->(@_); die "$_[0]\n"; };
}

# Makes the folders of $dir that are missing, mode 0755. $own and the folders
# below it are the helper's own: each must be a real folder, not a link
# someone planted, and root's, and one an earlier run left with another mode
# gets 0755 again. The system's folders above are left as they are. The
# helper's messages call a folder $how{folder} ("folder") and its owner
# $how{owner} ("root").
sub make_folders {
    my ($dir, $own, %how) = @_;
    walk_folders($dir, $own, 1, %how);
}

# The same for the helper's own folders of $dir that stand, down to the first
# that does not: none is made, each that stands is checked and mended.
sub mend_folders {
    my ($dir, $own, %how) = @_;
    walk_folders($dir, $own, 0, %how);
}

sub walk_folders {
    my ($dir, $own, $make, %how) = @_;
    my $fail = failing(\%how);
    my ($folder, $owner) = ($how{folder} // 'folder', $how{owner} // 'root');
    my @parts = grep { $_ ne '' } split m{/}, $dir;
    my @own = grep { $_ ne '' } split m{/}, $own;
    # Where the helper's own begin: nowhere in $dir unless $own is $dir or above it.
    my $first_own = @own <= @parts && join("\0", @parts[0 .. $#own]) eq join("\0", @own) ? $#own : @parts;
    my $path = '';
    for my $i (0 .. $#parts) {
        $path .= "/$parts[$i]";
        if ($i < $first_own) {
            next unless $make;
            mkdir($path, 0755) or $fail->("cannot create $path: $!") unless -d $path;
            next;
        }
        unless (-e $path || -l $path) {
            return unless $make;
            mkdir($path, 0755) or $fail->("cannot create $path: $!");
        }
        my @st = lstat $path;
        $fail->("$path is not a $folder") unless @st && S_ISDIR($st[2]);
        $fail->("$path is not owned by $owner") unless $st[4] == $>;
        chmod(0755, $path) or $fail->("cannot set the mode of $path: $!") if ($st[2] & 07777) != 0755;
    }
}

# Writes a file whole, with $mode, by a new file renamed over the old one: a
# reader never sees half a file, and a link there is replaced, never followed.
# Handed to $how{owner} (uid and gid) when one is given.
sub write_file_atomically {
    my ($file, $bytes, $mode, %how) = @_;
    my $fail = failing(\%how);
    my $tmp = "$file.tmp.$$";
    unlink $tmp;
    sysopen(my $fh, $tmp, O_WRONLY | O_CREAT | O_EXCL, $mode) or $fail->("cannot write $tmp: $!");
    binmode $fh;
    print {$fh} $bytes or $fail->("cannot write $tmp: $!");
    close $fh or $fail->("cannot write $tmp: $!");
    chmod($mode, $tmp) or do { unlink $tmp; $fail->("cannot chmod $tmp: $!") };
    if (my $owner = $how{owner}) {
        chown($owner->{uid}, $owner->{gid}, $tmp) or do { unlink $tmp; $fail->("cannot hand $tmp over: $!") };
    }
    rename($tmp, $file) or do { unlink $tmp; $fail->("cannot replace $file: $!") };
}

1;
