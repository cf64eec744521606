// GIO before any Qt header: Qt's "signals" keyword would rewrite GIO's struct members.
#include <gio/gdesktopappinfo.h>

#include "ConnectionManager.h"

#include "AnalyticsManager.h"
#include "AppMetadataManager.h"
#include "JingleClient.h"
#include "LockManager.h"
#include "Logger.h"
#include "OptionsManager.h"
#include "ScreenSharingControl.h"
#include "ServerInfoApi.h"
#include "Service.h"
#include "SleepWakeMonitor.h"
#include "VNCService.h"
#include "WOLManager.h"

#include <QCoreApplication>
#include <QFile>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <cmath>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace {

Logger* log()
{
    return Logger::sharedLogger();
}

const char* flag(bool value)
{
    return value ? "true" : "false";
}

QString describe(const std::shared_ptr<VNCService>& service)
{
    if (!service)
        return QStringLiteral("(null)");
    return QStringLiteral("<VNCService name=%1 ip=%2 port=%3 version=%4>")
        .arg(service->name(), service->ip())
        .arg(service->port())
        .arg(service->version());
}

// Starts the application of a desktop entry the way the desktop does: GIO
// reads the entry's Exec line and spawns it directly, never through a shell.
void launchApplication(const QString& desktopEntry)
{
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(QFile::encodeName(desktopEntry).constData());
    if (!info) {
        log()->info(QStringLiteral("Cannot launch %1: not a usable desktop entry").arg(desktopEntry));
        return;
    }
    GError* error = nullptr;
    if (!g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) {
        log()->info(QStringLiteral("Cannot launch %1: %2")
                        .arg(desktopEntry, QString::fromUtf8(error ? error->message : "unknown error")));
        g_clear_error(&error);
    }
    g_object_unref(info);
}

void assertMainThread()
{
    Q_ASSERT(!QCoreApplication::instance() || QThread::currentThread() == QCoreApplication::instance()->thread());
}

} // namespace

// The facade's delegate: hands each forwarded report to the controller.
class ConnectionManager::FacadeEvents : public JingleClientDelegate {
public:
    explicit FacadeEvents(ConnectionManager* owner)
        : _owner(owner)
    {
    }
    // Each report with its own state: a reconnect seen late must still tear down and re-arm.
    void OnLoginStateReported(int state, int) override { _owner->OnLoginStateChange(state); }
    bool implementsOnLoginStateReported() const override { return true; }
    void OnRemoteStatusChange(const QVariantMap& status) override { _owner->OnRemoteStatusChange(status); }
    void OnJingleListenerStopped() override { _owner->OnJingleListenerStopped(); }
    void OnLocalListening(const QVariantMap& listening) override { _owner->OnLocalListening(listening); }
    void OnTunnelAccepted(const QVariantMap& tunnel) override { _owner->OnTunnelAccepted(tunnel); }
    void OnTunnelClosed(int delegateID) override { _owner->OnTunnelClosed(delegateID); }
    void OnExecuteRequest(const QString& request) override { _owner->OnExecuteRequest(request); }
    void OnLog(const QString& text) override { _owner->OnLog(text); }
    bool implementsOnLog() const override { return true; }
    void OnServerConnectionFailure(const ServerConnectionFailure& failure) override
    {
        _owner->OnServerConnectionFailure(failure);
    }
    bool implementsOnServerConnectionFailure() const override { return true; }

private:
    ConnectionManager* _owner;
};

// The registry's answers: the outcome of the registration is not acted on.
class ConnectionManager::RegistryEvents : public ServerInfoApiProtocol {
public:
    void serverInfoRequestFailedWithErrorCode(int, const QString&) override {}
    void serverInfoAddRequestSuccessful(ServerInfoApi*) override {}
};

ConnectionManagerTimings& ConnectionManager::timings()
{
    static ConnectionManagerTimings instance;
    return instance;
}

ConnectionManager* ConnectionManager::sharedConnectionManager()
{
    // C++ makes this initialisation race-free: the one lock around creation.
    static ConnectionManager* const instance = new ConnectionManager();
    return instance;
}

ConnectionManager::ConnectionManager()
    : _timerContext(std::make_unique<QObject>())
{
    _registryEvents = std::make_unique<RegistryEvents>();
    _jc = std::make_unique<JingleClient>();
    _facadeEvents = std::make_unique<FacadeEvents>(this);
    _jc->setDelegate(_facadeEvents.get());

    _om = OptionsManager::sharedOptionsManager();
    _sda = std::make_unique<ServiceDiscoveryAgent>();

    _wasConnectedBeforeSleep = true;

    _sleepMonitor = std::make_unique<SleepWakeMonitor>();
    QObject::connect(_sleepMonitor.get(), &SleepWakeMonitor::willSleep, _timerContext.get(), [this] {
        computerWillSleep();
        // The sign-out has been handed to the engine: the system may go to sleep now.
        _sleepMonitor->releaseSleepInhibitor();
    });
    QObject::connect(_sleepMonitor.get(), &SleepWakeMonitor::didWake, _timerContext.get(),
                     [this] { computerDidWake(); });

    if (const std::optional<WakeTime> wake = readWakeTime())
        _lastWakeTime = *wake;
    else
        log()->info(QStringLiteral("Could not read the system wake time; sleep is noticed only from the system's reports"));
    _successfullyWoken = true;

    _applicationList = std::make_unique<ApplicationList>();
    _applicationList->setDelegate(this);
    _applicationListBuilt.willUpdateValue();
    _applicationList->startBuildingApplicationList();
}

