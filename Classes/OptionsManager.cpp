/*
 * Keeps the application's options in memory, loads them from an OptionsSerializer store and saves
 * them back, and drives what they switch on: the login item, the root-installed launch agent and
 * the managed VNC server's password. A single shared instance is built on first use, and its
 * constructor resets every field, loads the store and removes older login items, in that order.
 * Work that needs root goes through CommandExecutor with _rootWork as its context. Callbacks are
 * wrapped by thenUnlessGone so they are dropped once the caller's context is destroyed, and
 * blocking overloads wrap the same calls in waitForRootWork or waitForRootOutcome. Passwords are
 * stored as blobs encrypted with a pass phrase taken from the environment, or with a built-in
 * default when it is unset.
 */
#include "OptionsManager.h"

#include "AppMetadataManager.h"
#include "CommandExecutor.h"
#include "EnvironmentSecrets.h"
#include "LaunchAgent.h"
#include "Logger.h"
#include "LoginItemsRegistry.h"
#include "NetUtilities.h"
#include "OptionsSerializer.h"
#include "PasswordBlob.h"
#include "ScreenSharingControl.h"
#include "SystemRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QStringDecoder>

#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Used when CORVANE_PASSWORD_PASSPHRASE is unset or empty; a blob saved under one phrase cannot be
// read under the other, which loadOptions reports as an unreadable password.
const QString kDefaultPassphrase = QStringLiteral("corvanesalt");

// Keys in the store. Renaming one orphans values already saved under the old name, and a missing
// kShouldRememberPassword makes loadOptions treat the start as a first run.
const QString kShouldRememberPassword = QStringLiteral("shouldRememberPassword");
const QString kHasAskedForAnalytics = QStringLiteral("hasAskedForAnalyticsPermissions");
const QString kShouldTrackAnalytics = QStringLiteral("shouldTrackAnalytics");
const QString kService = QStringLiteral("serviceKey");
const QString kAgent = QStringLiteral("agentKey");
const QString kUpdate = QStringLiteral("updateKey");
const QString kAlwaysAllowAutoVNCStart = QStringLiteral("alwaysAllowAutoVNCStartKey");
const QString kAutoManageVNCPassword = QStringLiteral("autoManageVNCPasswordKey");
const QString kDisplayedNotice = QStringLiteral("displayedJingle0.6.19Notice");
const QString kUsername = QStringLiteral("usernameKey");
const QString kHostname = QStringLiteral("hostnameKey");
const QString kHostID = QStringLiteral("hostIDKey");
const QString kApplicationBundlePath = QStringLiteral("applicationBundlePathKey");
const QString kGoogleConnectionMethod = QStringLiteral("googleConnectionMethod");
const QString kLastSavedAppKitNumber = QStringLiteral("lastSavedAppKitNumber");
const QString kPassword = QStringLiteral("passwordKey");
const QString kPrevSetVNCPwd = QStringLiteral("prevSetVNCPwdKey");

// Interpreter for the cleanup script that cleanAllSettings runs as the current user.
const QString kPerl = QStringLiteral("/usr/bin/perl");

// `then`, called only while `context` lives (always without one).
template <typename... Args>
std::function<void(Args...)> thenUnlessGone(QObject* context, std::function<void(Args...)> then)
{
    // With a null context the callback is returned unchanged, so it always runs.
    if (!context)
        return then;
    // The QPointer turns null when the context is destroyed, and the call is then skipped for
    // good, not deferred.
    return [guard = QPointer<QObject>(context), then = std::move(then)](Args... args) {
        if (guard)
            then(std::forward<Args>(args)...);
    };
}

bool isTiger()
{
    // floor drops the fraction, so 824.9 still counts (824 <= 824) while 825.0 does not.
    return std::floor(OptionsManager::appKitVersionNumber) <= 824;
}

void info(const QString& line)
{
    Logger::sharedLogger()->info(line);
}

