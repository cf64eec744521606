#include "CommandExecutor.h"

#include "InstallPaths.h"
#include "Logger.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QVariantMap>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// The Screen Sharing helper's action, which implies the preference helper's
// (org.freedesktop.policykit.imply in com.corvane.connect.policy).
const char kPolkitAction[] = "com.corvane.connect.screen-sharing";
const char kPkexec[] = "/usr/bin/pkexec";
// The root helpers, each run under its own polkit action by pkexec, and the
// action the gate asks for before it: one password covers both Screen Sharing
// helpers, whichever of them runs first.
struct RootHelper {
    const char* name;
    const char* gateAction;
};
const RootHelper kRootHelpers[] = {
    {"mac_screen_sharing_control.pl", kPolkitAction},
    {"install_screen_sharing_prefs.pl", kPolkitAction},
    {"agent_control.pl", "com.corvane.connect.launch-agent"},
};

// The root helper of that file name; null for any other.
const RootHelper* rootHelperNamed(const QString& fileName)
{
    for (const RootHelper& helper : kRootHelpers) {
        if (fileName == QLatin1String(helper.name))
            return &helper;
    }
    return nullptr;
}

bool isInstalledRootHelper(const QString& command)
{
    const RootHelper* helper = rootHelperNamed(QFileInfo(command).fileName());
    return helper && command == QStringLiteral(CORVANE_HELPER_DIR "/") + QLatin1String(helper->name);
}

// The action the gate asks for before `command` runs; null for any other tool.
const char* gateActionFor(const QString& command)
{
    const RootHelper* helper = rootHelperNamed(QFileInfo(command).fileName());
    return helper ? helper->gateAction : nullptr;
}

// Output kept from a current-user run: enough for any status text, bounded so
// that a runaway tool cannot eat the host's memory.
constexpr qsizetype kCurrentUserOutputLimit = 1 << 20;

struct ToolRun {
    bool started = false;
    bool exited = false;   // exited on its own (not stopped by us)
    int exitCode = -1;     // when exited normally
    int signal = 0;        // when ended by a signal
    bool timedOut = false; // still running at the limit, stopped by us
    int spawnError = 0;    // why it did not start
    QByteArray output;
    QByteArray errors;     // its standard error, at most kErrorOutputLimit bytes
};

// What is kept of a tool's standard error: its complaint, not an endless stream.
constexpr qsizetype kErrorOutputLimit = 4096;

class Fd {
public:
    explicit Fd(int fd = -1) : _fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return _fd; }
    void reset(int fd = -1)
    {
        if (_fd >= 0)
            ::close(_fd);
        _fd = fd;
    }

private:
    int _fd;
};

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

void noteStatus(ToolRun& run, int status)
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
void drainPipe(Fd& fd, QByteArray& into, qsizetype limit, bool untilEmpty)
{
    char buf[4096];
    while (fd.get() >= 0) {
        const ssize_t r = ::read(fd.get(), buf, sizeof buf);
        if (r > 0) {
            const qsizetype room = limit - into.size();
            if (room > 0)
                into.append(buf, std::min<qsizetype>(room, r));
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
            fd.reset();
        }
        if (!untilEmpty || r <= 0)
            return;
    }
}