ConnectionManager::~ConnectionManager() = default;

void ConnectionManager::notifyStateChanged()
{
    if (_delegate)
        _delegate->connectionStateChanged();
}

void ConnectionManager::notifyLocalServicesNotReady()
{
    if (_delegate)
        _delegate->localServicesNotReady();
}

void ConnectionManager::setReconnectTimer(QTimer* timer)
{
    if (timer == _reconnectTimer)
        return;
    QTimer* old = _reconnectTimer;
    _reconnectTimer = timer;
    if (old) {
        old->stop();
        // It may be the timer whose tick is running.
        old->deleteLater();
    }
}

int ConnectionManager::getJingleLoginState() const
{
    return _jc->getLoginState();
}

int ConnectionManager::getJingleError() const
{
    return _jc->getError();
}

QString ConnectionManager::getWarning() const
{
    const QString warning = warningForError(getJingleError());
    const QString cause = getFailureCause();
    if (cause.isEmpty())
        return warning.isEmpty() ? _localServerWarning : warning;
    if (warning.isEmpty())
        return cause;
    return QStringLiteral("%1\n(%2)").arg(warning, cause);
}

QString ConnectionManager::getFailureCause() const
{
    return _jc->getServerFailure().text();
}

void ConnectionManager::reportFailureCause()
{
    // Told once per attempt, though the window repeats it at every redraw.
    const QString cause = getFailureCause();
    if (cause.isEmpty() || cause == _reportedFailureCause)
        return;
    _reportedFailureCause = cause;
    log()->info(QStringLiteral("Connection to the server failed: %1").arg(cause));
}

QString ConnectionManager::warningForError(int errorCode)
{
    switch (errorCode) {
    case 0:
        return QStringLiteral("");
    case 13:
        return QStringLiteral("Your email and/or password is incorrect.");
    case 14:
        return QStringLiteral("Timed out while trying to connect possibly due to a bad Internet connection.");
    case 15:
        return QStringLiteral("The server stopped responding, possibly due to a bad Internet connection.");
    case 16:
        return QStringLiteral("The network isn't active, possibly due to a bad Internet connection.");
    case 18:
        return QStringLiteral("You've signed in from another location, and have been disconnected here.");
    default:
        return QStringLiteral("Could not connect. Please check internet connection and network settings");
    }
}

// --- the connect sequence -------------------------------------------------------------

void ConnectionManager::userRequestedConnectionStateChange()
{
    assertMainThread();
    if (_timeLeftUntilReconnect > 0) {
        cancelAttempt();
        return;
    }
    if (areLocalServicesUpdating()) {
        cancelServiceDiscovery();
        return;
    }
    if (isVNCServiceBeingProbed()) {
        cancelVNCServiceProbe();
        return;
    }
    switch (getJingleLoginState()) {
    case 0:
        connect();
        break;
    case 1:
        disconnect();
        break;
    default:
        cancelAttempt();
        break;
    }
}

bool ConnectionManager::connectButtonConnects() const
{
    return _timeLeftUntilReconnect <= 0 && !areLocalServicesUpdating() && !isVNCServiceBeingProbed()
           && getJingleLoginState() == 0;
}

void ConnectionManager::connect()
{
    assertMainThread();
    log()->info(QStringLiteral("Connecting..."));
    _loggedInOnlyOnce.setCurrentState(StateVariable::StateVariableNotStarted);
    _localServerWarning.clear();
    if (!validateCredentials() || !takeShortJidLock())
        return;

    QList<std::int32_t> types{ServiceTypeVNC};
    _vncServiceFound.willUpdateValue();
    if (_om->isSSHEnabled()) {
        types.append(ServiceTypeSSH);
        _sshServiceFound.willUpdateValue();
    }
    _om->setVncService(nullptr);
    _om->setSshService(nullptr);
    _sda->setDelegate(this);
    _sda->discoverServices(types);
    notifyStateChanged();
    _om->saveOptions();
}

bool ConnectionManager::takeShortJidLock()
{
    _loggedInOnlyOnce.willUpdateValue();
    _loggedInOnlyOnce.setValue(LockManager::sharedLockManager()->setLock());
    // Without the lock another copy of the agent serves this account: stop here.
    if (!_loggedInOnlyOnce.value())
        notifyStateChanged();
    return _loggedInOnlyOnce.value();
}

bool ConnectionManager::validateCredentials()
{
    log()->info(QStringLiteral("Validating credentials."));
    _credentialsValidated.willUpdateValue();
    _credentialsValidated.setValue(!_om->username().isEmpty() && !_om->password().isEmpty());
    notifyStateChanged();
    return _credentialsValidated.value();
}