QString textValue(const QVariant& value)
{
    // A non-string or missing value gives a null QString; a number is never turned into text.
    return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

bool isNumber(const QVariant& value)
{
    // Only 64-bit integers and doubles count; a value stored as any other type, Int included, is
    // treated as absent.
    return value.typeId() == QMetaType::LongLong || value.typeId() == QMetaType::Double;
}

// /etc/machine-info is a shell-style KEY=VALUE file (machine-info(5)).
QString prettyHostname()
{
    QFile file(systemPath(QStringLiteral("/etc/machine-info")));
    // A missing or unreadable file gives an empty string, which friendlyHostname takes as no
    // pretty name.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray& raw : lines) {
        const QString line = QString::fromUtf8(raw).trimmed();
        // The first line that begins with the key, after trimming, wins; later ones are ignored.
        if (!line.startsWith(QLatin1String("PRETTY_HOSTNAME=")))
            continue;
        // sizeof counts the terminating NUL, hence the -1: the 16 characters of the key are cut
        // off.
        QString value = line.mid(int(sizeof "PRETTY_HOSTNAME=") - 1);
        // Quotes are stripped only when there are at least two characters and both ends hold the
        // same quote, so a lone '"' or 'abc" stays as written.
        if (value.size() >= 2 && (value.front() == QLatin1Char('"') || value.front() == QLatin1Char('\''))
            && value.back() == value.front()) {
            const QChar quote = value.front();
            value = value.mid(1, value.size() - 2);
            // Single-quoted values are taken literally; in double-quoted ones each backslash is
            // dropped and the character after it kept, so My \"Mac\" becomes My "Mac", while a
            // trailing lone backslash stays.
            if (quote == QLatin1Char('"')) {
                QString out;
                for (qsizetype i = 0; i < value.size(); ++i) {
                    if (value.at(i) == QLatin1Char('\\') && i + 1 < value.size())
                        ++i;
                    out += value.at(i);
                }
                value = out;
            }
        }
        // Returned even when empty (PRETTY_HOSTNAME= gives ""), and the caller then falls back to
        // the local host name.
        return value;
    }
    return {};
}

} // namespace

// --- construction ------------------------------------------------------------------

OptionsManager* OptionsManager::sharedOptionsManager()
{
    // A function-local static is built once, and thread-safely under C++11; it is never deleted,
    // so its destructor does not run.
    static OptionsManager* const instance = new OptionsManager();
    return instance;
}

// The serializer is built from the application id in the initializer list, so it exists before
// loadOptions reads it.
OptionsManager::OptionsManager()
    : _optionsSerializer(std::make_unique<OptionsSerializer>(AppMetadataManager::sharedAppMetadataManager()->applicationId()))
{
    // Created before loadOptions, which may call enableAgent and so hand _rootWork to root runs;
    // setInitialOptionState comes first so fields the store lacks keep their defaults.
    _rootWork = std::make_unique<QObject>();
    setInitialOptionState();
    loadOptions();
    removeOldAppsFromLoginItems();
}

OptionsManager::~OptionsManager() = default;

const QString& OptionsManager::placeholderPassword()
{
    // Stands for a VNC password that is set but not known here; vncPasswordIsNew never treats it
    // as a password to hand over.
    static const QString placeholder = QStringLiteral("qxvncset");
    return placeholder;
}

QString OptionsManager::settingsPassphrase()
{
    // A missing or empty variable falls back to the default phrase; the raw bytes are wiped once
    // converted.
    QByteArray phrase = EnvironmentSecrets::value("CORVANE_PASSWORD_PASSPHRASE");
    const QString text = phrase.isEmpty() ? kDefaultPassphrase : QString::fromUtf8(phrase);
    EnvironmentSecrets::wipe(phrase);
    return text;
}

QString OptionsManager::currentBundlePath()
{
    // An explicit override wins and is normalized by cleanPath (duplicate slashes and "." or ".."
    // parts removed).
    const QByteArray overridden = qgetenv("CORVANE_BUNDLE_PATH");
    if (!overridden.isEmpty())
        return QDir::cleanPath(QString::fromLocal8Bit(overridden));
    // On Linux this symlink resolves to the running executable.
    const QString executable = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    QString folder = QFileInfo(executable).path();
    // In a bundle layout the executable sits in <bundle>/Contents/MacOS, so
    // /opt/X.app/Contents/MacOS is cut back by its 15 characters to /opt/X.app.
    if (folder.endsWith(QLatin1String("/Contents/MacOS"))) {
        folder.chop(int(sizeof "/Contents/MacOS") - 1);
        return folder;
    }
    // An installed program (<prefix>/bin/corvane-connect) is its own location.
    return executable;
}

