// Takes an account's lock the way the agent does, as whoever runs it, and
// prints what the agent would show: "held" or "refused", then
// "problem=<the window's text>" (the console's line comes from the log, on
// standard error).
//   once       ends at once, and the lock with it
//   hold       holds it until SIGTERM
//   hand-over  a child takes it, forks a grandchild that keeps the open file,
//              and ends; prints "taker=<pid> holder=<pid>" once the child is
//              reaped, then waits for SIGTERM (the grandchild is in this
//              process group)
//   hand-over-unreaped
//              the same, but the child is left a zombie: ended, its pid
//              still taken

#include "LockManager.h"
#include "TestProgram.h"

#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char kUsage[] = "usage: %s ACCOUNT once|hold|hand-over|hand-over-unreaped\n";

bool take(const char* account)
{
    LockManager* locks = LockManager::sharedLockManager();
    const bool held = locks->setLockForUserName(QString::fromLocal8Bit(account));
    std::printf("%s\nproblem=%s\n", held ? "held" : "refused", locks->lockProblem().toUtf8().constData());
    std::fflush(stdout);
    return held;
}

int handOver(const char* account, bool reap, sigset_t stop)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return 1;
    const pid_t taker = fork();
    if (taker == 0) {
        if (!take(account))
            _exit(1);
        const pid_t holder = fork();
        if (holder == 0) {
            int sig = 0;
            sigwait(&stop, &sig);
            _exit(0);
        }
        _exit(write(pipeFds[1], &holder, sizeof holder) == sizeof holder ? 0 : 1);
    }
    close(pipeFds[1]);
    pid_t holder = -1;
    siginfo_t ended {};
    if (taker < 0 || read(pipeFds[0], &holder, sizeof holder) != sizeof holder
        || waitid(P_PID, id_t(taker), &ended, WEXITED | (reap ? 0 : WNOWAIT)) != 0 || ended.si_status != 0)
        return 1;
    std::printf("taker=%d holder=%d\n", int(taker), int(holder));
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (int code = corvane::test::checkProgramArguments(argc, argv, kUsage, 2); code >= 0)
        return code;
    const sigset_t stop = corvane::test::blockStopSignals();
    const char* mode = argv[2];
    if (std::strcmp(mode, "hand-over") == 0 || std::strcmp(mode, "hand-over-unreaped") == 0)
        return handOver(argv[1], std::strcmp(mode, "hand-over") == 0, stop);
    if (std::strcmp(mode, "once") != 0 && std::strcmp(mode, "hold") != 0) {
        std::fprintf(stderr, kUsage, argv[0]);
        return 2;
    }
    if (take(argv[1]) && std::strcmp(mode, "hold") == 0) {
        int sig = 0;
        sigwait(&stop, &sig);
    }
    return 0;
}
