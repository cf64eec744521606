#include "ToolRun.h"

#include "Logger.h"

#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <string>
#include <vector>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

class Fd {
public:
    explicit Fd(int fd = -1) : _fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return _fd; }
    int release()
    {
        const int fd = _fd;
        _fd = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (_fd >= 0)
            ::close(_fd);
        _fd = fd;
    }

private:
    int _fd;
};

void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

int openPidFd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

void noteStatus(ToolRunResult& run, int status)
{
    if (WIFEXITED(status)) {
        run.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        run.signal = WTERMSIG(status);
    }
}

// Waits up to `ms` for the child to end; true when it was reaped.
bool reapWithin(pid_t pid, int pidFd, int ms, int& status)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        if (pidFd >= 0) {
            pollfd p{pidFd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left));
        } else {
            // No pidfd on this kernel: look again shortly.
            ::poll(nullptr, 0, static_cast<int>(std::min<long long>(left, 20)));
        }
    }
}

// A tool may end without reading its input; the write must then fail with
// EPIPE instead of raising SIGPIPE, which would end the whole program.
ssize_t writeWithoutSigpipe(int fd, const char* data, qsizetype size)
{
    sigset_t pipeOnly, previous;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    const ssize_t written = ::write(fd, data, static_cast<size_t>(size));
    const int savedErrno = errno;
    if (written < 0 && savedErrno == EPIPE) {
        // Take the SIGPIPE this write made pending, unless one was pending before.
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) && !sigismember(&previous, SIGPIPE)) {
            const timespec now{0, 0};
            ::sigtimedwait(&pipeOnly, nullptr, &now);
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = savedErrno;
    return written;
}

// Reads what is there from a non-blocking pipe, keeping at most `limit` bytes
// in `into`; past the limit the rest is drained and dropped, so that a chatty
// tool finishes normally instead of dying of SIGPIPE. Closes the pipe at its
// end; `untilEmpty` reads on until nothing more is there.
void drainPipe(int& fd, QByteArray& into, qsizetype limit, bool untilEmpty)
{
    char buf[4096];
    while (fd >= 0) {
        const ssize_t r = ::read(fd, buf, sizeof buf);
        if (r > 0) {
            const qsizetype room = limit - into.size();
            if (room > 0)
                into.append(buf, std::min<qsizetype>(room, r));
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
            closeFd(fd);
        }
        if (!untilEmpty || r <= 0)
            return;
    }
}

// Sends as much of the input as the pipe takes now; closes the pipe at the
// input's end, or when the tool no longer reads it.
void feedInput(int& fd, const QByteArray& input, qsizetype& sent)
{
    if (fd < 0)
        return;
    if (sent < input.size()) {
        const ssize_t w = writeWithoutSigpipe(fd, input.constData() + sent, input.size() - sent);
        if (w > 0)
            sent += w;
        else if (w < 0 && errno != EAGAIN && errno != EINTR) {
            closeFd(fd);
            return;
        }
    }
    if (sent >= input.size())
        closeFd(fd); // end of input
}

// A started tool: its pid and our ends of its three pipes (non-blocking).
struct Spawned {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    int err = -1;
    int error = 0; // why it did not start
};

// Starts `program` with `args` (no shell) in a process group of its own, with
// its standard input, output and error on new pipes and default signal
// dispositions.
Spawned spawnTool(const QString& program, const QStringList& args, const QByteArray& input)
{
    Spawned spawned;
    std::vector<std::string> argStore;
    argStore.push_back(QFile::encodeName(program).toStdString());
    for (const QString& a : args)
        argStore.push_back(a.toUtf8().toStdString());
    std::vector<char*> argv;
    for (std::string& s : argStore)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    int outPipe[2];
    int inPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        spawned.error = errno;
        return spawned;
    }
    Fd outRead(outPipe[0]), outWrite(outPipe[1]);
    if (::pipe2(inPipe, O_CLOEXEC) != 0) {
        spawned.error = errno;
        return spawned;
    }
    Fd inRead(inPipe[0]), inWrite(inPipe[1]);
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        spawned.error = errno;
        return spawned;
    }
    Fd errRead(errPipe[0]), errWrite(errPipe[1]);
    // The whole input fits the pipe when it can, so that it is all there even
    // when nobody is left to feed it (the program quit during the run).
    if (input.size() > 0)
        ::fcntl(inWrite.get(), F_SETPIPE_SZ, static_cast<int>(std::min<qsizetype>(input.size(), 1 << 20)));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inRead.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);

    // Own process group, so that a tool stopped at the limit takes its children
    // along; default dispositions, since ignored signals (SIGPIPE here) survive exec.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD})
        sigaddset(&defaults, sig);
    sigset_t noMask;
    sigemptyset(&noMask);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &noMask);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    const int err = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        spawned.error = err;
        return spawned;
    }
    spawned.pid = pid;
    spawned.in = inWrite.release();
    spawned.out = outRead.release();
    spawned.err = errRead.release();
    for (int fd : {spawned.in, spawned.out, spawned.err})
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
    return spawned;
}

} // namespace