// Runs `program` with `args` (no shell), feeding `input` to its standard input and
// keeping at most `outputLimit` bytes of its standard output and the start of its
// standard error. The whole run,
// reading and exit, may take CommandExecutor::readLimitSeconds; a tool still
// running then is stopped together with its process group.
ToolRun runTool(const QString& program, const QStringList& args, const QByteArray& input, qsizetype outputLimit)
{
    ToolRun run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(CommandExecutor::readLimitSeconds);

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
        run.spawnError = errno;
        return run;
    }
    Fd outRead(outPipe[0]), outWrite(outPipe[1]);
    if (::pipe2(inPipe, O_CLOEXEC) != 0) {
        run.spawnError = errno;
        return run;
    }
    Fd inRead(inPipe[0]), inWrite(inPipe[1]);
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        run.spawnError = errno;
        return run;
    }
    Fd errRead(errPipe[0]), errWrite(errPipe[1]);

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
    outWrite.reset();
    inRead.reset();
    errWrite.reset();
    if (err != 0) {
        run.spawnError = err;
        return run;
    }
    run.started = true;

    Fd pidFd(openPidFd(pid));
    ::fcntl(outRead.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(inWrite.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(errRead.get(), F_SETFL, O_NONBLOCK);
    qsizetype inputSent = 0;
    if (input.isEmpty())
        inWrite.reset();

    int status = 0;
    bool reaped = false;
    while (!reaped) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        pollfd fds[4];
        nfds_t n = 0;
        int outIdx = -1, errIdx = -1, inIdx = -1, pidIdx = -1;
        if (outRead.get() >= 0) {
            outIdx = static_cast<int>(n);
            fds[n++] = pollfd{outRead.get(), POLLIN, 0};
        }
        if (errRead.get() >= 0) {
            errIdx = static_cast<int>(n);
            fds[n++] = pollfd{errRead.get(), POLLIN, 0};
        }
        if (inWrite.get() >= 0) {
            inIdx = static_cast<int>(n);
            fds[n++] = pollfd{inWrite.get(), POLLOUT, 0};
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
        if (inIdx >= 0 && fds[inIdx].revents) {
            const ssize_t w = writeWithoutSigpipe(inWrite.get(), input.constData() + inputSent, input.size() - inputSent);
            if (w > 0)
                inputSent += w;
            if (w < 0 && errno != EAGAIN && errno != EINTR)
                inWrite.reset();
            else if (inputSent >= input.size())
                inWrite.reset(); // end of input
        }
        if (outIdx >= 0 && fds[outIdx].revents)
            drainPipe(outRead, run.output, outputLimit, false);
        if (errIdx >= 0 && fds[errIdx].revents)
            drainPipe(errRead, run.errors, kErrorOutputLimit, false);
        if (pidIdx < 0 || fds[pidIdx].revents || outIdx < 0) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                reaped = true;
                // What the tool wrote before it ended is in the pipes; a child it
                // left behind holding them is not waited for.
                drainPipe(outRead, run.output, outputLimit, true);
                drainPipe(errRead, run.errors, kErrorOutputLimit, true);
            }
        }
    }

    if (reaped) {
        run.exited = true;
        noteStatus(run, status);
        return run;
    }

    // Still running at the limit: stop it and its group, never wait forever.
    run.timedOut = true;
    drainPipe(errRead, run.errors, kErrorOutputLimit, true);
    outRead.reset();
    errRead.reset();
    inWrite.reset();
    ::kill(-pid, SIGTERM);
    if (!reapWithin(pid, pidFd.get(), 1000, status)) {
        ::kill(-pid, SIGKILL);
        if (!reapWithin(pid, pidFd.get(), 1000, status)) {
            // Not ours to kill (a setuid pkexec): it is left to end by itself.
            Logger::sharedLogger()->error(QStringLiteral("Could not stop %1 (pid %2)").arg(program).arg(pid));
            return run;
        }
    }
    noteStatus(run, status);
    return run;
}

// The status the failure line reports: the exit code, 128 + signal for a tool
// ended by a signal (the shell's convention), -1 when it did not start.
int reportedStatus(const ToolRun& run)
{
    if (!run.started)
        return -1;
    if (run.signal)
        return 128 + run.signal;
    return run.exitCode;
}

// polkit's subject: (sa{sv}) with the kind and its details.
struct PolkitSubject {
    QString kind;
    QVariantMap details;
};