void ConnectionManager::discoveredServices(const ServiceList& services)
{
    assertMainThread();
    log()->info(QStringLiteral("Discovered services"));
    if (!_vncServiceFound.isUpdating() && !_sshServiceFound.isUpdating()) {
        log()->info(QStringLiteral("Not discovering anymore, returning."));
        return;
    }

    bool vncFiled = false;
    bool sshFiled = false;
    for (const std::shared_ptr<Service>& service : services) {
        if (!service)
            continue;
        if (service->serviceType() == ServiceTypeVNC) {
            std::shared_ptr<VNCService> vnc = std::dynamic_pointer_cast<VNCService>(service);
            if (!vnc) {
                vnc = std::make_shared<VNCService>();
                vnc->setName(service->name());
                vnc->setIp(service->ip());
                vnc->setPort(service->port());
            }
            _om->setVncService(vnc);
            vncFiled = true;
        } else if (service->serviceType() == ServiceTypeSSH) {
            _om->setSshService(service);
            sshFiled = true;
        }
    }
    log()->info(QStringLiteral("discoveredServices: vncServiceFound currentState=%1, om.vncService=%2")
                    .arg(_vncServiceFound.currentState())
                    .arg(describe(_om->vncService())));

    if (_vncServiceFound.isUpdating()) {
        _vncServiceAnnounced = vncFiled;
        // An announced server is never the managed one, which is announced nowhere.
        _vncServerManaged = false;
        if (vncFiled && preferUsersOwnServer())
            log()->info(QStringLiteral("Serving this user's VNC server at 127.0.0.1:%1 rather than the announced one")
                            .arg(ScreenSharingControl::defaultPort()));
        _vncServiceFound.setValue(vncFiled || fileScreenSharingFallback());
    }
    if (_sshServiceFound.isUpdating())
        _sshServiceFound.setValue(sshFiled);

    if (areLocalServicesReady()) {
        _vncServiceProbed.willUpdateValue();
        notifyStateChanged();
        launchVNCProbe();
    } else {
        notifyLocalServicesNotReady();
    }
}

bool ConnectionManager::fileScreenSharingFallback()
{
    if (!ScreenSharingControl::isRunning()
        // Not while another user holds its port (nothing there yet is fine: it may be starting).
        || !ServiceFinder::listenersAreOwnOrRoot(QStringLiteral("127.0.0.1"), ScreenSharingControl::defaultPort(),
                                                 false))
        return false;
    log()->infoNoConsole(
        QStringLiteral("Local VNC service not found via Bonjour, but it is running.  Applying default settings"));
    auto vnc = std::make_shared<VNCService>();
    vnc->setName(QStringLiteral("localhost"));
    vnc->setIp(QStringLiteral("127.0.0.1"));
    vnc->setPort(ScreenSharingControl::defaultPort());
    vnc->setServiceType(ServiceTypeVNC);
    _om->setVncService(vnc);
    _vncServiceAnnounced = false;
    _vncServerManaged = ScreenSharingControl::isManagedServerRunning();
    return true;
}

bool ConnectionManager::preferUsersOwnServer()
{
    // Any local user may announce one of root's VNC servers as this host's:
    // a server of the user's own at the Screen Sharing port comes before it.
    const std::shared_ptr<VNCService> announced = _om->vncService();
    if (!announced || ServiceFinder::listenersAreUsersOwn(announced->ip(), announced->port())
        || !ServiceFinder::listenersAreUsersOwn(QStringLiteral("127.0.0.1"), ScreenSharingControl::defaultPort()))
        return false;
    return fileScreenSharingFallback();
}

void ConnectionManager::passOverAnnouncedService()
{
    const std::shared_ptr<VNCService> vnc = _om->vncService();
    log()->info(QStringLiteral("The service announced at %1:%2 does not answer as a VNC server; passing it over")
                    .arg(vnc ? vnc->ip() : QString())
                    .arg(vnc ? vnc->port() : 0));
    _om->setVncService(nullptr);
    if (fileScreenSharingFallback()) {
        launchVNCProbe();
        return;
    }
    _vncServiceAnnounced = false;
    _vncServiceFound.setValue(false);
    _vncServiceProbed = StateVariable();
    notifyLocalServicesNotReady();
}

bool ConnectionManager::areLocalServicesReady() const
{
    return _vncServiceFound.value() && (!_om->isSSHEnabled() || _sshServiceFound.value());
}

bool ConnectionManager::areLocalServicesUpdating() const
{
    return _vncServiceFound.isUpdating() || _sshServiceFound.isUpdating();
}

bool ConnectionManager::isVNCServiceBeingProbed() const
{
    return _vncServiceProbed.isUpdating();
}

void ConnectionManager::cancelServiceDiscovery()
{
    // No automatic start stands behind the next attempt any more.
    _reconnectAfterAutoStart = false;
    _sda->setDelegate(nullptr);
    _vncServiceFound = StateVariable();
    _sshServiceFound = StateVariable();
    _vncServiceProbed = StateVariable();
    notifyStateChanged();
}

