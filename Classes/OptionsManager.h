#pragma once

#include "LoginItemsRegistry.h"

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

enum class RootRunFailure;
class OptionsSerializer;
class QObject;
class Service;
class VNCService;

// The settings singleton of the host side: the account, the password, the
// connection method, the Screen Sharing and launch options and the analytics
// consent, stored in the settings domain (OptionsSerializer); the SSH option and
// the discovered services live for the running process only. It also owns the
// host identity (hostID, hostname, friendlyHostname), the login item and the
// launch agent.
//
// Passwords are stored only as password blobs and never logged.
//
// Main thread only. Created on the first sharedOptionsManager() call, which loads
// the settings; never destroyed.
//
// What runs a root helper comes in two forms: one that returns at once and
// goes on in `then` from the event loop once the helper has run, unless
// `context` (when given) is gone by then (what the window uses: it never waits
// on a root run), and one that waits for the end (tools and tests).
class OptionsManager {
public:
    static OptionsManager* sharedOptionsManager();

    // The application framework generation this build stands for: above 1110, so
    // the branches for the oldest systems never run.
    static constexpr double appKitVersionNumber = 2487.0;
    // Shown in the VNC password field when Screen Sharing already has a password;
    // never handed to Screen Sharing.
    static const QString& placeholderPassword();
    // The pass phrase of the password blobs: CORVANE_PASSWORD_PASSPHRASE when set,
    // else the built-in default. Blobs written under one phrase read back only under it.
    static QString settingsPassphrase();
    // Where the running program lies: CORVANE_BUNDLE_PATH when set, else the
    // bundle folder above "Contents/MacOS" when the executable sits in one, else
    // the executable itself (an installed <prefix>/bin/corvane-connect).
    static QString currentBundlePath();

    OptionsManager(const OptionsManager&) = delete;
    OptionsManager& operator=(const OptionsManager&) = delete;

    // --- settings store -------------------------------------------------------
    void saveOptions();
    void loadOptions();
    void setInitialOptionState();
    void logOptions();
    // Hands a VNC password that the server has not been given yet to the
    // server the Screen Sharing helper starts (root's "setpwd"; with the
    // account password in use the old one is kept first, for a revert).
    // saveOptions does it while that server runs; call it before starting it.
    void giveVncPasswordToManagedServer(QObject* context, std::function<void()> then);
    void giveVncPasswordToManagedServer();
    QByteArray encryptStringForSerialization(const QString& text) const;
    std::optional<QString> decryptSerializedString(const QVariant& data) const;

    // --- host identity -----------------------------------------------------------
    QString hostID();
    QString hostname();
    QString friendlyHostname();

    // --- login item and launch agent --------------------------------------------------
    void enableService(bool enable);
    void removeOldAppsFromLoginItems();
    void enableAgent(bool wanted) { enableAgent(wanted, false); }
    void enableAgent(bool wanted, bool force);
    void enableAgent(bool wanted, bool force, QObject* context, std::function<void()> then);
    void registerAgent(QObject* context, std::function<void(bool)> then);
    bool registerAgent();
    void unregisterAgent(QObject* context, std::function<void(bool)> then);
    bool unregisterAgent();
    void cleanAgent(QObject* context, std::function<void(bool)> then);
    bool cleanAgent();
    void cleanAllSettings(QObject* context, std::function<void()> then);
    void cleanAllSettings();

    // Why launch on reboot could not be changed: which part failed, and why.
    struct LaunchOnRebootFailure {
        bool agent = false;     // the launch agent failed; otherwise the login item
        bool enabling = false;
        QString cause;          // for the user: what went wrong, and what to do
        RootRunFailure rootFailure{};  // for an agent failure: the runner's reason
    };
    // Launch on reboot is one switch: the login item and the launch agent both
    // on, or both off. Enabling adds the login item, then the agent; when either
    // fails the login items are put back as they were found, so that a login
    // item added alone does not start the program at login and one that was on
    // (half on) stays. Disabling removes the agent first; when that fails the
    // login item stays. The failure, or nothing when both followed.
    void setLaunchOnReboot(bool enable, QObject* context,
                           std::function<void(std::optional<LaunchOnRebootFailure>)> then);
    std::optional<LaunchOnRebootFailure> setLaunchOnReboot(bool enable);