QDBusArgument& operator<<(QDBusArgument& arg, const PolkitSubject& subject)
{
    arg.beginStructure();
    arg << subject.kind << subject.details;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, PolkitSubject& subject)
{
    arg.beginStructure();
    arg >> subject.kind >> subject.details;
    arg.endStructure();
    return arg;
}

// The start time of our own process in clock ticks since boot, field 22 of
// /proc/self/stat, which polkit uses to tell our pid from a reused one.
quint64 processStartTime()
{
    QFile stat(QStringLiteral("/proc/self/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    // The command name (field 2) may hold spaces; count fields after its ')'.
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0)
        return 0;
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    // fields[0] is field 3 (state), so field 22 is fields[19].
    return fields.size() > 19 ? fields[19].toULongLong() : 0;
}

} // namespace

namespace {
struct PolkitAnswer {
    bool asked = false;  // polkit answered
    bool authorized = false;
    bool challenge = false;
    bool dismissed = false; // the user dismissed the password dialog
    bool retained = false;  // a password given now is kept for a while (auth_admin_keep)
    QString error;       // why polkit could not be asked
};

const char kPolkitService[] = "org.freedesktop.PolicyKit1";
const char kPolkitPath[] = "/org/freedesktop/PolicyKit1/Authority";
const char kPolkitInterface[] = "org.freedesktop.PolicyKit1.Authority";

// The system bus; when it is not connected, `error` says why.
QDBusConnection systemBus(QString& error)
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        error = bus.lastError().message();
        if (error.isEmpty())
            error = QStringLiteral("no system bus");
    }
    return bus;
}

// polkit's CheckAuthorization for this process; cancellationId names a
// question with a dialog, for CancelCheckAuthorization.
QDBusMessage checkAuthorizationCall(const QString& actionId, bool allowUserInteraction, const QString& cancellationId)
{
    qDBusRegisterMetaType<PolkitSubject>();
    qDBusRegisterMetaType<QMap<QString, QString>>();
    PolkitSubject subject;
    subject.kind = QStringLiteral("unix-process");
    subject.details.insert(QStringLiteral("pid"), QVariant::fromValue<quint32>(static_cast<quint32>(::getpid())));
    subject.details.insert(QStringLiteral("start-time"), QVariant::fromValue<quint64>(processStartTime()));
    subject.details.insert(QStringLiteral("uid"), QVariant::fromValue<qint32>(static_cast<qint32>(::getuid())));
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(kPolkitService), QString::fromLatin1(kPolkitPath), QString::fromLatin1(kPolkitInterface),
        QStringLiteral("CheckAuthorization"));
    const quint32 flags = allowUserInteraction ? 1 : 0;
    call << QVariant::fromValue(subject) << actionId << QVariant::fromValue(QMap<QString, QString>()) << flags
         << cancellationId;
    return call;
}

// What polkit's reply to CheckAuthorization says.
PolkitAnswer polkitAnswer(const QDBusMessage& reply)
{
    PolkitAnswer answer;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        answer.error = reply.errorMessage().isEmpty() ? QStringLiteral("no answer from polkit") : reply.errorMessage();
        return answer;
    }
    const QDBusArgument result = reply.arguments().constFirst().value<QDBusArgument>();
    // (bba{ss}): is authorized, is challenge, details. Read whole: an unfinished
    // structure keeps its demarshaller.
    QMap<QString, QString> details;
    result.beginStructure();
    result >> answer.authorized >> answer.challenge >> details;
    result.endStructure();
    answer.asked = true;
    // polkit's own details (polkitauthorizationresult.c): what the agent said,
    // and whether a challenge of an *_keep action keeps what it obtains.
    answer.dismissed = !details.value(QStringLiteral("polkit.dismissed")).isEmpty();
    answer.retained = !details.value(QStringLiteral("polkit.retains_authorization_after_challenge")).isEmpty();
    return answer;
}