void ConnectionManager::cancelVNCServiceProbe()
{
    // The probe runs on; its report finds the step not updating and is dropped.
    _vncServiceProbed = StateVariable();
    notifyStateChanged();
}

void ConnectionManager::launchVNCProbe()
{
    const std::shared_ptr<VNCService> vnc = _om->vncService();
    launchVNCProbeWithAddress(vnc ? vnc->ip() : QStringLiteral(""), vnc ? vnc->port() : 0);
}

void ConnectionManager::launchLocalhostVNCProbe()
{
    const std::shared_ptr<VNCService> vnc = _om->vncService();
    launchVNCProbeWithAddress(QStringLiteral("localhost"), vnc ? vnc->port() : 0);
}

void ConnectionManager::launchVNCProbeWithAddress(const QString& address, int port)
{
    // A VNC server that black-lists an address after a few connections that
    // never authenticate (TigerVNC: five) would soon refuse every viewer
    // coming through our proxy if each connect sequence probed it: the same
    // server listening on the same sockets gives the same answer.
    const QList<quint64> listener = VNCProbe::localListener(address, port);
    if (_probeAnswer && !listener.isEmpty() && listener == _probeAnswer->listener) {
        log()->info(QStringLiteral("Reusing the VNCProbe answer for %1:%2; the server is unchanged").arg(address).arg(port));
        // Reported from the loop, as a probe reports.
        QTimer::singleShot(0, _timerContext.get(), [this] {
            if (_vncServiceProbed.isUpdating())
                finishProbeStep(_probeAnswer);
        });
        return;
    }
    log()->info(QStringLiteral("Launching VNCProbe for %1:%2").arg(address).arg(port));
    // Owns itself until its report has been handled (deleted later there).
    auto* probe = new VNCProbe(address, port);
    probe->setServerInfo(QVariant::fromValue(listener));
    probe->setDelegate(this);
}

void ConnectionManager::probeDidComplete(VNCProbe* probe)
{
    assertMainThread();
    probe->deleteLater();
    if (!_vncServiceProbed.isUpdating())
        return;
    std::optional<ProbeAnswer> answer;
    if (probe->wasRefused()) {
        // A VNC server is there, and refused the probe (TigerVNC once it
        // black-lists the probe's address): what it said describes the
        // refusal, not the server. The facts known stay; with none, the
        // sign-in goes on without them, and the next connect sequence asks
        // again.
        log()->info(QStringLiteral("The VNC server refused the probe; keeping what is known of it"));
        answer = _probeAnswer.value_or(ProbeAnswer{});
        answer->factsKnown = _probeAnswer.has_value();
    } else if (probe->didSucceed()) {
        answer = ProbeAnswer{probe->serverInfo().value<QList<quint64>>(), probe->vncVersion(), probe->osType(),
                             probe->supportsDHAuthentication()};
        // Kept only for a server known by its listening sockets; a failure forgets it.
        _probeAnswer = !answer->listener.isEmpty() ? answer : std::nullopt;
    } else {
        _probeAnswer.reset();
    }
    // Avahi does not say who announced a service, and any local user may
    // announce one of root's ports (sshd, cupsd) as this host's VNC server:
    // one that listens and does not answer as a VNC server is passed over.
    // (Nothing listening there is a server that is down: the sign-in goes on.)
    const bool listened = !probe->serverInfo().value<QList<quint64>>().isEmpty();
    if (!answer && _vncServiceAnnounced && listened) {
        passOverAnnouncedService();
        return;
    }
    finishProbeStep(answer);
}

void ConnectionManager::finishProbeStep(const std::optional<ProbeAnswer>& answer)
{
    if (answer && answer->factsKnown) {
        if (const std::shared_ptr<VNCService> vnc = _om->vncService()) {
            vnc->setVersion(answer->version);
            vnc->setComputerType(answer->osType);
            vnc->setSupportsDHAuthentication(answer->supportsDHAuthentication);
        }
    }
    _vncServiceProbed.setValue(true);
    notifyStateChanged();
    doJingleLogin();
}