ToolRunResult runToolToEnd(const QString& program, const QStringList& args, const QByteArray& input,
                           qsizetype outputLimit, std::chrono::milliseconds limit)
{
    ToolRunResult run;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Spawned tool = spawnTool(program, args, input);
    if (tool.pid < 0) {
        run.spawnError = tool.error;
        return run;
    }
    run.started = true;
    const pid_t pid = tool.pid;
    Fd pidFd(openPidFd(pid));
    qsizetype inputSent = 0;
    if (input.isEmpty())
        closeFd(tool.in);

    int status = 0;
    bool reaped = false;
    while (!reaped) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        pollfd fds[4];
        nfds_t n = 0;
        int outIdx = -1, errIdx = -1, inIdx = -1, pidIdx = -1;
        if (tool.out >= 0) {
            outIdx = static_cast<int>(n);
            fds[n++] = pollfd{tool.out, POLLIN, 0};
        }
        if (tool.err >= 0) {
            errIdx = static_cast<int>(n);
            fds[n++] = pollfd{tool.err, POLLIN, 0};
        }
        if (tool.in >= 0) {
            inIdx = static_cast<int>(n);
            fds[n++] = pollfd{tool.in, POLLOUT, 0};
        }
        if (pidFd.get() >= 0) {
            pidIdx = static_cast<int>(n);
            fds[n++] = pollfd{pidFd.get(), POLLIN, 0};
        }
        // Without a pidfd the exit is looked for every 20 ms.
        const int timeout = pidIdx < 0 ? static_cast<int>(std::min<long long>(left, 20)) : static_cast<int>(left);
        const int ready = ::poll(fds, n, timeout);
        if (ready < 0 && errno != EINTR)
            break;
        if (inIdx >= 0 && fds[inIdx].revents)
            feedInput(tool.in, input, inputSent);
        if (outIdx >= 0 && fds[outIdx].revents)
            drainPipe(tool.out, run.output, outputLimit, false);
        if (errIdx >= 0 && fds[errIdx].revents)
            drainPipe(tool.err, run.errors, toolErrorOutputLimit, false);
        if (pidIdx < 0 || fds[pidIdx].revents || outIdx < 0) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                reaped = true;
                // What the tool wrote before it ended is in the pipes; a child it
                // left behind holding them is not waited for.
                drainPipe(tool.out, run.output, outputLimit, true);
                drainPipe(tool.err, run.errors, toolErrorOutputLimit, true);
            }
        }
    }
    closeFd(tool.in);

    if (reaped) {
        closeFd(tool.out);
        closeFd(tool.err);
        run.exited = true;
        noteStatus(run, status);
        return run;
    }

    // Still running at the limit: stop it and its group, never wait forever.
    run.timedOut = true;
    drainPipe(tool.err, run.errors, toolErrorOutputLimit, true);
    closeFd(tool.out);
    closeFd(tool.err);
    ::kill(-pid, SIGTERM);
    if (!reapWithin(pid, pidFd.get(), 1000, status)) {
        ::kill(-pid, SIGKILL);
        if (!reapWithin(pid, pidFd.get(), 1000, status)) {
            // Not ours to kill (a setuid pkexec): it is left to end by itself.
            run.unstoppable = true;
            Logger::sharedLogger()->error(QStringLiteral("Could not stop %1 (pid %2)").arg(program).arg(pid));
            return run;
        }
    }
    noteStatus(run, status);
    return run;
}

ToolRun::ToolRun(QString program, QStringList args, QByteArray input, qsizetype outputLimit,
                 std::chrono::milliseconds limit)
    : _program(std::move(program))
    , _args(std::move(args))
    , _input(std::move(input))
    , _outputLimit(outputLimit)
    , _limit(limit)
{
}

ToolRun::~ToolRun()
{
    closeNotifiers();
    closeFd(_pidFd);
}

void ToolRun::closeNotifiers()
{
    _outNotifier.reset();
    _errNotifier.reset();
    _inNotifier.reset();
    _exitNotifier.reset();
    closeFd(_outFd);
    closeFd(_errFd);
    closeFd(_inFd);
    delete _exitPoll;
    _exitPoll = nullptr;
    delete _limitTimer;
    _limitTimer = nullptr;
}