// The question answered at once, blocking for at most D-Bus's reply time-out.
PolkitAnswer checkPolkitAuthorization(const QString& actionId, bool allowUserInteraction)
{
    PolkitAnswer answer;
    QDBusConnection bus = systemBus(answer.error);
    if (!bus.isConnected())
        return answer;
    return polkitAnswer(bus.call(checkAuthorizationCall(actionId, allowUserInteraction, QString())));
}

// Why an answer to the question with a dialog grants nothing; None when it grants.
RootRunFailure failureAfterAsking(const PolkitAnswer& asked)
{
    if (!asked.asked)
        return RootRunFailure::PolkitUnavailable;
    if (asked.authorized)
        return RootRunFailure::None;
    if (asked.dismissed)
        return RootRunFailure::AuthenticationDismissed;
    // Still a challenge after asking: nobody in this session can answer it.
    if (asked.challenge)
        return RootRunFailure::NoAuthenticationAgent;
    return RootRunFailure::NotAuthorized;
}

// Each line a tool wrote to its standard error, into the log under the tool's name.
void logToolErrors(const QString& command, const QByteArray& errors)
{
    const QString tool = QFileInfo(command).fileName();
    const QList<QByteArray> lines = errors.split('\n');
    for (const QByteArray& line : lines) {
        const QString text = QString::fromUtf8(line).trimmed();
        if (!text.isEmpty())
            Logger::sharedLogger()->info(QStringLiteral("%1: %2").arg(tool, text));
    }
}

// The first line a tool wrote to its standard error, which says why it failed.
QString firstErrorLine(const QByteArray& errors)
{
    const QList<QByteArray> lines = errors.split('\n');
    for (const QByteArray& line : lines) {
        const QString text = QString::fromUtf8(line).trimmed();
        if (!text.isEmpty())
            return text;
    }
    return {};
}

bool isUnderConfiguredPrefix(const QString& path)
{
    return path.startsWith(QStringLiteral(CORVANE_INSTALL_PREFIX "/"));
}
} // namespace

bool askPolkitAuthority(const QString& actionId)
{
    const PolkitAnswer answer = checkPolkitAuthorization(actionId, true);
    return answer.asked && answer.authorized;
}

bool polkitMayAuthorize(const QString& actionId)
{
    const PolkitAnswer answer = checkPolkitAuthorization(actionId, false);
    return answer.asked && (answer.authorized || answer.challenge);
}

QString bundleResourcePath(const QString& fileName)
{
    const QByteArray dir = qgetenv("CORVANE_RESOURCES_DIR");
    if (!dir.isEmpty())
        return QDir(QFile::decodeName(dir)).filePath(fileName);
    const QString installed = QStringLiteral(CORVANE_RESOURCE_DIR "/") + fileName;
    if (QFileInfo::exists(installed))
        return installed;
    const QString appDir = QCoreApplication::applicationDirPath();
    const QString besideProgram = QDir(appDir).filePath(QStringLiteral("../share/corvane-connect/") + fileName);
    if (QFileInfo::exists(besideProgram))
        return QDir::cleanPath(besideProgram);
    return QDir(appDir).filePath(QStringLiteral("Resources/") + fileName);
}

QString privilegedHelperPath(const QString& fileName)
{
    // Only a process that is root already may run helpers from elsewhere (the
    // build tree's, in tests): it gains nothing by it. pkexec runs take the
    // installed, root-owned helper whatever the environment says.
    if (::geteuid() == 0) {
        const QByteArray dir = qgetenv("CORVANE_HELPERS_DIR");
        if (!dir.isEmpty())
            return QDir(QFile::decodeName(dir)).filePath(fileName);
    }
    return QStringLiteral(CORVANE_HELPER_DIR "/") + fileName;
}

CommandExecutor* CommandExecutor::sharedCommandExecutor()
{
    static CommandExecutor* const instance = new CommandExecutor();
    return instance;
}

CommandExecutor::CommandExecutor(CommandExecutorDelegate* delegate) : _delegate(delegate) {}