void ConnectionManager::doJingleLogin()
{
    assertMainThread();
    log()->info(QStringLiteral("Logging in"));
    if (!areLocalServicesReady())
        return;
    log()->info(QStringLiteral("Can login, setting credentials and login target"));

    const QString hostID = _om->hostID();
    const std::shared_ptr<VNCService> vnc = _om->vncService();
    const bool ssh = _om->isSSHEnabled();
    const bool tiger = isTiger();
    AppMetadataManager* app = AppMetadataManager::sharedAppMetadataManager();

    // The engine reads these on its own thread once the target is set, so
    // every key goes before the target.
    std::vector<std::pair<const char*, QByteArray>> config;
    config.emplace_back("JingleKVResourceID", hostID.left(8).toUtf8());
    config.emplace_back("JingleKVHostname", _om->hostname().toUtf8());
    config.emplace_back("JingleKVUsername", _om->username().toUtf8());
    config.emplace_back("JingleKVPassword", _om->password().toUtf8());
    config.emplace_back("JingleKVServiceName", "vnc");
    config.emplace_back("JingleKVIsServer", "true");
    config.emplace_back("JingleKVIsClient", "false");
    config.emplace_back("JingleKVOSTyype", "MAC");
    config.emplace_back("JingleKVAppName", app->appName().toUtf8());
    config.emplace_back("JingleKVVersion", app->version().toUtf8());
    // Viewers then take the account password for the VNC password: only the
    // managed server has it, the user's own keeps its own.
    config.emplace_back("JingleKVAutoManageVNCPwd", flag(_om->autoManageVNCPassword() && _vncServerManaged));
    config.emplace_back("JingleKVEncryptionEnabled", flag(!tiger));
    config.emplace_back("JingleKVSSHEnabled", flag(ssh));
    if (ssh)
        config.emplace_back("JingleKVSSHTunnelPort", QByteArray::number(vnc ? vnc->port() : 0));
    config.emplace_back("JingleKVMacUsername", fullUserName().toUtf8());
    config.emplace_back("JingleKVConnectionType", jingleConnectionType());
    config.emplace_back("JingleKVVNCVersion", vnc ? vnc->version().toUtf8() : QByteArray(""));
    config.emplace_back("JingleKVSupportsDHAuth", flag(vnc && vnc->supportsDHAuthentication()));
    config.emplace_back("JingleKVOSVersion", QByteArray::number(OptionsManager::appKitVersionNumber, 'f', 2));
    config.emplace_back("JingleKVHostID", hostID.toUtf8());
    if (tiger)
        config.emplace_back("JingleKVColorSettings", "ServerDecides");
    for (const auto& [key, value] : config)
        _jc->setValue(value.constData(), key);

    _jc->setLoginTarget(2);
    startJingleLoginTimeoutTimer();
}

const char* ConnectionManager::jingleConnectionType() const
{
    switch (_om->googleConnectionMethod()) {
    case 1:
        return "JingleConnectionHTTP";
    case 2:
        return "JingleConnectionXMPP";
    default:
        return "JingleConnectionHTTPS";
    }
}

void ConnectionManager::doJingleLogout()
{
    log()->info(QStringLiteral("Logging out"));
    _jc->setLoginTarget(0);
    notifyStateChanged();
}

void ConnectionManager::disconnect()
{
    log()->info(QStringLiteral("Disconnecting..."));
    doJingleLogout();
}

void ConnectionManager::cancelConnect()
{
    log()->info(QStringLiteral("Canceling connect..."));
    _reconnectAfterAutoStart = false;
    _timeLeftUntilReconnect = 0;
    notifyStateChanged();
    if (_reconnectTimer)
        _reconnectTimer->stop();
    setReconnectTimer(nullptr);
    doJingleLogout();
}

void ConnectionManager::cancelAttempt()
{
    cancelConnect();
    // An attempt whose search found no VNC (or SSH) server ended there, before
    // any sign-in: its steps end with it, or the window would go on showing
    // them as an attempt under way.
    if (_vncServiceFound.isKnown() && !areLocalServicesReady())
        cancelServiceDiscovery();
}

std::shared_ptr<Service> ConnectionManager::currentService() const
{
    if (_om->isSSHEnabled())
        return _om->sshService();
    return _om->vncService();
}

bool ConnectionManager::isTiger()
{
    return std::floor(OptionsManager::appKitVersionNumber) <= 824;
}

void ConnectionManager::didFinishBuildingApplicationList()
{
    _applicationListBuilt.setValue(true);
}

// --- login time-out and reconnect countdown ----------------------------------------------

void ConnectionManager::startJingleLoginTimeoutTimer()
{
    ++_currentLoginAttempt;
    log()->infoNoConsole(QStringLiteral("Starting Jingle Login Timeout timer %1, state %2")
                             .arg(_currentLoginAttempt)
                             .arg(getJingleLoginState()));
    const int attempt = _currentLoginAttempt;
    QTimer::singleShot(timings().loginTimeout, _timerContext.get(), [this, attempt] { checkJingleLoginTimeout(attempt); });
}

void ConnectionManager::checkJingleLoginTimeout(int attempt)
{
    const int state = getJingleLoginState();
    log()->infoNoConsole(QStringLiteral("Checking Jingle Login Timeout me %1 vs global %2, state %3")
                             .arg(attempt)
                             .arg(_currentLoginAttempt)
                             .arg(state));
    if (attempt != _currentLoginAttempt || state != 2)
        return;
    log()->debug(QStringLiteral("Jingle Login Timeout expired -- cancelling connect, and reconnecting"));
    // A DNS server that never answers leaves the engine no cause of its own:
    // the lookup still waiting is the cause, told before the attempt ends.
    _jc->loginTimedOut();
    reportFailureCause();
    cancelConnect();
    attemptReconnect();
}

