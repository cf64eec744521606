#include "CommandExecutor.h"

#include "InstallPaths.h"
#include "Logger.h"
#include "ToolRun.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QTimer>
#include <QVariantMap>

#include <chrono>
#include <limits>

#include <cstring>
#include <unistd.h>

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

// The status the failure line reports: the exit code, 128 + signal for a tool
// ended by a signal (the shell's convention), -1 when it did not start.
int reportedStatus(const ToolRunResult& run)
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

// "30 seconds", "1 second", "0.5 seconds".
QString secondsText(std::chrono::milliseconds time)
{
    const double seconds = static_cast<double>(time.count()) / 1000.0;
    return QStringLiteral("%1 %2").arg(seconds).arg(seconds == 1.0 ? QStringLiteral("second") : QStringLiteral("seconds"));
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

void waitForRootWork(const std::function<void(std::function<void()> finished)>& start)
{
    // A tool without an application object of its own gets one for its life:
    // the work is watched from the event loop.
    if (!QCoreApplication::instance()) {
        static int argc = 1;
        static char name[] = "corvane-connect";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
    }
    bool ended = false;
    QEventLoop loop;
    start([&] {
        ended = true;
        loop.quit();
    });
    if (!ended)
        loop.exec();
}

bool waitForRootOutcome(const std::function<void(RootRunDone done)>& start)
{
    bool succeeded = false;
    waitForRootWork([&](std::function<void()> finished) {
        start([&succeeded, finished](bool ok) {
            succeeded = ok;
            finished();
        });
    });
    return succeeded;
}

struct CommandExecutor::Work {
    QString command;    // empty: the gate alone
    QStringList args;
    QByteArray input;
    QString gateAction; // empty: no gate
    QString activity;
    QPointer<QObject> context;
    bool hasContext = false;
    RootRunDone done;

    bool contextGone() const { return hasContext && !context; }
};

CommandExecutorTimings& CommandExecutor::timings()
{
    static CommandExecutorTimings timings;
    return timings;
}

CommandExecutor* CommandExecutor::sharedCommandExecutor()
{
    static CommandExecutor* const instance = new CommandExecutor();
    return instance;
}

CommandExecutor::CommandExecutor(CommandExecutorDelegate* delegate)
    : _delegate(delegate)
    , _loop(std::make_unique<QObject>())
{
}

CommandExecutor::~CommandExecutor() = default;

void CommandExecutor::fail(RootRunFailure failure, const QString& detail)
{
    _lastFailure = failure;
    _failureDetail = detail;
}

void CommandExecutor::runAsRoot(const QString& command, const QStringList& args, const QByteArray& input,
                                QObject* context, RootRunDone done, const QString& activity)
{
    auto work = std::make_unique<Work>();
    work->command = command;
    work->args = args;
    work->input = input;
    const char* action = gateActionFor(command);
    // Any other tool is refused by the run unless the process is root.
    work->gateAction = QString::fromLatin1(action ? action : kPolkitAction);
    work->activity = activity;
    work->context = context;
    work->hasContext = context != nullptr;
    work->done = std::move(done);
    enqueue(std::move(work));
}

void CommandExecutor::enqueue(std::unique_ptr<Work> work)
{
    // On the way out nothing new starts, and nobody is left to hear of it.
    if (_abandoned)
        return;
    _queue.push_back(std::move(work));
    // Begun from the event loop: a caller never hears of its work inside its own call.
    if (!_current && !_delivering)
        QTimer::singleShot(0, _loop.get(), [this] { beginNext(); });
    notifyRootWorkChanged();
}

void CommandExecutor::beginNext()
{
    while (!_current && !_delivering && !_queue.empty()) {
        std::unique_ptr<Work> next = std::move(_queue.front());
        _queue.pop_front();
        // Work whose caller is gone (a cancelled attempt) is not begun.
        if (next->contextGone())
            continue;
        _current = std::move(next);
        notifyRootWorkChanged();
        if (_current->gateAction.isEmpty())
            run();
        else
            gate();
    }
}

void CommandExecutor::doAuthorization()
{
    waitForRootWork([this](std::function<void()> finished) {
        auto work = std::make_unique<Work>();
        work->gateAction = QString::fromLatin1(kPolkitAction);
        work->done = [finished](bool) { finished(); };
        enqueue(std::move(work));
    });
}

void CommandExecutor::gate()
{
    _gateMetHold = false;
    _pkexecAsks = false;
    if (isHeldUntilUserActs()) {
        // Refused rights are not asked for again by a run of the agent's own.
        failHeld();
        _gateMetHold = true;
        _authorizationSuccessful = false;
        finish(false);
        return;
    }
    if (::geteuid() == 0) {
        settle(true);
        return;
    }
    // Any other tool than the helpers is refused by the run.
    if (!_current->command.isEmpty() && !gateActionFor(_current->command)) {
        run();
        return;
    }
    if (!QFileInfo(QString::fromLatin1(kPkexec)).isExecutable()) {
        fail(RootRunFailure::PkexecMissing, QString::fromLatin1(kPkexec));
        settle(false);
        return;
    }
    const std::optional<QDBusConnection> bus = polkitBus();
    if (!bus)
        return;
    const QString actionId = _current->gateAction;
    _check = new QDBusPendingCallWatcher(bus->asyncCall(checkAuthorizationCall(actionId, false, QString())),
                                         _loop.get());
    QObject::connect(_check, &QDBusPendingCallWatcher::finished, _loop.get(),
                     [this, actionId](QDBusPendingCallWatcher* watcher) { gateAnswered(watcher, actionId); });
}

void CommandExecutor::gateAnswered(QDBusPendingCallWatcher* watcher, const QString& actionId)
{
    watcher->deleteLater();
    if (watcher != _check)
        return;
    _check = nullptr;
    const PolkitAnswer now = polkitAnswer(watcher->reply());
    if (!now.asked) {
        fail(RootRunFailure::PolkitUnavailable, now.error);
        settle(false);
    } else if (now.authorized) {
        settle(true);
    } else if (!now.challenge) {
        fail(RootRunFailure::PolkitRefused, actionId);
        settle(false);
    } else if (!now.retained) {
        // The site's policy wants a password at every run: what the gate
        // obtained would not reach pkexec, which asks for itself, and the run
        // waits for the person.
        _pkexecAsks = true;
        settle(true);
    } else if (!_mayAsk) {
        fail(RootRunFailure::AuthorizationLapsed, actionId);
        settle(false);
    } else {
        _mayAsk = false;
        ask(actionId);
    }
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
    if (!_current)
        return;
    if (granted)
        run();
    else
        finish(false);
}

std::optional<QDBusConnection> CommandExecutor::polkitBus()
{
    QString error;
    QDBusConnection bus = systemBus(error);
    if (bus.isConnected())
        return bus;
    fail(RootRunFailure::PolkitUnavailable, error);
    settle(false);
    return std::nullopt;
}

void CommandExecutor::ask(const QString& actionId)
{
    const std::optional<QDBusConnection> bus = polkitBus();
    if (!bus)
        return;
    // Unique for this process's connection, as polkit requires of a caller's ids.
    _questionId = QStringLiteral("corvane-connect-%1-%2").arg(::getpid()).arg(++_questionsAsked);
    // The dialog waits for the person, for as long as they take: no reply
    // time-out, and nothing waits for the reply.
    const QDBusPendingCall call
        = bus->asyncCall(checkAuthorizationCall(actionId, true, _questionId), std::numeric_limits<int>::max());
    _question = new QDBusPendingCallWatcher(call, _loop.get());
    QObject::connect(_question, &QDBusPendingCallWatcher::finished, _loop.get(),
                     [this](QDBusPendingCallWatcher* watcher) { questionAnswered(watcher); });
    fail(RootRunFailure::AwaitingAuthentication, actionId);
    _authorizationSuccessful = false;
    Logger::sharedLogger()->info(QStringLiteral("Waiting for the administrator password."));
    notifyRootWorkChanged();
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
    notifyRootWorkChanged();
    settle(failure == RootRunFailure::None);
}

bool CommandExecutor::isAwaitingAuthentication() const
{
    if (_question)
        return true;
    // pkexec's own dialog: pkexec still runs as itself, before it becomes the helper.
    return _run && _pkexecAsks && !_pkexecWithdrawn && _run->runsAs("pkexec");
}

QString CommandExecutor::activity() const
{
    return _current ? _current->activity : QString();
}

void CommandExecutor::withdrawQuestion()
{
    _mayAsk = false;
    if (_run && isAwaitingAuthentication()) {
        // pkexec's own dialog goes with pkexec, which has not become the helper yet.
        _pkexecWithdrawn = true;
        _run->terminate();
        Logger::sharedLogger()->info(QStringLiteral("The administrator password question was withdrawn."));
        notifyRootWorkChanged();
        return;
    }
    if (!_question)
        return;
    _question->deleteLater();
    _question = nullptr;
    Logger::sharedLogger()->info(QStringLiteral("The administrator password question was withdrawn."));
    QString error;
    QDBusConnection bus = systemBus(error);
    if (bus.isConnected()) {
        QDBusMessage cancel = QDBusMessage::createMethodCall(
            QString::fromLatin1(kPolkitService), QString::fromLatin1(kPolkitPath),
            QString::fromLatin1(kPolkitInterface), QStringLiteral("CancelCheckAuthorization"));
        cancel << _questionId;
        delete _withdrawal;
        _withdrawal = new QDBusPendingCallWatcher(bus.asyncCall(cancel), _loop.get());
        QObject::connect(_withdrawal, &QDBusPendingCallWatcher::finished, _loop.get(),
                         [this](QDBusPendingCallWatcher* watcher) {
                             watcher->deleteLater();
                             if (watcher == _withdrawal)
                                 _withdrawal = nullptr;
                         });
    }
    // As the dialog's own Cancel would have answered.
    fail(RootRunFailure::AuthenticationDismissed, {});
    notifyRootWorkChanged();
    settle(false);
}

void CommandExecutor::abandonRootWork()
{
    withdrawQuestion();
    _abandoned = true;
    _queue.clear();
    if (_check) {
        _check->deleteLater();
        _check = nullptr;
    }
    // A run past pkexec's dialog ends by itself; nobody hears of it.
    if (_current)
        _current->done = nullptr;
}

void CommandExecutor::notifyRootWorkChanged()
{
    if (_delegate)
        _delegate->rootWorkChanged();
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


void CommandExecutor::run()
{
    Work& work = *_current;
    if (work.command.isEmpty()) {
        finish(true);
        return;
    }
    const QString& command = work.command;
    QString program = command;
    QStringList programArgs = work.args;
    _outputStr = QStringLiteral("");
    fail(RootRunFailure::None, {});
    if (::geteuid() != 0) {
        // pkexec runs our own helpers and nothing else: never a general tool
        // or a program some other path names.
        if (!isInstalledRootHelper(command)) {
            Logger::sharedLogger()->error(
                QStringLiteral("executeCommand %1 refused: not one of the program's root helpers").arg(command));
            fail(RootRunFailure::NotStarted, QStringLiteral("%1 is not one of the program's root helpers").arg(command));
            finish(false);
            return;
        }
        // Refused rights are not asked for again by a run of the agent's own,
        // and while the password dialog is open pkexec would open another.
        if (rootRunsHeld()) {
            failHeld();
            Logger::sharedLogger()->infoNoConsole(
                QStringLiteral("executeCommand %1 not run: %2").arg(command, lastFailureDescription()));
            finish(false);
            return;
        }
        // pkexec would only say that it cannot run it.
        if (!QFileInfo::exists(command)) {
            reportMissingInstalledFile(command);
            fail(RootRunFailure::HelperMissing, command);
            finish(false);
            return;
        }
        if (!QFileInfo(QString::fromLatin1(kPkexec)).isExecutable()) {
            fail(RootRunFailure::PkexecMissing, QString::fromLatin1(kPkexec));
            Logger::sharedLogger()->error(lastFailureDescription());
            finish(false);
            return;
        }
        program = QString::fromLatin1(kPkexec);
        programArgs.prepend(command);
    }
    _runLimit = _pkexecAsks ? timings().passwordRun : timings().rootRun;
    _run = new ToolRun(program, programArgs, work.input, outputLimitBytes, _runLimit);
    _run->setParent(_loop.get());
    QObject::connect(_run, &ToolRun::finished, _loop.get(), [this] { runEnded(); });
    if (_pkexecAsks) {
        // The window tells pkexec's dialog from the helper's run: look when
        // pkexec shows up as itself, and when it has become the helper.
        auto* phase = new QTimer(_run);
        phase->setInterval(200);
        QObject::connect(phase, &QTimer::timeout, _loop.get(), [this, asking = false]() mutable {
            const bool now = isAwaitingAuthentication();
            if (now != asking) {
                asking = now;
                notifyRootWorkChanged();
            }
        });
        phase->start();
    }
    _run->start();
    notifyRootWorkChanged();
}

void CommandExecutor::runEnded()
{
    const ToolRunResult run = _run->result();
    _run->deleteLater();
    _run = nullptr;
    const QString command = _current->command;
    const bool throughPkexec = ::geteuid() != 0;
    const QString tool = QFileInfo(command).fileName();
    const qsizetype zero = run.output.indexOf('\0');
    _outputStr = QString::fromUtf8(zero < 0 ? run.output : run.output.left(zero));
    logToolErrors(command, run.errors);
    if (run.exited && run.exitCode == 0) {
        finish(true);
        return;
    }

    const RootRunFailure pkexecSaid
        = throughPkexec && run.exited && !run.signal ? pkexecFailure(run.exitCode, run.errors) : RootRunFailure::None;
    if (!run.started && !QFileInfo::exists(command)) {
        reportMissingInstalledFile(command);
        fail(RootRunFailure::HelperMissing, command);
    } else if (!run.started) {
        fail(RootRunFailure::NotStarted, QStringLiteral("%1: %2").arg(command, QString::fromLocal8Bit(::strerror(run.spawnError))));
    } else if (_pkexecWithdrawn && !run.exited) {
        // pkexec ended with its dialog (Cancel): as a dismissed dialog.
        fail(RootRunFailure::AuthenticationDismissed, QString());
        holdUntilUserActs();
    } else if (pkexecSaid != RootRunFailure::None) {
        fail(pkexecSaid, QString());
        // pkexec's own dialog (a site policy that asks at every run) was
        // dismissed, or nobody could answer it: as refused as the gate's.
        holdUntilUserActs();
    } else if (run.timedOut) {
        const QString limit = secondsText(_runLimit);
        fail(RootRunFailure::HelperFailed,
             QStringLiteral("%1 did not finish within %2 and was stopped").arg(tool, limit));
        Logger::sharedLogger()->infoNoConsole(
            QStringLiteral("executeCommand %1 still ran after %2 and was stopped").arg(command, limit));
    } else {
        const QString said = firstErrorLine(run.errors);
        fail(RootRunFailure::HelperFailed, QStringLiteral("%1 ended with status %2%3")
                                               .arg(tool)
                                               .arg(reportedStatus(run))
                                               .arg(said.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(said)));
    }
    Logger::sharedLogger()->infoNoConsole(QStringLiteral("executeCommand %1(%2) returned %3")
                                              .arg(command)
                                              .arg(_current->args.size())
                                              .arg(reportedStatus(run)));
    finish(false);
}

void CommandExecutor::finish(bool succeeded)
{
    std::shared_ptr<Work> work(std::move(_current));
    _pkexecAsks = false;
    _pkexecWithdrawn = false;
    // The caller hears of it from the event loop, with the outcome as it is
    // now (lastFailure(), outputStr()); the next work begins after that.
    _delivering = true;
    struct Outcome {
        RootRunFailure failure;
        QString detail;
        QString output;
        bool authorized;
        bool metHold;
    };
    const Outcome outcome{_lastFailure, _failureDetail, _outputStr, _authorizationSuccessful, _gateMetHold};
    QTimer::singleShot(0, _loop.get(), [this, work, succeeded, outcome] {
        _delivering = false;
        if (work->done && !work->contextGone() && !_abandoned) {
            _lastFailure = outcome.failure;
            _failureDetail = outcome.detail;
            _outputStr = outcome.output;
            _authorizationSuccessful = outcome.authorized;
            _gateMetHold = outcome.metHold;
            work->done(succeeded);
        }
        beginNext();
        notifyRootWorkChanged();
    });
}

bool CommandExecutor::executeCommand(const QString& command, const QStringList& args)
{
    return executeCommand(command, args, true);
}

bool CommandExecutor::executeCommand(const QString& command, const QStringList& args, bool sync, const QByteArray& input)
{
    if (!sync) {
        _outputStr = QStringLiteral("");
        fail(RootRunFailure::None, {});
        QString program = command;
        QStringList programArgs = args;
        if (::geteuid() != 0) {
            if (!isInstalledRootHelper(command) || rootRunsHeld()) {
                fail(RootRunFailure::NotStarted, command);
                return false;
            }
            program = QString::fromLatin1(kPkexec);
            programArgs.prepend(command);
        }
        const bool started = QProcess::startDetached(program, programArgs);
        if (!started) {
            fail(RootRunFailure::NotStarted, command);
            Logger::sharedLogger()->infoNoConsole(
                QStringLiteral("executeCommand %1(%2) returned %3").arg(command).arg(args.size()).arg(-1));
        }
        return started;
    }
    return waitForRootOutcome([&](RootRunDone done) {
        auto work = std::make_unique<Work>();
        work->command = command;
        work->args = args;
        work->input = input;
        work->done = std::move(done);
        enqueue(std::move(work));
    });
}

QString CommandExecutor::executeCommandAsCurrentUser(const QString& command, const QStringList& args)
{
    const ToolRunResult run
        = runToolToEnd(command, args, {}, kCurrentUserOutputLimit, std::chrono::seconds(readLimitSeconds));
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