void CommandExecutor::fail(RootRunFailure failure, const QString& detail)
{
    _lastFailure = failure;
    _failureDetail = detail;
}

void CommandExecutor::doAuthorization()
{
    doAuthorization(QString::fromLatin1(kPolkitAction));
}

void CommandExecutor::doAuthorization(const QString& actionId)
{
    if (isAwaitingAuthentication()) {
        failHeld();
        _authorizationSuccessful = false;
        return;
    }
    bool granted = ::geteuid() == 0;
    if (!granted) {
        if (!QFileInfo(QString::fromLatin1(kPkexec)).isExecutable()) {
            fail(RootRunFailure::PkexecMissing, QString::fromLatin1(kPkexec));
        } else {
            const PolkitAnswer now = checkPolkitAuthorization(actionId, false);
            if (!now.asked) {
                fail(RootRunFailure::PolkitUnavailable, now.error);
            } else if (now.authorized) {
                granted = true;
            } else if (!now.challenge) {
                fail(RootRunFailure::PolkitRefused, actionId);
            } else if (!now.retained) {
                // The site's policy wants a password at every run: what the gate
                // obtained would not reach pkexec, which asks for itself.
                granted = true;
            } else if (!_mayAsk) {
                fail(RootRunFailure::AuthorizationLapsed, actionId);
            } else {
                _mayAsk = false;
                ask(actionId);
                return;
            }
        }
    }
    settle(granted);
}

void CommandExecutor::settle(bool granted)
{
    if (granted) {
        fail(RootRunFailure::None, {});
    } else {
        Logger::sharedLogger()->infoNoConsole(lastFailureDescription());
        holdUntilUserActs();
    }
    _authorizationSuccessful = granted;
    if (_delegate) {
        if (granted)
            _delegate->authorizationSuccess();
        else
            _delegate->authorizationFailure();
    }
}

void CommandExecutor::ask(const QString& actionId)
{
    QString error;
    QDBusConnection bus = systemBus(error);
    if (!bus.isConnected()) {
        fail(RootRunFailure::PolkitUnavailable, error);
        settle(false);
        return;
    }
    // Unique for this process's connection, as polkit requires of a caller's ids.
    _questionId = QStringLiteral("corvane-connect-%1-%2").arg(::getpid()).arg(++_questionsAsked);
    // The dialog waits for the person, for as long as they take: no reply
    // time-out, and nothing waits for the reply.
    const QDBusPendingCall call
        = bus.asyncCall(checkAuthorizationCall(actionId, true, _questionId), std::numeric_limits<int>::max());
    _question = new QDBusPendingCallWatcher(call);
    QObject::connect(_question, &QDBusPendingCallWatcher::finished, _question,
                     [this](QDBusPendingCallWatcher* watcher) { questionAnswered(watcher); });
    fail(RootRunFailure::AwaitingAuthentication, actionId);
    _authorizationSuccessful = false;
    Logger::sharedLogger()->info(QStringLiteral("Waiting for the administrator password."));
    notifyQuestionChanged();
}

void CommandExecutor::questionAnswered(QDBusPendingCallWatcher* watcher)
{
    watcher->deleteLater();
    // A withdrawn question's answer changes nothing.
    if (watcher != _question)
        return;
    _question = nullptr;
    const PolkitAnswer asked = polkitAnswer(watcher->reply());
    const RootRunFailure failure = failureAfterAsking(asked);
    fail(failure, failure == RootRunFailure::PolkitUnavailable ? asked.error : QString());
    settle(failure == RootRunFailure::None);
    notifyQuestionChanged();
    std::vector<Waiting> waiting;
    waiting.swap(_afterAnswer);
    for (Waiting& next : waiting) {
        if (!next.hasContext || next.context)
            next.action();
    }
}