void ConnectionManager::attemptReconnectWithInterval(int seconds)
{
    log()->info(QStringLiteral("Attempting reconnect..."));
    _timeLeftUntilReconnect = seconds;
    notifyStateChanged();
    if (_reconnectTimer)
        _reconnectTimer->stop();
    auto* timer = new QTimer(_timerContext.get());
    timer->setInterval(timings().reconnectTick);
    QObject::connect(timer, &QTimer::timeout, _timerContext.get(), [this, timer] { reconnectCountdown(timer); });
    timer->start();
    setReconnectTimer(timer);
}

void ConnectionManager::attemptReconnect()
{
    _reconnectAfterAutoStart = false;
    attemptReconnectWithInterval(10);
}

void ConnectionManager::attemptReconnectAfterAutoStart()
{
    _reconnectAfterAutoStart = true;
    attemptReconnectWithInterval(3);
}

void ConnectionManager::reconnectCountdown(QTimer* timer)
{
    log()->debug(QStringLiteral("reconnect countdown time left=%1, timer = %2")
                     .arg(_timeLeftUntilReconnect)
                     .arg(quintptr(timer), 0, 16));
    --_timeLeftUntilReconnect;
    // Stopped before connect runs: what connect reports may start a new countdown.
    if (_timeLeftUntilReconnect <= 0)
        timer->stop();
    if (_timeLeftUntilReconnect > 0)
        notifyStateChanged();
    else if (_timeLeftUntilReconnect == 0)
        connect();
}

// --- sleep and wake -------------------------------------------------------------------------

void ConnectionManager::computerWillSleep()
{
    log()->info(QStringLiteral("Computer will sleep"));
    _successfullyWoken = false;
    const int target = _jc->getLoginTarget();
    if (target == 2 || target == 1) {
        _wasConnectedBeforeSleep = true;
        if (getJingleLoginState() == 1)
            disconnect();
        else
            cancelConnect();
    } else {
        _wasConnectedBeforeSleep = false;
    }
    _wakeTimeFailureLogged = false;
    scheduleSleepCheck(std::nullopt);
}

void ConnectionManager::scheduleSleepCheck(std::optional<unsigned> count)
{
    QTimer::singleShot(timings().sleepCheck, _timerContext.get(), [this, count] { checkIfSleptTimer(count); });
}

void ConnectionManager::checkIfSleptTimer(std::optional<unsigned> count)
{
    const SleepWakeMonitor::WakeTimeReading reading = SleepWakeMonitor::readWakeTime();
    // Unreadable counts as unchanged: the chain then ends at the did-wake report or the last check.
    const WakeTime wake = reading.ok() ? WakeTime{reading.time.seconds, reading.time.microseconds} : _lastWakeTime;
    if (!reading.ok() && !_wakeTimeFailureLogged) {
        _wakeTimeFailureLogged = true;
        log()->info(QStringLiteral("Could not read the system wake time; waiting for the wake report"));
    }
    log()->debug(QStringLiteral("WAKEDEBUG - Old waketime: %1  New waketime: %2  Return: %3  Size: %4")
                     .arg(_lastWakeTime.seconds)
                     .arg(wake.seconds)
                     .arg(reading.result)
                     .arg(qulonglong(reading.size)));

    if (!(wake == _lastWakeTime) && wake.seconds != 0) {
        if (_successfullyWoken) {
            _lastWakeTime = wake;
            log()->infoNoConsole(QStringLiteral("Successfully woken already."));
        } else {
            log()->infoNoConsole(QStringLiteral("Awake from sleep - Old waketime: %1  New waketime: %2")
                                     .arg(_lastWakeTime.seconds)
                                     .arg(wake.seconds));
            _lastWakeTime = wake;
            computerDidWake();
        }
        return;
    }
    if (_successfullyWoken) {
        log()->infoNoConsole(QStringLiteral("Successfully woken already."));
        return;
    }
    const unsigned checks = count ? *count + 1 : 1;
    if (checks % 10 == 0)
        log()->info(QStringLiteral("OS still not asleep after %1 seconds").arg(checks));
    if (checks > 299) {
        log()->info(QStringLiteral("Giving up waiting for OS to sleep; re-logging into Jingle"));
        computerDidWake();
    } else {
        scheduleSleepCheck(checks);
    }
}

void ConnectionManager::computerDidWake()
{
    log()->info(QStringLiteral("Computer awake from sleep"));
    // Also when logind's own wake report never came: later sleeps must still wait for the sign-out.
    _sleepMonitor->noteWake();
    if (_wasConnectedBeforeSleep && !_successfullyWoken)
        connectAfterWake();
    _successfullyWoken = true;
}

void ConnectionManager::connectAfterWake()
{
    log()->info(QStringLiteral("Connecting after wake from sleep..."));
    if (!validateCredentials() || !takeShortJidLock())
        return;
    if (areLocalServicesReady()) {
        _vncServiceProbed.willUpdateValue();
        notifyStateChanged();
        QTimer::singleShot(timings().probeAfterWake, _timerContext.get(), [this] { launchLocalhostVNCProbe(); });
    } else {
        notifyLocalServicesNotReady();
    }
}

// --- the engine's reports ---------------------------------------------------------------------

