#include "ScreenSharingControl.h"

#include "CommandExecutor.h"
#include "Logger.h"
#include "OptionsSerializer.h"
#include "SystemRoot.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <plist/plist.h>

#include <memory>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The managed VNC password, one file per user, each root's alone (mode 0600)
// in a folder everyone may search: root's is the machine-wide file, every
// other user's carries the uid. The user can see that theirs exists, never
// read it, and nobody else's is ever theirs.
const char kPasswordFile[] = "/Library/Preferences/com.apple.VNCSettings.txt";
const char kUserPasswordFile[] = "/Library/Preferences/com.apple.VNCSettings.%1.txt";
const char kPreferencesFile[] = "/Library/Preferences/com.apple.RemoteManagement.plist";
const char kLegacyKey[] = "VNCLegacyConnectionsEnabled";
const char kReqPermKey[] = "ScreenSharingReqPermEnabled";
// A VNC password is at most 8 bytes (RFB 3.8, VNC authentication).
constexpr int kPasswordLength = 8;
// What the script's status says after "disabled: ": one line, and no more
// than a sentence of it reaches the window.
const char kReasonPrefix[] = "disabled: ";
constexpr qsizetype kReasonMaxLength = 300;

// The reason of the last status run (main thread only).
QString& lastNotRunningReason()
{
    static QString reason;
    return reason;
}

struct PlistDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

enum class ReadResult { Ok, Missing, Unusable };

// The preference file as a dictionary. Only a file that is not there is
// Missing: one that cannot be read, or reached (a folder above it this user
// may not search), or is not a dictionary is Unusable, and must not be
// overwritten.
ReadResult readPreferences(PlistPtr& dict)
{
    QFile file(systemPath(QString::fromLatin1(kPreferencesFile)));
    struct stat st;
    if (::stat(QFile::encodeName(file.fileName()).constData(), &st) != 0)
        return errno == ENOENT ? ReadResult::Missing : ReadResult::Unusable;
    if (!file.open(QIODevice::ReadOnly))
        return ReadResult::Unusable;
    const QByteArray data = OptionsSerializer::readPropertyListFile(file);
    if (data.isEmpty())
        return ReadResult::Unusable;
    plist_t node = static_cast<plist_t>(OptionsSerializer::parsePropertyList(data));
    PlistPtr owned(node);
    if (!node || plist_get_node_type(node) != PLIST_DICT)
        return ReadResult::Unusable;
    dict = std::move(owned);
    return ReadResult::Ok;
}

// After a gate that did not let the run happen: on the console once per
// refusal, not at every retry of the agent's own.
void reportRefusedGate()
{
    CommandExecutor* executor = CommandExecutor::sharedCommandExecutor();
    if (executor->authorizationSuccessful())
        return;
    const QString line = QStringLiteral("Authorization was not successful.");
    if (executor->lastGateMetAHold())
        Logger::sharedLogger()->infoNoConsole(line);
    else
        Logger::sharedLogger()->info(line);
}

QString preferencesHelperPath()
{
    return privilegedHelperPath(QStringLiteral("install_screen_sharing_prefs.pl"));
}

} // namespace

int ScreenSharingControl::defaultPort()
{
    return 5900;
}

QString ScreenSharingControl::scriptPath()
{
    return privilegedHelperPath(QStringLiteral("mac_screen_sharing_control.pl"));
}

bool ScreenSharingControl::isRunning()
{
    const QString output = CommandExecutor::sharedCommandExecutor()->executeCommandAsCurrentUser(
        scriptPath(), {QStringLiteral("status")});
    const QString said = output.trimmed();
    const bool running = said == QLatin1String("enabled");
    Logger::sharedLogger()->info(running ? QStringLiteral("Screen Sharing or Remote Management is running.")
                                         : QStringLiteral("Both Screen Sharing and Remote Management are not running."));
    QString& reason = lastNotRunningReason();
    reason.clear();
    if (!running && said.startsWith(QLatin1String(kReasonPrefix)) && !said.contains(QLatin1Char('\n'))) {
        reason = said.mid(qsizetype(sizeof kReasonPrefix) - 1).trimmed().left(kReasonMaxLength);
        if (!reason.isEmpty())
            Logger::sharedLogger()->info(reason + QLatin1Char('.'));
    }
    return running;
}

QString ScreenSharingControl::notRunningReason()
{
    return lastNotRunningReason();
}

bool ScreenSharingControl::isManagedServerRunning()
{
    const QString output = CommandExecutor::sharedCommandExecutor()->executeCommandAsCurrentUser(
        scriptPath(), {QStringLiteral("managed")});
    return output.trimmed() == QLatin1String("yes");
}

void ScreenSharingControl::start(QObject* context, Done done)
{
    Logger::sharedLogger()->info(QStringLiteral("Starting screen sharing..."));
    auto startRun = [context, done](bool) {
        execScreenSharingCmd({QStringLiteral("start")}, {}, context, [done](bool started) {
            Logger::sharedLogger()->info(QStringLiteral("done."));
            done(started);
        }, QStringLiteral("Starting Screen Sharing"));
    };
    if (isScreenSharingPasswordAccessEnabled())
        startRun(true);
    else
        enableScreenSharingPasswordAccess(context, startRun);
}

bool ScreenSharingControl::start()
{
    return waitForRootOutcome([](RootRunDone done) { start(nullptr, std::move(done)); });
}

void ScreenSharingControl::stop(QObject* context, Done done)
{
    execScreenSharingCmd({QStringLiteral("stop")}, {}, context, std::move(done), QStringLiteral("Stopping Screen Sharing"));
}