    // --- properties -------------------------------------------------------------------
    bool isSSHEnabled() const { return _isSSHEnabled; }
    void setIsSSHEnabled(bool v) { _isSSHEnabled = v; }
    bool shouldRememberPassword() const { return _shouldRememberPassword; }
    void setShouldRememberPassword(bool v) { _shouldRememberPassword = v; }
    QString username() const { return _username; }
    void setUsername(const QString& v) { _username = v; }
    QString password() const { return _password; }
    void setPassword(const QString& v)
    {
        _password = v;
        if (!v.isEmpty())
            _storedPasswordUnreadable = false;
    }
    // The last load found a stored password that it could not decrypt (another
    // or no pass phrase, a damaged blob): the password reads as empty until the
    // user types it again. Until then saving keeps the stored blob as it was.
    bool storedPasswordUnreadable() const { return _storedPasswordUnreadable; }
    QString vncPassword() const { return _vncPassword; }
    void setVncPassword(const QString& v) { _vncPassword = v; }
    std::shared_ptr<VNCService> vncService() const { return _vncService; }
    void setVncService(std::shared_ptr<VNCService> v) { _vncService = std::move(v); }
    std::shared_ptr<Service> sshService() const { return _sshService; }
    void setSshService(std::shared_ptr<Service> v) { _sshService = std::move(v); }
    bool isUpdateEnabled() const { return _isUpdateEnabled; }
    void setIsUpdateEnabled(bool v) { _isUpdateEnabled = v; }
    bool isServiceEnabled() const { return _isServiceEnabled; }
    void setIsServiceEnabled(bool v) { _isServiceEnabled = v; }
    bool isAgentEnabled() const { return _isAgentEnabled; }
    void setIsAgentEnabled(bool v) { _isAgentEnabled = v; }
    bool alwaysAllowAutoVNCStart() const { return _alwaysAllowAutoVNCStart; }
    void setAlwaysAllowAutoVNCStart(bool v) { _alwaysAllowAutoVNCStart = v; }
    bool autoManageVNCPassword() const { return _autoManageVNCPassword; }
    void setAutoManageVNCPassword(bool v) { _autoManageVNCPassword = v; }
    QString prevSetVNCPwd() const { return _prevSetVNCPwd; }
    void setPrevSetVNCPwd(const QString& v) { _prevSetVNCPwd = v; }
    // A null QString is "none".
    QString applicationBundlePath() const { return _applicationBundlePath; }
    void setApplicationBundlePath(const QString& v) { _applicationBundlePath = v; }
    qint32 googleConnectionMethod() const { return _googleConnectionMethod; }
    void setGoogleConnectionMethod(qint32 v) { _googleConnectionMethod = v; }
    bool hasAskedForAnalyticsPermissions() const { return _hasAskedForAnalyticsPermissions; }
    void setHasAskedForAnalyticsPermissions(bool v) { _hasAskedForAnalyticsPermissions = v; }
    bool shouldTrackAnalytics() const { return _shouldTrackAnalytics; }
    void setShouldTrackAnalytics(bool v) { _shouldTrackAnalytics = v; }
    OptionsSerializer* optionsSerializer() const { return _optionsSerializer.get(); }
    bool firstRun() const { return _firstRun; }
    void setFirstRun(bool v) { _firstRun = v; }
    bool displayed_jingle_0_6_19_notice() const { return _displayed_jingle_0_6_19_notice; }
    void setDisplayed_jingle_0_6_19_notice(bool v) { _displayed_jingle_0_6_19_notice = v; }
    void setHostname(const QString& v) { _hostname = v; }
    void setFriendlyHostname(const QString& v) { _friendlyHostname = v; }
    void setHostID(const QString& v) { _hostID = v; }
    double lastSavedAppKitNumber() const { return _lastSavedAppKitNumber; }
    void setLastSavedAppKitNumber(double v) { _lastSavedAppKitNumber = v; }

private:
    friend class OptionsManagerTestPeer;  // tests build fresh instances in their own roots

    OptionsManager();
    ~OptionsManager();

    // A VNC password other than the placeholder that Screen Sharing has not been given.
    bool vncPasswordIsNew() const;
    // Gives a new VNC password to the managed server while it runs, without
    // waiting; one handover at a time.
    void handVncPasswordToRunningServer();
    // Runs the launch agent helper as root with `words`; `input` goes to its
    // standard input.
    void runAgentControl(const QStringList& words, const QByteArray& input, const QString& activity,
                         std::function<void(bool)> then);
    // Puts the autostart entries back as `before` holds them; what failed, for
    // the user, or "" when all came back.
    QString restoreLoginItems(const LoginItemsRegistry::Entries& before);

    // The context of this object's own root work: none of it reaches an
    // object that is gone.
    std::unique_ptr<QObject> _rootWork;
    bool _handingOverVncPassword = false;

    bool _isSSHEnabled = false;
    bool _shouldRememberPassword = true;
    QString _username;
    QString _password;
    QString _vncPassword;
    std::shared_ptr<VNCService> _vncService;
    std::shared_ptr<Service> _sshService;
    bool _isUpdateEnabled = true;
    bool _isServiceEnabled = false;
    bool _isAgentEnabled = false;
    bool _alwaysAllowAutoVNCStart = false;
    bool _autoManageVNCPassword = false;
    QString _prevSetVNCPwd;
    QString _applicationBundlePath;
    qint32 _googleConnectionMethod = 0;
    bool _hasAskedForAnalyticsPermissions = false;
    bool _shouldTrackAnalytics = false;
    std::unique_ptr<OptionsSerializer> _optionsSerializer;
    bool _firstRun = false;
    bool _displayed_jingle_0_6_19_notice = false;
    QString _lastSavedVNCPassword;
    QString _hostname;
    QString _friendlyHostname;
    QString _hostID;
    double _lastSavedAppKitNumber = -1.0;
    bool _storedPasswordUnreadable = false;
    QVariant _unreadablePasswordBlob;
    // Why the last login item or agent change failed; empty after a success.
    QString _serviceFailure;
    QString _agentFailure;
    RootRunFailure _agentRootFailure{};
};