bool CommandExecutor::resumeWhenAnswered(std::function<void()> action, QObject* context)
{
    if (!isAwaitingAuthentication())
        return false;
    _afterAnswer.push_back({std::move(action), QPointer<QObject>(context), context != nullptr});
    return true;
}

void CommandExecutor::withdrawQuestion()
{
    _mayAsk = false;
    if (!_question)
        return;
    _question->deleteLater();
    _question = nullptr;
    _afterAnswer.clear();
    Logger::sharedLogger()->info(QStringLiteral("The administrator password question was withdrawn."));
    QString error;
    QDBusConnection bus = systemBus(error);
    if (bus.isConnected()) {
        QDBusMessage cancel = QDBusMessage::createMethodCall(
            QString::fromLatin1(kPolkitService), QString::fromLatin1(kPolkitPath),
            QString::fromLatin1(kPolkitInterface), QStringLiteral("CancelCheckAuthorization"));
        cancel << _questionId;
        delete _withdrawal;
        _withdrawal = new QDBusPendingCallWatcher(bus.asyncCall(cancel));
        QObject::connect(_withdrawal, &QDBusPendingCallWatcher::finished, _withdrawal,
                         [this](QDBusPendingCallWatcher* watcher) {
                             watcher->deleteLater();
                             if (watcher == _withdrawal)
                                 _withdrawal = nullptr;
                         });
    }
    // As the dialog's own Cancel would have answered.
    fail(RootRunFailure::AuthenticationDismissed, {});
    settle(false);
    notifyQuestionChanged();
}

void CommandExecutor::notifyQuestionChanged()
{
    if (_delegate)
        _delegate->authorizationQuestionChanged();
}

bool CommandExecutor::authorizeRootRun(const QString& command)
{
    if (rootRunsHeld()) {
        failHeld();
        _authorizationSuccessful = false;
        return false;
    }
    const char* action = gateActionFor(command);
    // Any other tool is refused by executeCommand unless the process is root.
    if (::geteuid() != 0 && !action)
        return true;
    doAuthorization(QString::fromLatin1(action ? action : kPolkitAction));
    return _authorizationSuccessful;
}

void CommandExecutor::userActed()
{
    _mayAsk = true;
    _refusal = RootRunFailure::None;
    _refusalDetail.clear();
}

void CommandExecutor::holdUntilUserActs()
{
    _refusal = _lastFailure;
    _refusalDetail = _failureDetail;
}

void CommandExecutor::failHeld()
{
    if (isAwaitingAuthentication())
        fail(RootRunFailure::AwaitingAuthentication, {});
    else
        fail(_refusal, _refusalDetail);
}

RootRunFailure CommandExecutor::pkexecFailure(int exitStatus, const QByteArray& errorOutput)
{
    // pkexec(1): 126 when the user dismissed the authentication dialog, 127
    // when not authorized or when authorization could not be obtained.
    if (exitStatus == 126)
        return RootRunFailure::AuthenticationDismissed;
    if (exitStatus != 127)
        return RootRunFailure::None;
    // polkit's own words, which pkexec passes on: "No authentication agent found."
    if (errorOutput.contains("authentication agent"))
        return RootRunFailure::NoAuthenticationAgent;
    return RootRunFailure::NotAuthorized;
}

void CommandExecutor::reportMissingInstalledFile(const QString& path)
{
    Logger* logger = Logger::sharedLogger();
    if (!logger->isFirstReport(QStringLiteral("missing ") + path)) {
        logger->infoNoConsole(QStringLiteral("Could not start %1: it is missing").arg(path));
        return;
    }
    if (!isUnderConfiguredPrefix(path)) {
        logger->error(QStringLiteral("%1 is missing.").arg(path));
        return;
    }
    logger->error(QStringLiteral(
        "%1 is missing. The program looks for its helpers under the install prefix chosen when the build was "
        "configured (CMAKE_INSTALL_PREFIX=%2), whatever prefix cmake --install was given: install with that "
        "prefix, or configure again with -DCMAKE_INSTALL_PREFIX=<your prefix>, then build and install.")
                      .arg(path, QStringLiteral(CORVANE_INSTALL_PREFIX)));
}