void ToolRun::start()
{
    Spawned tool = spawnTool(_program, _args, _input);
    if (tool.pid < 0) {
        _result.spawnError = tool.error;
        QTimer::singleShot(0, this, &ToolRun::finish);
        return;
    }
    _result.started = true;
    _pid = tool.pid;
    _inFd = tool.in;
    _outFd = tool.out;
    _errFd = tool.err;
    _pidFd = openPidFd(_pid);

    if (_input.isEmpty()) {
        closeFd(_inFd);
    } else {
        feedInput(_inFd, _input, _inputSent);
        if (_inFd >= 0) {
            _inNotifier = std::make_unique<QSocketNotifier>(_inFd, QSocketNotifier::Write);
            connect(_inNotifier.get(), &QSocketNotifier::activated, this, &ToolRun::writeInput);
        }
    }
    _outNotifier = std::make_unique<QSocketNotifier>(_outFd, QSocketNotifier::Read);
    connect(_outNotifier.get(), &QSocketNotifier::activated, this, &ToolRun::readOutput);
    _errNotifier = std::make_unique<QSocketNotifier>(_errFd, QSocketNotifier::Read);
    connect(_errNotifier.get(), &QSocketNotifier::activated, this, &ToolRun::readErrors);
    if (_pidFd >= 0) {
        _exitNotifier = std::make_unique<QSocketNotifier>(_pidFd, QSocketNotifier::Read);
        connect(_exitNotifier.get(), &QSocketNotifier::activated, this, &ToolRun::checkExit);
    } else {
        // No pidfd on this kernel: look for the exit every 20 ms.
        _exitPoll = new QTimer(this);
        _exitPoll->setInterval(20);
        connect(_exitPoll, &QTimer::timeout, this, &ToolRun::checkExit);
        _exitPoll->start();
    }
    _limitTimer = new QTimer(this);
    _limitTimer->setSingleShot(true);
    connect(_limitTimer, &QTimer::timeout, this, &ToolRun::reachedLimit);
    _limitTimer->start(_limit);
}

void ToolRun::writeInput()
{
    feedInput(_inFd, _input, _inputSent);
    if (_inFd < 0)
        _inNotifier.reset();
}

void ToolRun::readOutput()
{
    drainPipe(_outFd, _result.output, _outputLimit, false);
    if (_outFd < 0)
        _outNotifier.reset();
}

void ToolRun::readErrors()
{
    drainPipe(_errFd, _result.errors, toolErrorOutputLimit, false);
    if (_errFd < 0)
        _errNotifier.reset();
}

void ToolRun::checkExit()
{
    if (_finished || _pid < 0)
        return;
    int status = 0;
    if (::waitpid(_pid, &status, WNOHANG) != _pid)
        return;
    _pid = -1;
    // What the tool wrote before it ended is in the pipes; a child it left
    // behind holding them is not waited for.
    drainPipe(_outFd, _result.output, _outputLimit, true);
    drainPipe(_errFd, _result.errors, toolErrorOutputLimit, true);
    _result.exited = _stopStage == 0;
    noteStatus(_result, status);
    finish();
}

void ToolRun::reachedLimit()
{
    if (_finished || _pid < 0)
        return;
    switch (_stopStage) {
    case 0:
        // Still running at the limit: stop it and its group, never wait forever.
        _result.timedOut = true;
        drainPipe(_errFd, _result.errors, toolErrorOutputLimit, true);
        ::kill(-_pid, SIGTERM);
        _stopStage = 1;
        _limitTimer->start(1000);
        break;
    case 1:
        ::kill(-_pid, SIGKILL);
        _stopStage = 2;
        _limitTimer->start(1000);
        break;
    default:
        // Not ours to kill (a setuid pkexec): it is left to end by itself.
        _result.unstoppable = true;
        Logger::sharedLogger()->error(QStringLiteral("Could not stop %1 (pid %2)").arg(_program).arg(_pid));
        finish();
        break;
    }
}

void ToolRun::terminate()
{
    if (_finished || _pid < 0)
        return;
    ::kill(-_pid, SIGTERM);
}

bool ToolRun::runsAs(const char* comm) const
{
    if (_finished || _pid < 0)
        return false;
    QFile file(QStringLiteral("/proc/%1/comm").arg(_pid));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    return file.readAll().trimmed() == comm;
}

void ToolRun::finish()
{
    if (_finished)
        return;
    _finished = true;
    closeNotifiers();
    emit finished();
}