bool ScreenSharingControl::stop()
{
    return waitForRootOutcome([](RootRunDone done) { stop(nullptr, std::move(done)); });
}

void ScreenSharingControl::restart(QObject* context, Done done)
{
    stop(context, [context, done](bool) {
        // A refusal at the stop's gate ends the restart there: the start's
        // gate would only meet it again.
        if (CommandExecutor::sharedCommandExecutor()->isHeldUntilUserActs()) {
            done(false);
            return;
        }
        start(context, done);
    });
}

bool ScreenSharingControl::restart()
{
    return waitForRootOutcome([](RootRunDone done) { restart(nullptr, std::move(done)); });
}

void ScreenSharingControl::getPassword(QObject* context, std::function<void(const QString&)> done)
{
    Logger::sharedLogger()->info(QStringLiteral("Getting screen sharing password"));
    execScreenSharingCmd({QStringLiteral("getpwd")}, {}, context, [done](bool read) {
        done(read ? CommandExecutor::sharedCommandExecutor()->outputStr() : QString());
    }, QStringLiteral("Reading the Screen Sharing password"));
}

QString ScreenSharingControl::getPassword()
{
    QString password;
    waitForRootWork([&](std::function<void()> finished) {
        getPassword(nullptr, [&password, finished](const QString& read) {
            password = read;
            finished();
        });
    });
    return password;
}

void ScreenSharingControl::setPassword(const QString& password, QObject* context, Done done)
{
    Logger::sharedLogger()->info(QStringLiteral("Setting screen sharing password"));
    // The password goes on the script's standard input: an argument list is
    // readable by every user of the machine.
    execScreenSharingCmd({QStringLiteral("setpwd")}, password.left(kPasswordLength).toUtf8() + '\n', context,
                         std::move(done), QStringLiteral("Setting the Screen Sharing password"));
}

bool ScreenSharingControl::setPassword(const QString& password)
{
    return waitForRootOutcome([&password](RootRunDone done) { setPassword(password, nullptr, std::move(done)); });
}

bool ScreenSharingControl::isPasswordSet()
{
    // The user the helper keeps the password for: ours, or, when root runs
    // it directly (its test mode), the desktop user it is told of.
    uint uid = ::getuid();
    if (uid == 0) {
        bool named = false;
        const uint desktopUid = qEnvironmentVariable("CORVANE_DESKTOP_UID").toUInt(&named);
        uid = named ? desktopUid : 0;
    }
    const QString file = uid == 0 ? QString::fromLatin1(kPasswordFile) : QString::fromLatin1(kUserPasswordFile).arg(uid);
    return QFileInfo::exists(systemPath(file));
}

bool ScreenSharingControl::isScreenSharingPasswordAccessEnabled()
{
    PlistPtr dict;
    if (readPreferences(dict) != ReadResult::Ok)
        return false;
    plist_t value = plist_dict_get_item(dict.get(), kLegacyKey);
    if (!value || plist_get_node_type(value) != PLIST_BOOLEAN)
        return false;
    uint8_t enabled = 0;
    plist_get_bool_val(value, &enabled);
    return enabled != 0;
}

void ScreenSharingControl::enableScreenSharingPasswordAccess(QObject* context, Done done)
{
    const QString target = systemPath(QString::fromLatin1(kPreferencesFile));
    PlistPtr dict;
    switch (readPreferences(dict)) {
    case ReadResult::Ok:
        break;
    case ReadResult::Missing:
        dict.reset(plist_new_dict());
        plist_dict_set_item(dict.get(), kReqPermKey, plist_new_bool(0));
        break;
    case ReadResult::Unusable:
        // Rewriting it from scratch would lose whatever else it holds.
        Logger::sharedLogger()->error(QStringLiteral("Cannot read %1; left unchanged.").arg(target));
        QTimer::singleShot(0, context ? context : QCoreApplication::instance(), [done] { done(false); });
        return;
    }
    plist_dict_set_item(dict.get(), kLegacyKey, plist_new_bool(1));

    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(dict.get(), &xml, &length);
    const QByteArray bytes(xml, static_cast<qsizetype>(length));
    plist_to_xml_free(xml);

    // The root helper takes the new file on its standard input and installs it
    // whole: no file of ours is handed to root by name.
    CommandExecutor::sharedCommandExecutor()->runAsRoot(
        preferencesHelperPath(), {}, bytes, context,
        [done](bool copied) {
            if (!CommandExecutor::sharedCommandExecutor()->authorizationSuccessful()) {
                reportRefusedGate();
                done(false);
                return;
            }
            Logger::sharedLogger()->info(
                QStringLiteral("Enabled screen sharing password access.  cmdSuccess=%1").arg(copied ? 1 : 0));
            done(copied);
        },
        QStringLiteral("Turning on Screen Sharing's password access"));
}

bool ScreenSharingControl::enableScreenSharingPasswordAccess()
{
    return waitForRootOutcome([](RootRunDone done) { enableScreenSharingPasswordAccess(nullptr, std::move(done)); });
}

void ScreenSharingControl::execScreenSharingCmd(const QStringList& words, const QByteArray& input, QObject* context,
                                                Done done, const QString& activity)
{
    CommandExecutor::sharedCommandExecutor()->runAsRoot(scriptPath(), words, input, context,
                                                        [done](bool succeeded) {
                                                            reportRefusedGate();
                                                            done(succeeded);
                                                        },
                                                        activity);
}

bool ScreenSharingControl::execScreenSharingCmd(const QStringList& words, const QByteArray& input)
{
    return waitForRootOutcome([&](RootRunDone done) { execScreenSharingCmd(words, input, nullptr, std::move(done)); });
}
