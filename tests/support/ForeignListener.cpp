/*
 * Runs a Perl TCP listener as a child under setpriv, dropped to another uid, and reads back what
 * the child prints. It prints a "listening <uid> <port>" line once bound, then a "received
 * <bytes>" line for each connection it closes. With Accept::WhenReleased, the child blocks reading
 * a FIFO in a private folder before its accept loop, and release() writes to that FIFO to let it
 * go on.
 */
#include "ForeignListener.h"

#include "FixtureFiles.h"
#include "Wait.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace corvane::test {

namespace {

using namespace std::chrono_literals;

// IO::Socket::IP: "::" makes a dual-stack listener, as a careless server would.
const char kScript[] = R"perl(
use strict; use warnings; use IO::Socket::IP;
my ($address, $port, $fifo) = @ARGV;
$| = 1;
$SIG{PIPE} = 'IGNORE';
my $listener = IO::Socket::IP->new(LocalHost => $address, LocalPort => $port, Listen => 16, ReuseAddr => 1)
    or die "listen: $@\n";
print "listening $< ", $listener->sockport, "\n";
if ($fifo ne '') { open(my $go, '<', $fifo) or die "fifo: $!\n"; <$go>; }
while (my $c = $listener->accept) {
    $c->syswrite("RFB 003.008\n");
    my ($total, $buf, $n) = (0, '');
    while ($n = $c->sysread($buf, 65536)) { $total += $n }
    print "received $total\n";
    close $c;
}
)perl";

} // namespace

bool ForeignListener::available()
{
    return geteuid() == 0;
}

unsigned ForeignListener::unusedUid()
{
    // Counts up from 64000 until getpwuid finds no account for the uid.
    unsigned uid = 64000;
    while (getpwuid(uid))
        ++uid;
    return uid;
}

std::optional<unsigned> ForeignListener::nobodyUid()
{
    const passwd* nobody = getpwnam("nobody");
    // A nobody account with uid 0 is treated as missing, so the child never keeps root.
    if (!nobody || nobody->pw_uid == 0)
        return std::nullopt;
    return nobody->pw_uid;
}

ForeignListener::ForeignListener(const std::string& address, std::uint16_t port, Accept accept,
                                 std::optional<unsigned> uid)
    : uid_(uid.value_or(unusedUid()))
{
    std::string fifo;
    if (accept == Accept::WhenReleased) {
        std::string pattern = tempPattern("foreign");
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("ForeignListener: mkdtemp failed");
        dir_ = pattern;
        // The other user opens the pipe in our folder.
        ::chmod(dir_.c_str(), 0755);
        fifo = dir_ + "/go";
        if (::mkfifo(fifo.c_str(), 0644) != 0)
            throw std::runtime_error("ForeignListener: mkfifo failed");
    }
    const std::string id = std::to_string(uid_);
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "/usr/bin/perl", "-e", kScript, address,
        std::to_string(port), fifo});
    process_->start();
    const bool up = waitUntil(
        [&] { return outputText().find("listening ") != std::string::npos || !process_->running(); }, 60s);
    // Clamping find's npos to the size yields an empty string instead of letting substr throw, so
    // a missing line fails the parse below.
    std::istringstream line(outputText().substr(std::min(outputText().find("listening "), outputText().size())));
    std::string word;
    unsigned reported = 0;
    int bound = 0;
    // reported is the child's real uid, which shows that setpriv dropped to uid_. bound is the
    // port actually bound, which resolves a requested port of 0.
    if (!up || !(line >> word >> reported >> bound) || reported != uid_ || bound <= 0)
        throw std::runtime_error("ForeignListener: no listener at " + address + ":\n" + outputText());
    port_ = std::uint16_t(bound);
}

ForeignListener::~ForeignListener()
{
    // The child is ended before its folder is removed, since the folder holds the FIFO it may
    // still have open.
    process_.reset();
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

void ForeignListener::release()
{
    if (dir_.empty())
        return;
    // Opens once the child waits on the pipe for reading.
    int fd = -1;
    // A non-blocking open of a FIFO for writing fails until some process has it open for reading,
    // so this polls until the child reaches its read.
    if (!waitUntil([&] { return (fd = ::open((dir_ + "/go").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 60s))
        throw std::runtime_error("ForeignListener: the child does not wait on its pipe:\n" + outputText());
    (void)!::write(fd, "go\n", 3);
    ::close(fd);
}

std::vector<long> ForeignListener::finished() const
{
    std::vector<long> counts;
    std::istringstream lines(outputText());
    for (std::string line; std::getline(lines, line);) {
        // Each "received N" line contributes N, in the order the child printed them.
        if (line.rfind("received ", 0) == 0)
            counts.push_back(std::stol(line.substr(9)));
    }
    return counts;
}

std::string ForeignListener::outputText() const
{
    return process_ ? process_->outputText() : std::string();
}

} // namespace corvane::test
