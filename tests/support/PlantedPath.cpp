#include "PlantedPath.h"

#include "ForeignListener.h"
#include "Wait.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace corvane::test {

namespace {

using namespace std::chrono_literals;

// Prints "planted" once the path stands; a reader of its pipe stays until killed.
const char kScript[] = R"perl(
use strict; use warnings; use POSIX qw(mkfifo);
use Fcntl qw(O_RDONLY O_WRONLY O_CREAT O_EXCL O_NONBLOCK :flock);
my ($kind, $path, $target) = @ARGV;
$| = 1;
my $file;
if ($kind eq 'pipe' || $kind eq 'pipe-reader') { mkfifo($path, 0666) or die "mkfifo: $!\n"; chmod 0666, $path; }
elsif ($kind eq 'folder') { mkdir($path, 0777) or die "mkdir: $!\n"; }
elsif ($kind eq 'link') { symlink($target, $path) or die "symlink: $!\n"; }
elsif ($kind eq 'file' || $kind eq 'held-file') {
    sysopen($file, $path, O_WRONLY | O_CREAT | O_EXCL, 0666) or die "create: $!\n";
    chmod 0666, $path;
    syswrite($file, $target) == length $target or die "write: $!\n";
}
else { die "unknown kind $kind\n"; }
if ($kind eq 'pipe-reader') {
    sysopen(my $reader, $path, O_RDONLY | O_NONBLOCK) or die "open: $!\n";
    print "planted\n";
    select(undef, undef, undef, undef);
}
if ($kind eq 'held-file') {
    flock($file, LOCK_EX | LOCK_NB) or die "flock: $!\n";
    print "planted\n";
    select(undef, undef, undef, undef);
}
print "planted\n";
)perl";

const char* word(PlantedPath::Kind kind)
{
    switch (kind) {
    case PlantedPath::Kind::NamedPipe:
        return "pipe";
    case PlantedPath::Kind::NamedPipeWithReader:
        return "pipe-reader";
    case PlantedPath::Kind::Folder:
        return "folder";
    case PlantedPath::Kind::SymbolicLink:
        return "link";
    case PlantedPath::Kind::File:
        return "file";
    case PlantedPath::Kind::HeldFile:
        return "held-file";
    }
    return "";
}

} // namespace

PlantedPath::PlantedPath(Kind kind, const std::string& path, const std::string& linkTarget)
    : PlantedPath(kind, path, ForeignListener::unusedUid(), linkTarget)
{
}

PlantedPath::PlantedPath(Kind kind, const std::string& path, unsigned uid, const std::string& linkTarget)
    : uid_(uid)
{
    const std::string id = std::to_string(uid_);
    planter_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "/usr/bin/perl", "-e", kScript, word(kind), path,
        kind == Kind::File || kind == Kind::HeldFile ? std::string(kFileContent) : linkTarget});
    planter_->start();
    const bool planted = waitUntil(
        [&] { return planter_->outputText().find("planted") != std::string::npos || !planter_->running(); }, 60s);
    struct stat st {};
    if (!planted || planter_->outputText().find("planted") == std::string::npos
        || ::lstat(path.c_str(), &st) != 0 || st.st_uid != uid_)
        throw std::runtime_error("PlantedPath: nothing planted at " + path + ":\n" + planter_->outputText());
}

PlantedPath::~PlantedPath() = default;

const char* PlantedPath::name(Kind kind)
{
    switch (kind) {
    case Kind::NamedPipe:
        return "a named pipe";
    case Kind::NamedPipeWithReader:
        return "a named pipe with a reader";
    case Kind::Folder:
        return "a folder";
    case Kind::SymbolicLink:
        return "a symbolic link";
    case Kind::File:
        return "a file";
    case Kind::HeldFile:
        return "a file held with flock";
    }
    return "";
}

void PlantedPath::shareLikeTmp(const std::string& folder, const std::string& top)
{
    namespace fs = std::filesystem;
    fs::create_directories(folder);
    if (::chmod(folder.c_str(), 01777) != 0)
        throw std::runtime_error("PlantedPath: cannot share " + folder);
    const fs::path last = fs::weakly_canonical(top);
    const fs::path shared = fs::weakly_canonical(folder);
    const auto [end, ignored] = std::mismatch(last.begin(), last.end(), shared.begin(), shared.end());
    if (end != last.end() || shared == last)
        throw std::runtime_error("PlantedPath: " + folder + " is not inside " + top);
    for (fs::path p = shared.parent_path(); p != last.parent_path(); p = p.parent_path())
        fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
}

} // namespace corvane::test