void ConnectionManager::OnLoginStateChange(int state)
{
    assertMainThread();
    log()->debug(QStringLiteral("OnLoginStateChange, loginState=%1").arg(state));
    if (state == 1)
        signedInReaction();
    if (state == 0 || state == 4)
        signedOutReaction();
    if (state == 2 || state == 4)
        startJingleLoginTimeoutTimer();
    // Each attempt starts with a signing-in report, and may fail anew.
    if (state == 1 || state == 2)
        _reportedFailureCause.clear();
    notifyStateChanged();
}

void ConnectionManager::OnServerConnectionFailure(const ServerConnectionFailure& failure)
{
    assertMainThread();
    // A newer sign-in request has cleared it: it concerns an attempt that is over.
    if (_jc->getServerFailure() != failure)
        return;
    // The login state stays as it is (the login time-out still ends a sign-in
    // that hangs); the user learns the cause now.
    reportFailureCause();
    notifyStateChanged();
}

void ConnectionManager::signedInReaction()
{
    log()->info(QStringLiteral("Signed in."));
    _fullJid = _jc->getJIDStr();
    // Another copy signed in with this full JID does not stop the sign-in.
    LockManager::sharedLockManager()->setLockUsingFullJid(_fullJid);
    if (isTiger())
        makeJingleListenForIncomingTunnel();
    else if (!_listeningServerProxy)
        initializeVNCServerProxyAndListen();
    registerServer();
}

void ConnectionManager::registerServer()
{
    if (_serverInfoApi) {
        _serverInfoApi->cancel();
        _serverInfoApi->deleteLater();
    }
    _serverInfoApi = new ServerInfoApi(_registryEvents.get(), _timerContext.get());
    const QVariantMap info{
        {QStringLiteral("jid"), _fullJid},
        {QStringLiteral("server_name"), _om->hostname()},
        {QStringLiteral("server_mac_address"), WOLManager::hostMacAddress().asString()},
        {QStringLiteral("router_mac_address"), WOLManager::routerMacAddress().asString()},
    };
    _serverInfoApi->addServerWithInfo(info, _om->username());
    log()->infoNoConsole(QStringLiteral("Registered Server."));
}

void ConnectionManager::signedOutReaction()
{
    _listeningServerProxy = nullptr;
    LockManager::sharedLockManager()->releaseLockUsingFullJid(_fullJid);
    _fullJid = QString();
    _activeServerProxies.clear();
    // Every proxy made for this sign-in: the listening one, the clients' ones
    // and any displaced from the map that still relays.
    const QList<ServerProxy*> proxies = _timerContext->findChildren<ServerProxy*>(Qt::FindDirectChildrenOnly);
    for (ServerProxy* proxy : proxies)
        discardProxy(proxy);
    // The relays are closed: no client is connected any more.
    _clientProxies.clear();
    updateSampling();
}

void ConnectionManager::updateSampling()
{
    AnalyticsManager* analytics = AnalyticsManager::sharedAnalyticsManager();
    if (_clientProxies.isEmpty())
        analytics->stop();
    else
        analytics->start();
}

void ConnectionManager::discardProxy(ServerProxy* proxy)
{
    // Its close report would find nothing left to do.
    proxy->setDelegate(nullptr);
    proxy->stop();
    proxy->setParent(nullptr);
    proxy->deleteLater();
}

void ConnectionManager::initializeVNCServerProxyAndListen()
{
    log()->debug(QStringLiteral("initializeVNCServerProxyAndListen"));
    auto* proxy = new ServerProxy(_timerContext.get());
    proxy->setDelegate(this);
    _listeningServerProxy = proxy;
    // Reports the port (and arms the engine) before it returns; a listener
    // that cannot start reports nothing and no tunnel is armed for it.
    if (!proxy->startLoopbackServer())
        log()->info(QStringLiteral("The loopback proxy could not listen; no client can connect until the next sign-in"));
}

void ConnectionManager::serverProxyDidBeginListeningOnPort(int port)
{
    log()->debug(QStringLiteral("serverProxyDidBeginListeningOnPort: %1").arg(port));
    makeJingleListenForIncomingTunnelAndConnectToPort(port);
}

void ConnectionManager::makeJingleListenForIncomingTunnelAndConnectToPort(int port)
{
    log()->debug(QStringLiteral("makeJingleListenForIncomingTunnelAndConnectToPort"));
    const std::shared_ptr<Service> service = currentService();
    if (_listeningServerProxy && service)
        _listeningServerProxy->setServerPort(service->port());
    ++_globalDelegateID;
    _jc->listenForJingleTunnelAndConnectLocallyToIP(QStringLiteral("127.0.0.1"), port, _globalDelegateID);
}

void ConnectionManager::makeJingleListenForIncomingTunnel()
{
    log()->debug(QStringLiteral("makeJingleListenForIncomingTunnel"));
    ++_globalDelegateID;
    const std::shared_ptr<Service> service = currentService();
    _jc->listenForJingleTunnelAndConnectLocallyToIP(QStringLiteral("127.0.0.1"), service ? service->port() : 0,
                                                     _globalDelegateID);
}

