#include "ChildProcess.h"
#include "FixtureFiles.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace corvane::test {

namespace {

std::string envName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

int exitCodeOf(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

} // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> extraEnv)
    : argv_(std::move(argv))
{
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        bool replaced = false;
        for (const auto& extra : extraEnv)
            replaced = replaced || envName(extra) == envName(entry);
        if (!replaced)
            env_.push_back(entry);
    }
    for (auto& extra : extraEnv)
        env_.push_back(std::move(extra));
}

ChildProcess::~ChildProcess()
{
    if (pid_ > 0 && !exited_) {
        ::kill(-pid_, SIGKILL);
        reap(true);
    }
    if (!outputPath_.empty())
        ::unlink(outputPath_.c_str());
}

void ChildProcess::start()
{
    if (pid_ > 0)
        throw std::runtime_error("ChildProcess: already started");
    if (argv_.empty())
        throw std::runtime_error("ChildProcess: empty argv");

    std::string pattern = tempPattern("child");
    const int outFd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (outFd < 0)
        throw std::runtime_error(std::string("ChildProcess: cannot create output file: ") + std::strerror(errno));
    outputPath_ = pattern;

    // Everything the child touches after fork is prepared here: allocating in a forked copy of a
    // threaded process can deadlock.
    std::vector<char*> argv;
    for (auto& a : argv_)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outFd);
        throw std::runtime_error(std::string("ChildProcess: pipe: ") + std::strerror(errno));
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int err = errno;
        ::close(outFd);
        ::close(errPipe[0]);
        ::close(errPipe[1]);
        throw std::runtime_error(std::string("ChildProcess: fork: ") + std::strerror(err));
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) // the parent died before prctl took effect
            ::_exit(127);
        // Ignored signals stay ignored across exec (the test main ignores SIGPIPE), and the
        // blocked mask is inherited too: give the program the defaults it expects.
        for (int sig = 1; sig < NSIG; ++sig)
            if (sig != SIGKILL && sig != SIGSTOP)
                ::signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int nullFd = ::open("/dev/null", O_RDONLY);
        if (nullFd >= 0)
            ::dup2(nullFd, 0);
        ::dup2(outFd, 1);
        ::dup2(outFd, 2);
        ::execvpe(argv[0], argv.data(), envp.data());
        const int err = errno;
        [[maybe_unused]] auto n = ::write(errPipe[1], &err, sizeof err);
        ::_exit(127);
    }
    ::setpgid(pid, pid); // also here, so that a signal to the group right after start() reaches it
    ::close(outFd);
    ::close(errPipe[1]);
    pid_ = pid;
    int err = 0;
    ssize_t n;
    do
        n = ::read(errPipe[0], &err, sizeof err);
    while (n < 0 && errno == EINTR);
    ::close(errPipe[0]);
    if (n == static_cast<ssize_t>(sizeof err)) {
        reap(true);
        throw std::runtime_error("ChildProcess: cannot run " + argv_[0] + ": " + std::strerror(err));
    }
}

bool ChildProcess::reap(bool block)
{
    if (pid_ <= 0 || exited_)
        return exited_;
    // Look first without reaping: while the leader is a zombie its pid cannot be reused, so the
    // SIGKILL for whatever it left in its group cannot hit a stranger.
    siginfo_t info{};
    int r;
    do
        r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    while (r < 0 && errno == EINTR);
    if (r < 0) {
        // ECHILD: reaped elsewhere (SIGCHLD set to SIG_IGN); treat it as gone.
        exited_ = true;
        return true;
    }
    if (info.si_pid != pid_)
        return false;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exited_ = true;
    status_ = status;
    return true;
}

bool ChildProcess::running() { return pid_ > 0 && !reap(false); }

std::string ChildProcess::outputText() const
{
    return outputPath_.empty() ? std::string() : readFile(outputPath_);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds deadline)
{
    if (pid_ <= 0)
        return std::nullopt;
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!reap(false)) {
        if (std::chrono::steady_clock::now() >= end)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return exitCodeOf(status_);
}

void ChildProcess::signalGroup(int sig)
{
    if (pid_ > 0)
        ::kill(-pid_, sig);
}

std::optional<int> ChildProcess::terminate(std::chrono::milliseconds grace)
{
    if (pid_ <= 0)
        return std::nullopt;
    if (!exited_) {
        ::kill(-pid_, SIGTERM);
        ::kill(-pid_, SIGCONT); // a stopped process only sees SIGTERM once it runs again
        if (!wait(grace)) {
            ::kill(-pid_, SIGKILL);
            reap(true);
        }
    }
    return exitCodeOf(status_);
}

} // namespace corvane::test