QString CommandExecutor::lastFailureDescription() const
{
    const QString& detail = _failureDetail;
    switch (_lastFailure) {
    case RootRunFailure::None:
        return {};
    case RootRunFailure::HelperMissing:
        if (!isUnderConfiguredPrefix(detail))
            return QStringLiteral("The program's helper %1 is missing.").arg(detail);
        return QStringLiteral(
                   "The program's helper %1 is missing. It is installed with the program, under the install prefix "
                   "chosen when the build was configured (CMAKE_INSTALL_PREFIX, here %2): install the program with "
                   "that prefix, or configure the build again for the prefix you install to.")
            .arg(detail, QStringLiteral(CORVANE_INSTALL_PREFIX));
    case RootRunFailure::NotStarted:
        return QStringLiteral("The program's helper could not be started: %1.").arg(detail);
    case RootRunFailure::PkexecMissing:
        return QStringLiteral(
            "Administrator rights are not available: pkexec (%1, part of polkit) is not installed.").arg(detail);
    case RootRunFailure::PolkitUnavailable:
        return QStringLiteral(
                   "Administrator rights are not available: polkit could not be asked (%1). polkit must be running, "
                   "and the program's polkit policy (com.corvane.connect.policy) must be in "
                   "/usr/share/polkit-1/actions.")
            .arg(detail);
    case RootRunFailure::PolkitRefused:
        return QStringLiteral("Administrator rights were refused: polkit does not allow this user to make this change.");
    case RootRunFailure::AuthenticationDismissed:
        return QStringLiteral("Administrator rights were refused: the password dialog was dismissed.");
    case RootRunFailure::NoAuthenticationAgent:
        return QStringLiteral(
            "Administrator rights are not available: no polkit authentication agent runs in this desktop session to "
            "ask for the password.");
    case RootRunFailure::NotAuthorized:
        return QStringLiteral("Administrator rights were refused: polkit did not accept the authentication.");
    case RootRunFailure::AuthorizationLapsed:
        return QStringLiteral(
            "Administrator rights have lapsed: polkit keeps them only a few minutes after the password is given, "
            "and the program asks again only when you act.");
    case RootRunFailure::HelperFailed:
        return QStringLiteral("The program's helper failed: %1.").arg(detail);
    case RootRunFailure::AwaitingAuthentication:
        return QStringLiteral("Waiting for the administrator password.");
    }
    return {};
}

bool CommandExecutor::executeCommand(const QString& command, const QStringList& args)
{
    return executeCommand(command, args, true);
}

