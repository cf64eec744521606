// A program started by a test: its own process group, output captured in a file, and
// nothing left behind. The group lives as long as its leader: once the leader has exited (seen
// by running(), wait() or terminate()), whatever it left in its group is killed, and the
// destructor kills the whole group and reaps the leader. Run daemons in the foreground.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corvane::test {

class ChildProcess {
public:
    // argv[0] is looked up in PATH. extraEnv holds "NAME=value" entries added to (or
    // replacing in) the test's own environment.
    explicit ChildProcess(std::vector<std::string> argv, std::vector<std::string> extraEnv = {});
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Forks and execs. Throws std::runtime_error when already started or when the program
    // cannot be run (missing, not executable), with the reason.
    // The child gets SIGKILL when the thread that called start() ends (PR_SET_PDEATHSIG), so
    // start children from the test's main thread or from a thread that outlives them.
    void start();

    // Started and not yet exited. Reaps the child once it has exited.
    bool running();
    pid_t pid() const { return pid_; }

    // Everything the program wrote to stdout and stderr so far.
    std::string outputText() const;
    const std::string& outputPath() const { return outputPath_; }

    // Waits up to deadline for the program to exit. The exit code, or 128 + signal number
    // when a signal ended it (the shell's convention); nothing when it is still running.
    std::optional<int> wait(std::chrono::milliseconds deadline);

    // Sends sig to the whole process group (for example SIGSTOP / SIGCONT).
    void signalGroup(int sig);

    // SIGTERM (and SIGCONT) to the group, SIGKILL after the grace period if the leader has not
    // exited. Returns like wait(); nothing to do after exit.
    std::optional<int> terminate(std::chrono::milliseconds grace = std::chrono::seconds(5));

private:
    bool reap(bool block);

    std::vector<std::string> argv_;
    std::vector<std::string> env_;
    std::string outputPath_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = 0;
};

} // namespace corvane::test