// Puts every option back to its default; the constructor calls it before loadOptions, and
// cleanAllSettings calls it after wiping the store. _serviceFailure, _agentFailure and
// _handingOverVncPassword are not touched here.
void OptionsManager::setInitialOptionState()
{
    _isSSHEnabled = false;
    _shouldRememberPassword = true;
    // Text fields start empty rather than null, but _applicationBundlePath starts null, and
    // loadOptions logs a null path as "(null)".
    _username = QStringLiteral("");
    _password = QStringLiteral("");
    _vncPassword = QStringLiteral("");
    _vncService.reset();
    _sshService.reset();
    _isUpdateEnabled = true;
    _isServiceEnabled = false;
    _isAgentEnabled = false;
    _alwaysAllowAutoVNCStart = false;
    _autoManageVNCPassword = false;
    _prevSetVNCPwd = QStringLiteral("");
    _applicationBundlePath = QString();
    _googleConnectionMethod = 0;
    _hasAskedForAnalyticsPermissions = false;
    _shouldTrackAnalytics = false;
    _firstRun = false;
    _displayed_jingle_0_6_19_notice = false;
    _lastSavedVNCPassword = QStringLiteral("");
    _hostname = QStringLiteral("");
    _friendlyHostname = QStringLiteral("");
    _hostID = QStringLiteral("");
    // -1 marks that no saved number has been read yet; loadOptions replaces it on every start that
    // is not a first run.
    _lastSavedAppKitNumber = -1.0;
    _storedPasswordUnreadable = false;
    _unreadablePasswordBlob = QVariant();
}

// --- password blobs -----------------------------------------------------------------

QByteArray OptionsManager::encryptStringForSerialization(const QString& text) const
{
    // A null string is encrypted as empty bytes, so a blob is always written.
    QString phrase = settingsPassphrase();
    const QByteArray blob = dataEncryptedWithPassword(text.isNull() ? QByteArray("") : text.toUtf8(), phrase);
    EnvironmentSecrets::wipe(phrase);
    return blob;
}