bool CommandExecutor::executeCommand(const QString& command, const QStringList& args, bool sync, const QByteArray& input)
{
    QString program = command;
    QStringList programArgs = args;
    _outputStr = QStringLiteral("");
    fail(RootRunFailure::None, {});
    const bool throughPkexec = ::geteuid() != 0;
    if (throughPkexec) {
        // pkexec runs our own helpers and nothing else: never a general tool
        // or a program some other path names.
        if (!isInstalledRootHelper(command)) {
            Logger::sharedLogger()->error(
                QStringLiteral("executeCommand %1 refused: not one of the program's root helpers").arg(command));
            fail(RootRunFailure::NotStarted, QStringLiteral("%1 is not one of the program's root helpers").arg(command));
            return false;
        }
        // Refused rights are not asked for again by a run of the agent's own,
        // and while the password dialog is open pkexec would open another.
        if (rootRunsHeld()) {
            failHeld();
            Logger::sharedLogger()->infoNoConsole(
                QStringLiteral("executeCommand %1 not run: %2").arg(command, lastFailureDescription()));
            return false;
        }
        // pkexec would only say that it cannot run it.
        if (!QFileInfo::exists(command)) {
            reportMissingInstalledFile(command);
            fail(RootRunFailure::HelperMissing, command);
            return false;
        }
        if (!QFileInfo(QString::fromLatin1(kPkexec)).isExecutable()) {
            fail(RootRunFailure::PkexecMissing, QString::fromLatin1(kPkexec));
            Logger::sharedLogger()->error(lastFailureDescription());
            return false;
        }
        program = QString::fromLatin1(kPkexec);
        programArgs.prepend(command);
    }

    if (!sync) {
        const bool started = QProcess::startDetached(program, programArgs);
        if (!started) {
            fail(RootRunFailure::NotStarted, command);
            Logger::sharedLogger()->infoNoConsole(
                QStringLiteral("executeCommand %1(%2) returned %3").arg(command).arg(args.size()).arg(-1));
        }
        return started;
    }

    const ToolRun run = runTool(program, programArgs, input, outputLimitBytes);
    const qsizetype zero = run.output.indexOf('\0');
    _outputStr = QString::fromUtf8(zero < 0 ? run.output : run.output.left(zero));
    logToolErrors(command, run.errors);
    if (run.exited && run.exitCode == 0)
        return true;

    const RootRunFailure pkexecSaid
        = throughPkexec && run.exited && !run.signal ? pkexecFailure(run.exitCode, run.errors) : RootRunFailure::None;
    if (!run.started && !QFileInfo::exists(command)) {
        reportMissingInstalledFile(command);
        fail(RootRunFailure::HelperMissing, command);
    } else if (!run.started) {
        fail(RootRunFailure::NotStarted, QStringLiteral("%1: %2").arg(command, QString::fromLocal8Bit(::strerror(run.spawnError))));
    } else if (pkexecSaid != RootRunFailure::None) {
        fail(pkexecSaid, QString());
        // pkexec's own dialog (a site policy that asks at every run) was
        // dismissed, or nobody could answer it: as refused as the gate's.
        holdUntilUserActs();
    } else if (run.timedOut) {
        fail(RootRunFailure::HelperFailed,
             QStringLiteral("%1 still ran after %2 seconds").arg(QFileInfo(command).fileName()).arg(readLimitSeconds));
        Logger::sharedLogger()->infoNoConsole(
            QStringLiteral("executeCommand %1 still ran after %2 seconds and was stopped").arg(command).arg(readLimitSeconds));
    } else {
        const QString said = firstErrorLine(run.errors);
        fail(RootRunFailure::HelperFailed, QStringLiteral("%1 ended with status %2%3")
                                               .arg(QFileInfo(command).fileName())
                                               .arg(reportedStatus(run))
                                               .arg(said.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(said)));
    }
    Logger::sharedLogger()->infoNoConsole(
        QStringLiteral("executeCommand %1(%2) returned %3").arg(command).arg(args.size()).arg(reportedStatus(run)));
    return false;
}

QString CommandExecutor::executeCommandAsCurrentUser(const QString& command, const QStringList& args)
{
    const ToolRun run = runTool(command, args, {}, kCurrentUserOutputLimit);
    logToolErrors(command, run.errors);
    if (!run.started) {
        if (!QFileInfo::exists(command)) {
            reportMissingInstalledFile(command);
        } else if (Logger::sharedLogger()->isFirstReport(QStringLiteral("not started ") + command)) {
            Logger::sharedLogger()->error(
                QStringLiteral("Could not start %1: %2").arg(command, QString::fromLocal8Bit(::strerror(run.spawnError))));
        } else {
            Logger::sharedLogger()->infoNoConsole(QStringLiteral("Could not start %1").arg(command));
        }
        return {};
    }
    if (run.timedOut) {
        Logger::sharedLogger()->infoNoConsole(
            QStringLiteral("%1 still ran after %2 seconds and was stopped").arg(command).arg(readLimitSeconds));
        return {};
    }
    return QString::fromUtf8(run.output);
}