void ConnectionManager::externalConnectionToProxyDidClose(ServerProxy* proxy)
{
    log()->debug(QStringLiteral("externalConnectionToProxyDidClose"));
    if (getJingleLoginState() != 0)
        proxy->stop();
    // Only the proxy that closed leaves (each close is told once). One filed a
    // moment ago whose local connection has not opened yet is not externally
    // connected either, but it is a client arriving, not one gone.
    _clientProxies.remove(proxy);
    for (auto it = _activeServerProxies.begin(); it != _activeServerProxies.end();) {
        if (it.value() == proxy)
            it = _activeServerProxies.erase(it);
        else
            ++it;
    }
    if (proxy != _listeningServerProxy) {
        proxy->setDelegate(nullptr);
        proxy->setParent(nullptr);
        proxy->deleteLater();
    }
    updateSampling();
}

void ConnectionManager::serverProxyDidRefuseServer(ServerProxy*, int port, std::optional<unsigned> owner)
{
    _localServerWarning =
        owner ? QStringLiteral("A program of another user is listening at the VNC port %1; the viewer was not "
                               "connected to it.")
                    .arg(port)
              : QStringLiteral("The owner of the VNC server at port %1 could not be checked; the viewer was not "
                               "connected to it.")
                    .arg(port);
    notifyStateChanged();
}

void ConnectionManager::serverProxyDidReachServer(ServerProxy*)
{
    if (_localServerWarning.isEmpty())
        return;
    _localServerWarning.clear();
    notifyStateChanged();
}

void ConnectionManager::OnRemoteStatusChange(const QVariantMap& status)
{
    // Only the account's own client resources other than this host.
    if (status.value(QStringLiteral("bareJID")).toString() != _jc->getBareJIDStr())
        return;
    if (status.value(QStringLiteral("jid")).toString() == _jc->getJIDStr())
        return;
    if (!status.value(QStringLiteral("isClient")).toBool() || !status.value(QStringLiteral("available")).toBool())
        return;
    _clientSettings.insert(status.value(QStringLiteral("jid")).toString(),
                           QVariantMap{{QStringLiteral("encryptionSupportedByClient"),
                                        status.value(QStringLiteral("encryptionEnabled")).toBool()}});
}

void ConnectionManager::OnJingleListenerStopped()
{
    log()->debug(QStringLiteral("OnJingleListenerStopped"));
}

void ConnectionManager::OnLocalListening(const QVariantMap&) {}

void ConnectionManager::OnTunnelAccepted(const QVariantMap& tunnel)
{
    if (isTiger())
        return;
    ServerProxy* proxy = _listeningServerProxy;
    if (!proxy) {
        // Signed out meanwhile: the engine's connector finds no listener and closes.
        log()->info(QStringLiteral("A tunnel was accepted with no proxy waiting"));
        return;
    }
    const QString jid = tunnel.value(QStringLiteral("jid")).toString();
    if (_applicationListBuilt.isKnown() && _applicationListBuilt.value())
        _jc->sendAppList(_applicationList->applications(), jid);
    const QVariantMap settings = _clientSettings.value(jid).toMap();
    // Decided before the proxy relays its first byte.
    proxy->setUseEncryption(settings.value(QStringLiteral("encryptionSupportedByClient"), false).toBool());
    // A proxy displaced from the same JID relays on until its own close.
    _activeServerProxies.insert(jid, proxy);
    _clientProxies.insert(proxy);
    _listeningServerProxy = nullptr;
    initializeVNCServerProxyAndListen();
    updateSampling();
}

void ConnectionManager::OnTunnelClosed(int)
{
    if (isTiger())
        makeJingleListenForIncomingTunnel();
}

void ConnectionManager::OnExecuteRequest(const QString& request)
{
    log()->infoNoConsole(QStringLiteral("Launching %1").arg(request));
    // The list is complete only once the scan has reported.
    if (!_applicationListBuilt.isKnown() || !_applicationListBuilt.value())
        return;
    // Matched against each entry's own names, never its folders: "share" or "/"
    // must not start every installed application.
    for (const QString& path : _applicationList->applicationsMatching(request))
        launchApplication(path);
}

void ConnectionManager::OnLog(const QString& text)
{
    log()->infoNoConsole(text);
}

// --- platform values -----------------------------------------------------------------------

std::optional<WakeTime> ConnectionManager::readWakeTime()
{
    const SleepWakeMonitor::WakeTimeReading reading = SleepWakeMonitor::readWakeTime();
    if (!reading.ok())
        return std::nullopt;
    return WakeTime{reading.time.seconds, reading.time.microseconds};
}

QString ConnectionManager::fullUserName()
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0)
        size = 16384;
    std::vector<char> buffer(static_cast<size_t>(size));
    passwd entry{};
    passwd* found = nullptr;
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (!found)
        return QString::fromLocal8Bit(qgetenv("USER"));
    const QString gecos = QString::fromUtf8(found->pw_gecos ? found->pw_gecos : "");
    const QString name = gecos.section(QLatin1Char(','), 0, 0);
    return name.isEmpty() ? QString::fromUtf8(found->pw_name) : name;
}