std::optional<QString> OptionsManager::decryptSerializedString(const QVariant& data) const
{
    // A missing key or a value of the wrong type gives nullopt, the same result as a failed
    // decryption.
    if (data.typeId() != QMetaType::QByteArray)
        return std::nullopt;
    QString phrase = settingsPassphrase();
    const std::optional<QByteArray> plain = dataDecryptedWithPassword(data.toByteArray(), phrase);
    EnvironmentSecrets::wipe(phrase);
    if (!plain)
        return std::nullopt;
    // A stateless decoder together with the hasError check rejects invalid UTF-8 instead of
    // passing replacement characters on, so garbage from a wrong phrase counts as unreadable.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(*plain);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// --- load and save -----------------------------------------------------------------

void OptionsManager::saveOptions()
{
    // hostname() and hostID() below also write their own keys, so the values saved are the ones
    // they have just refreshed.
    OptionsSerializer& store = *_optionsSerializer;
    info(QStringLiteral("saving options..."));

    store.setBool(_shouldRememberPassword, kShouldRememberPassword);
    store.setBool(_hasAskedForAnalyticsPermissions, kHasAskedForAnalytics);
    store.setBool(_shouldTrackAnalytics, kShouldTrackAnalytics);
    store.setBool(_isServiceEnabled, kService);
    store.setBool(_isAgentEnabled, kAgent);
    store.setBool(_isUpdateEnabled, kUpdate);
    store.setBool(_alwaysAllowAutoVNCStart, kAlwaysAllowAutoVNCStart);
    store.setBool(_autoManageVNCPassword, kAutoManageVNCPassword);
    store.setBool(_displayed_jingle_0_6_19_notice, kDisplayedNotice);

    store.setObject(_username, kUsername);
    store.setObject(hostname(), kHostname);
    store.setObject(hostID(), kHostID);
    store.setObject(_applicationBundlePath, kApplicationBundlePath);

    store.setInteger(_googleConnectionMethod, kGoogleConnectionMethod);
    // The next loadOptions compares this saved number against the current one to decide whether to
    // switch auto-management off.
    store.setObject(appKitVersionNumber, kLastSavedAppKitNumber);

    // A blob this run could not read stays as it was until a password is typed:
    // a start without the right pass phrase must not wipe the stored password.
    if (_shouldRememberPassword && _storedPasswordUnreadable)
        store.setObject(_unreadablePasswordBlob, kPassword);
    else
        store.setObject(encryptStringForSerialization(_shouldRememberPassword ? _password : QString()), kPassword);

    // Only the server the helper starts takes this password; the user's own
    // keeps its own, and asking root about it would ask the user for an
    // administrator password for nothing. Until then the new one waits.
    handVncPasswordToRunningServer();

    // This runs after the store was written, so the store keeps the service on while memory turns
    // it off until an agent exists.
    if (_isServiceEnabled && !_isAgentEnabled)
        _isServiceEnabled = false;

    // Flushes everything set above in a single write.
    store.synchronize();
}

bool OptionsManager::vncPasswordIsNew() const
{
    // After a load with a password already set, _vncPassword is the placeholder and this is false;
    // typing the last saved password again is false too.
    return _vncPassword != placeholderPassword() && _vncPassword != _lastSavedVNCPassword;
}

void OptionsManager::handVncPasswordToRunningServer()
{
    // At most one handover runs at a time, and nothing is sent unless the managed server runs, so
    // the password waits for a later save.
    if (!vncPasswordIsNew() || _handingOverVncPassword || !ScreenSharingControl::isManagedServerRunning())
        return;
    _handingOverVncPassword = true;
    const QString handed = _vncPassword;
    // The inner call updates _lastSavedVNCPassword, so the recheck only resends when the user
    // changed the password while this one was in flight.
    giveVncPasswordToManagedServer(_rootWork.get(), [this, handed] {
        _handingOverVncPassword = false;
        // One typed while this one was on its way goes next.
        if (_vncPassword != handed)
            handVncPasswordToRunningServer();
    });
}

void OptionsManager::giveVncPasswordToManagedServer(QObject* context, std::function<void()> then)
{
    // Every path below ends in done, including the early return.
    std::function<void()> done = thenUnlessGone(context, std::move(then));
    if (!vncPasswordIsNew()) {
        done();
        return;
    }
    const QString handed = _vncPassword;
    // The password is captured by value, so edits made while root work runs do not change what is
    // sent.
    auto setPassword = [this, handed, done] {
        ScreenSharingControl::setPassword(handed, _rootWork.get(), [this, handed, done](bool) {
            // The boolean result is ignored: the saved marker follows rootRunsHeld alone, and
            // while it stays unset vncPasswordIsNew remains true and a later save tries again.
            if (!CommandExecutor::sharedCommandExecutor()->rootRunsHeld())
                _lastSavedVNCPassword = handed;
            done();
        });
    };
    // Without auto-management the current server password is not read or kept for a revert.
    if (!_autoManageVNCPassword) {
        setPassword();
        return;
    }
    ScreenSharingControl::getPassword(_rootWork.get(), [this, setPassword, done](const QString& current) {
        // Without administrator rights nothing was read: the password kept
        // for a revert stays, and the new one waits.
        if (CommandExecutor::sharedCommandExecutor()->rootRunsHeld()) {
            done();
            return;
        }
        // The previous password is saved encrypted and flushed before the new one is set, so the
        // revert value is already stored when the overwrite happens.
        _prevSetVNCPwd = current.isNull() ? QStringLiteral("") : current;
        _optionsSerializer->setObject(encryptStringForSerialization(_prevSetVNCPwd), kPrevSetVNCPwd);
        _optionsSerializer->synchronize();
        setPassword();
    });
}

void OptionsManager::giveVncPasswordToManagedServer()
{
    // Blocking form: a null context means the completion always fires and ends the wait.
    waitForRootWork([this](std::function<void()> finished) { giveVncPasswordToManagedServer(nullptr, finished); });
}

void OptionsManager::loadOptions()
{
    OptionsSerializer& store = *_optionsSerializer;
    const QString currentBundle = currentBundlePath();

    // A missing remember flag means a first run: defaults stay, the notice counts as shown, and
    // the early return skips every agent call and the auto-manage switch-off below.
    if (!store.objectForKey(kShouldRememberPassword).isValid()) {
        _firstRun = true;
        _displayed_jingle_0_6_19_notice = true;
        _applicationBundlePath = currentBundle;
        // For example, 1038.5 floors to 1038 < 1110, so a first run on that version manages the
        // VNC password automatically.
        if (std::floor(appKitVersionNumber) < 1110)
            _autoManageVNCPassword = true;
        return;
    }

    _username = textValue(store.objectForKey(kUsername));
    const QVariant passwordBlob = store.objectForKey(kPassword);
    // A missing key and a bad blob both give an empty password; only the isValid check below tells
    // them apart.
    const std::optional<QString> password = decryptSerializedString(passwordBlob);
    _password = password.value_or(QStringLiteral(""));
    _storedPasswordUnreadable = passwordBlob.isValid() && !password;
    // The unreadable blob is kept as is, so saveOptions can write it back rather than replace it
    // with an empty one.
    _unreadablePasswordBlob = _storedPasswordUnreadable ? passwordBlob : QVariant();
    if (_storedPasswordUnreadable) {
        // Neither the blob nor the phrase belongs in the log.
        Logger::sharedLogger()->error(QStringLiteral(
            "The stored password could not be read: the pass phrase (CORVANE_PASSWORD_PASSPHRASE) is missing or is "
            "not the one it was saved with, or the settings are damaged. The password must be typed again."));
    }
    // An unreadable previous VNC password becomes empty silently, without the error logged for the
    // main password.
    _prevSetVNCPwd = decryptSerializedString(store.objectForKey(kPrevSetVNCPwd)).value_or(QStringLiteral(""));
    _shouldRememberPassword = store.boolForKey(kShouldRememberPassword);
    _hasAskedForAnalyticsPermissions = store.boolForKey(kHasAskedForAnalytics);
    _shouldTrackAnalytics = store.boolForKey(kShouldTrackAnalytics);
    _isUpdateEnabled = store.boolForKey(kUpdate);
    const QVariant method = store.objectForKey(kGoogleConnectionMethod);
    // A stored 2.7 is truncated to 2 by toLongLong; a missing or non-numeric value gives 0.
    _googleConnectionMethod = isNumber(method) ? qint32(method.toLongLong()) : 0;
    const QVariant appKit = store.objectForKey(kLastSavedAppKitNumber);
    // A missing number becomes 0.0, which the check below counts as below 1110.
    _lastSavedAppKitNumber = isNumber(appKit) ? appKit.toDouble() : 0.0;
    _alwaysAllowAutoVNCStart = store.boolForKey(kAlwaysAllowAutoVNCStart);
    // An absent key keeps the default from setInitialOptionState.
    if (store.objectForKey(kAutoManageVNCPassword).isValid())
        _autoManageVNCPassword = store.boolForKey(kAutoManageVNCPassword);
    _applicationBundlePath = textValue(store.objectForKey(kApplicationBundlePath));
    if (!store.objectForKey(kApplicationBundlePath).isValid())
        _applicationBundlePath = QString();

    bool bundlePathChanged = false;
    // A null or different path is replaced by the current one and flagged, so the agent can be
    // re-registered below.
    if (_applicationBundlePath.isNull() || _applicationBundlePath != currentBundle) {
        info(QStringLiteral("bundle path changed from: %1 to: %2")
                 .arg(_applicationBundlePath.isNull() ? QStringLiteral("(null)") : _applicationBundlePath,
                      currentBundle));
        _applicationBundlePath = currentBundle;
        bundlePathChanged = true;
    }

    // A password set elsewhere shows as the placeholder, so it is not taken as new and handed
    // over.
    if (ScreenSharingControl::isPasswordSet())
        _vncPassword = placeholderPassword();

    info(QStringLiteral("current bundle path=%1").arg(currentBundle));

    _isServiceEnabled = store.boolForKey(kService);
    _isAgentEnabled = store.boolForKey(kAgent);
    info(QStringLiteral("isServiceEnabled = %1, isAgentEnabled = %2").arg(int(_isServiceEnabled)).arg(int(_isAgentEnabled)));

    if (isTiger()) {
        // On this branch the agent simply mirrors the service flag, with no root call.
        _isAgentEnabled = _isServiceEnabled;
    } else {
        // An agent left on while the service is off is removed; the null context and empty
        // callback mean nothing waits for the result.
        if (!_isServiceEnabled && _isAgentEnabled) {
            info(QStringLiteral("killing old agent, service is %1enabled, agent is %2enabled")
                     .arg(_isServiceEnabled ? QString() : QStringLiteral("not "),
                          _isAgentEnabled ? QString() : QStringLiteral("not ")));
            enableAgent(false, false, nullptr, [] {});
        }
        // force is needed because the state already matches, and enableAgent would otherwise do
        // nothing.
        if (_isAgentEnabled && bundlePathChanged) {
            info(QStringLiteral("bundle path has changed, re-registering agent"));
            enableAgent(true, true, nullptr, [] {});
        }
    }

    // For example, last saved 1038.0 and now 1138.0: 1038 < 1110 and 1138 >= 1110, so
    // auto-management is switched off once the version crosses.
    if (std::floor(_lastSavedAppKitNumber) < 1110 && std::floor(appKitVersionNumber) >= 1110)
        _autoManageVNCPassword = false;

    // Read last, so it overrides anything set above.
    _displayed_jingle_0_6_19_notice = store.boolForKey(kDisplayedNotice);
}

void OptionsManager::logOptions()
{
    // No password of any kind belongs in this line.
    info(QStringLiteral("username=%1, shouldRememberPassword=%2, isSSHEnabled=%3, isUpdateEnabled=%4, "
                        "isServiceEnabled=%5, isAgentEnabled=%6, alwaysAllowAutoVNCStart=%7, "
                        "autoManageVNCPassword=%8, googleConnectionMethod=%9")
             .arg(_username)
             .arg(int(_shouldRememberPassword))
             .arg(int(_isSSHEnabled))
             .arg(int(_isUpdateEnabled))
             .arg(int(_isServiceEnabled))
             .arg(int(_isAgentEnabled))
             .arg(int(_alwaysAllowAutoVNCStart))
             .arg(int(_autoManageVNCPassword))
             .arg(_googleConnectionMethod));
}

// --- host identity -----------------------------------------------------------------

QString OptionsManager::hostID()
{
    // Computed once per run and cached; the store entry is written only when it is first computed.
    if (_hostID.isEmpty()) {
        std::optional<QString> unique = HostGetUniqueID();
        if (!unique) {
            // Not an error: the host name serves as the ID on a host without Ethernet.
            info(QStringLiteral("Could not get unique ID, trying to get host name."));
            // The host name stands in when no unique ID is available, and is stored under the same
            // key.
            unique = HostGetName();
        }
        _hostID = *unique;
        _optionsSerializer->setObject(_hostID, kHostID);
    }
    info(QStringLiteral("Host ID = %1").arg(_hostID));
    return _hostID;
}

QString OptionsManager::hostname()
{
    // Never cached: it is read fresh and written to the store on every call.
    _hostname = OptionsSerializer::localHostName();
    _optionsSerializer->setObject(_hostname, kHostname);
    return _hostname;
}

QString OptionsManager::friendlyHostname()
{
    const QString pretty = prettyHostname();
    // An empty or missing pretty name falls back to the local host name.
    _friendlyHostname = pretty.isEmpty() ? OptionsSerializer::localHostName() : pretty;
    return _friendlyHostname;
}

// --- login item ------------------------------------------------------------------

void OptionsManager::enableService(bool enable)
{
    // Cleared first, so a message from an earlier call is not mistaken for a failure of this one.
    _serviceFailure.clear();
    try {
        const QString bundle = currentBundlePath();
        info(QStringLiteral("Removing Corvane Connect from Login Items..."));
        // Any existing item whose entry contains this text is removed before one is added, so
        // enabling twice leaves a single item.
        LoginItemsRegistry::removeLoginItemThatContains(QStringLiteral("Corvane Connect"));
        // An installed program's location does not hold the program's name as
        // a bundle's does: its own item is found by its location instead.
        if (!LoginItemsRegistry::locationURLText(bundle).contains(QStringLiteral("Corvane%20Connect"))) {
            // An index below zero means no item has this path.
            const int own = LoginItemsRegistry::indexOfItemWithPath(bundle);
            if (own >= 0)
                LoginItemsRegistry::removeItemAtIndex(own);
        }
        if (enable) {
            info(QStringLiteral("Adding Corvane Connect to Login Items..."));
            LoginItemsRegistry::addItemWithPath(bundle, true);
        }
        info(QStringLiteral("done."));
        // The result is read back from the list rather than assumed from enable; a thrown error
        // skips this line and leaves the old value.
        _isServiceEnabled = LoginItemsRegistry::loginItemsListContainsItemWithPath(bundle);
    } catch (const LoginItemsError& e) {
        // The failure text goes to _serviceFailure, which setLaunchOnReboot checks after this
        // call.
        Logger::sharedLogger()->error(QStringLiteral("Exception in enableService: %1, %2").arg(e.name(), e.reason()));
        _serviceFailure = e.reason();
    } catch (const std::exception& e) {
        Logger::sharedLogger()->error(
            QStringLiteral("Exception in enableService: %1, %2").arg(QStringLiteral("std::exception"), QString::fromLocal8Bit(e.what())));
        _serviceFailure = QString::fromLocal8Bit(e.what());
    }
}

// Returns an empty string on success, or the logged message on failure.
QString OptionsManager::restoreLoginItems(const LoginItemsRegistry::Entries& before)
{
    const QString bundle = currentBundlePath();
    QString failure;
    try {
        info(QStringLiteral("Putting the Login Items back as they were..."));
        LoginItemsRegistry::restoreEntries(before, bundle);
        info(QStringLiteral("done."));
    } catch (const std::exception& e) { // LoginItemsError among them
        failure = QStringLiteral("The Login Items could not be put back as they were: %1.")
                      .arg(QString::fromLocal8Bit(e.what()));
        Logger::sharedLogger()->error(failure);
    }
    // The state is re-read even after a failure, so it matches whatever the list now holds.
    _isServiceEnabled = LoginItemsRegistry::loginItemsListContainsItemWithPath(bundle);
    return failure;
}

void OptionsManager::setLaunchOnReboot(bool enable, QObject* context,
                                       std::function<void(std::optional<LaunchOnRebootFailure>)> then)
{
    // Enabling runs the service step, then the agent step; disabling runs them in the opposite
    // order. Each failure reports its flag and cause.
    std::function<void(std::optional<LaunchOnRebootFailure>)> done = thenUnlessGone(context, std::move(then));
    auto serviceFailed = [this, enable] {
        // The first field is false for a service failure and true for an agent failure.
        return LaunchOnRebootFailure{false, enable, _serviceFailure, RootRunFailure::None};
    };
    auto agentFailed = [this, enable] {
        return LaunchOnRebootFailure{true, enable, _agentFailure, _agentRootFailure};
    };
    if (enable) {
        // A failure puts the login items back as they were found: none of ours
        // from off, and a login item that was on already (half on) stays on.
        const LoginItemsRegistry::Entries before = LoginItemsRegistry::entries();
        auto restored = [this, before](LaunchOnRebootFailure failure) {
            const QString notRestored = restoreLoginItems(before);
            if (!notRestored.isEmpty())
                failure.cause = failure.cause.isEmpty() ? notRestored : failure.cause + QStringLiteral(" ") + notRestored;
            return failure;
        };
        enableService(true);
        // A failure leaves isServiceEnabled as it was, which may be on.
        if (!_serviceFailure.isEmpty() || !_isServiceEnabled) {
            done(restored(serviceFailed()));
            return;
        }
        enableAgent(true, false, _rootWork.get(), [this, done, restored, agentFailed] {
            if (_isAgentEnabled)
                done(std::nullopt);
            else
                done(restored(agentFailed()));
        });
        return;
    }
    enableAgent(false, false, _rootWork.get(), [this, done, agentFailed, serviceFailed] {
        // The login item is left alone while the agent is still installed.
        if (_isAgentEnabled) {
            done(agentFailed());
            return;
        }
        enableService(false);
        if (_isServiceEnabled)
            done(serviceFailed());
        else
            done(std::nullopt);
    });
}

// Blocking form: the outcome is copied out inside the completion before finished ends the wait.
std::optional<OptionsManager::LaunchOnRebootFailure> OptionsManager::setLaunchOnReboot(bool enable)
{
    std::optional<LaunchOnRebootFailure> failure;
    waitForRootWork([&](std::function<void()> finished) {
        setLaunchOnReboot(enable, nullptr, [&failure, finished](std::optional<LaunchOnRebootFailure> outcome) {
            failure = std::move(outcome);
            finished();
        });
    });
    return failure;
}

// Only logs errors, so a problem here does not stop construction.
void OptionsManager::removeOldAppsFromLoginItems()
{
    try {
        LoginItemsRegistry::removeLoginItemThatContains(QStringLiteral("CorvaneConnect"));
    } catch (const LoginItemsError& e) {
        Logger::sharedLogger()->error(
            QStringLiteral("Exception in removeOldAppsFromLoginItems: %1, %2").arg(e.name(), e.reason()));
    } catch (const std::exception& e) {
        Logger::sharedLogger()->error(QStringLiteral("Exception in removeOldAppsFromLoginItems: %1, %2")
                                          .arg(QStringLiteral("std::exception"), QString::fromLocal8Bit(e.what())));
    }
}

// --- launch agent ------------------------------------------------------------------

void OptionsManager::enableAgent(bool wanted, bool force, QObject* context, std::function<void()> then)
{
    std::function<void()> done = thenUnlessGone(context, std::move(then));
    // On this branch no root work is done: the flag is set and done runs at once.
    if (isTiger()) {
        _isAgentEnabled = wanted;
        done();
        return;
    }
    // Without force, a matching state skips the root call entirely.
    if (!force && _isAgentEnabled == wanted) {
        info(QStringLiteral("the service is already at the desired state, do nothing"));
        done();
        return;
    }
    _agentFailure.clear();
    _agentRootFailure = RootRunFailure::None;
    auto changed = [this, wanted, done](bool ok) {
        if (!ok) {
            const CommandExecutor* executor = CommandExecutor::sharedCommandExecutor();
            _agentRootFailure = executor->lastFailure();
            _agentFailure = executor->lastFailureDescription();
            // When the executor gives no description, a generic message is built, e.g. "The launch
            // agent could not be removed.".
            if (_agentFailure.isEmpty())
                _agentFailure = QStringLiteral("The launch agent could not be %1.").arg(wanted ? "installed" : "removed");
            Logger::sharedLogger()->error(
                QStringLiteral("enableAgent:%1 failed: %2").arg(wanted ? "YES" : "NO", _agentFailure));
        }
        // The state comes from whether the installed file exists, whatever ok said.
        _isAgentEnabled = QFileInfo::exists(LaunchAgent::installedFilePath());
        done();
    };
    if (wanted)
        registerAgent(_rootWork.get(), changed);
    else
        unregisterAgent(_rootWork.get(), changed);
}

void OptionsManager::enableAgent(bool wanted, bool force)
{
    waitForRootWork([&](std::function<void()> finished) { enableAgent(wanted, force, nullptr, finished); });
}

void OptionsManager::runAgentControl(const QStringList& words, const QByteArray& input, const QString& activity,
                                     std::function<void(bool)> then)
{
    // The helper runs as root with _rootWork as its context; then is passed on as given, since the
    // callers wrap it already.
    CommandExecutor::sharedCommandExecutor()->runAsRoot(privilegedHelperPath(QStringLiteral("agent_control.pl")), words,
                                                        input, _rootWork.get(), std::move(then), activity);
}

void OptionsManager::registerAgent(QObject* context, std::function<void(bool)> then)
{
    info(QStringLiteral("Registering service..."));
    // The agent's property list goes to the root helper on its standard input:
    // root reads no file that the user could swap or point elsewhere.
    const QString location = _applicationBundlePath.isNull() ? currentBundlePath() : _applicationBundlePath;
    const QByteArray plist = LaunchAgent::propertyList(location, LaunchAgent::currentUserName(), !isTiger());
    runAgentControl({QStringLiteral("register"), currentBundlePath()}, plist,
                    QStringLiteral("Installing the login-window agent"), thenUnlessGone(context, std::move(then)));
}

void OptionsManager::unregisterAgent(QObject* context, std::function<void(bool)> then)
{
    info(QStringLiteral("Removing service..."));
    std::function<void(bool)> done = thenUnlessGone(context, std::move(then));
    // Nothing to remove asks for no administrator password.
    if (!QFileInfo::exists(LaunchAgent::installedFilePath())) {
        done(true);
        return;
    }
    runAgentControl({QStringLiteral("unregister")}, {}, QStringLiteral("Removing the login-window agent"), done);
}

void OptionsManager::cleanAgent(QObject* context, std::function<void(bool)> then)
{
    info(QStringLiteral("Cleaning service..."));
    runAgentControl({QStringLiteral("clean")}, {}, QStringLiteral("Removing the login-window agent"),
                    thenUnlessGone(context, std::move(then)));
}

bool OptionsManager::registerAgent()
{
    // Blocking forms report the root run's outcome as a bool.
    return waitForRootOutcome([this](RootRunDone then) { registerAgent(nullptr, then); });
}

bool OptionsManager::unregisterAgent()
{
    return waitForRootOutcome([this](RootRunDone then) { unregisterAgent(nullptr, then); });
}

bool OptionsManager::cleanAgent()
{
    return waitForRootOutcome([this](RootRunDone then) { cleanAgent(nullptr, then); });
}

void OptionsManager::cleanAllSettings(QObject* context, std::function<void()> then)
{
    std::function<void()> done = thenUnlessGone(context, std::move(then));
    // The script runs as the current user before the store is reloaded and the agent is cleaned.
    CommandExecutor::sharedCommandExecutor()->executeCommandAsCurrentUser(
        kPerl, {bundleResourcePath(QStringLiteral("qxvc_clean.pl"))});
    // The script removed the stored domain; what memory still holds of it (the old
    // VNC password's blob among it) must not come back with the next save.
    _optionsSerializer->reload();
    // The clean result is ignored: the login item is removed and the fields are reset either way,
    // and the store is not saved again here.
    cleanAgent(_rootWork.get(), [this, done](bool) {
        enableService(false);
        setInitialOptionState();
        done();
    });
}

void OptionsManager::cleanAllSettings()
{
    // Blocking form of the clean; with a null context the completion always fires.
    waitForRootWork([this](std::function<void()> finished) { cleanAllSettings(nullptr, finished); });
}
