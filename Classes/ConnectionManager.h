#pragma once

#include "ApplicationList.h"
#include "ServerProxy.h"
#include "ServiceDiscoveryAgent.h"
#include "StateVariable.h"
#include "VNCProbe.h"

#include <QMap>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

class JingleClient;
class OptionsManager;
struct ServerConnectionFailure;
class QObject;
class QTimer;
class ServerInfoApi;
class Service;
class SleepWakeMonitor;

// The main window. Told synchronously on the main thread; may call back into
// the controller (for example userRequestedConnectionStateChange) but must not
// expect the controller to have finished the step that told it.
class ConnectionManagerDelegate {
public:
    virtual ~ConnectionManagerDelegate() = default;
    // Something the window shows has changed: redraw from the step variables,
    // the countdown and the engine's login state.
    virtual void connectionStateChanged() = 0;
    // The search ended without the local services a connection needs.
    virtual void localServicesNotReady() = 0;
};

// The controller's timer intervals, in one place so that tests can shorten them.
// Read when a timer is armed.
struct ConnectionManagerTimings {
    std::chrono::milliseconds loginTimeout{10000};
    std::chrono::milliseconds reconnectTick{1000};
    std::chrono::milliseconds sleepCheck{1000};
    std::chrono::milliseconds probeAfterWake{5000};
};

// The last system wake time: seconds and microseconds.
struct WakeTime {
    std::int32_t seconds = 0;
    std::int32_t microseconds = 0;
    bool operator==(const WakeTime&) const = default;
};

// The host's connection controller: takes the host from not connected through
// the credentials, the short JID lock, the local service search and the VNC
// probe to a signed-in engine, keeps it signed in (login time-out, reconnect
// countdown, sign-out before sleep and sign-in after wake) and, while signed
// in, serves the account's clients: a loopback proxy per client tunnel, the
// server registry, remote application launches.
//
// One per process (sharedConnectionManager), never destroyed. Main thread
// only: the window's actions, the discovery, probe and scan reports, the
// engine's forwarded reports and every timer run there.
class ConnectionManager : private ServiceDiscoveryDelegate,
                          private VNCProbeDelegate,
                          private ApplicationListDelegate,
                          private ServerProxyDelegate {
public:
    static ConnectionManager* sharedConnectionManager();
    static ConnectionManagerTimings& timings();

    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    ConnectionManagerDelegate* delegate() const { return _delegate; }
    // Not owned.
    void setDelegate(ConnectionManagerDelegate* delegate) { _delegate = delegate; }

    // --- what the window reads ---------------------------------------------------
    const StateVariable& credentialsValidated() const { return _credentialsValidated; }
    const StateVariable& loggedInOnlyOnce() const { return _loggedInOnlyOnce; }
    const StateVariable& vncServiceFound() const { return _vncServiceFound; }
    const StateVariable& sshServiceFound() const { return _sshServiceFound; }
    const StateVariable& vncServiceProbed() const { return _vncServiceProbed; }
    const StateVariable& applicationListBuilt() const { return _applicationListBuilt; }
    bool reconnectAfterAutoStart() const { return _reconnectAfterAutoStart; }
    // The VNC server found is not the one the Screen Sharing helper started:
    // it keeps its own password, whatever the password options say.
    bool servesUnmanagedServer() const
    {
        return _vncServiceFound.isKnown() && _vncServiceFound.value() && !_vncServerManaged;
    }
    // Seconds left in the reconnect countdown; 0 when none runs.
    int timeLeftUntilReconnect() const { return _timeLeftUntilReconnect; }
    QTimer* reconnectTimer() const { return _reconnectTimer; }
    // Takes the timer; the previous one is stopped and deleted later.
    void setReconnectTimer(QTimer* timer);
    int getJingleLoginState() const;
    int getJingleError() const;
    // The warning for the engine's current error code, with the cause of a
    // failed connection when the engine knows one; else localServerWarning();
    // "" for none.
    QString getWarning() const;
    // Why the last viewer was not relayed to the local server (it belongs to
    // another user); "" once a relay has reached an allowed server, and at connect.
    QString localServerWarning() const { return _localServerWarning; }
    static QString warningForError(int errorCode);
    // Why the connection to the server last failed, in the user's words
    // (ServerConnectionFailure::text); "" when it has not since the last
    // sign-in request.
    QString getFailureCause() const;

    // --- the connect sequence ----------------------------------------------------
    // The connect button: connect, cancel or disconnect, depending on the state.
    void userRequestedConnectionStateChange();
    // The connect button would connect now: no attempt under way, signed out.
    bool connectButtonConnects() const;
    void connect();
    bool validateCredentials();
    void discoveredServices(const ServiceList& services) override;
    bool areLocalServicesReady() const;
    bool areLocalServicesUpdating() const;
    bool isVNCServiceBeingProbed() const;
    void cancelServiceDiscovery();
    void cancelVNCServiceProbe();
    void launchVNCProbe();
    void launchLocalhostVNCProbe();
    void launchVNCProbeWithAddress(const QString& address, int port);
    void probeDidComplete(VNCProbe* probe) override;
    void doJingleLogin();
    // "JingleConnectionHTTPS", "JingleConnectionHTTP" or "JingleConnectionXMPP".
    const char* jingleConnectionType() const;
    void doJingleLogout();
    void disconnect();
    void cancelConnect();
    // The user's Cancel: cancelConnect, and the steps of an attempt that ended
    // without the local services go with it, so that nothing of the attempt
    // stays under way.
    void cancelAttempt();
    // The SSH record with the SSH option on, else the VNC record; may be null.
    std::shared_ptr<Service> currentService() const;
    // Never true on this platform (the build's framework version is current).
    static bool isTiger();
    void didFinishBuildingApplicationList() override;

    // --- keeping the host signed in ------------------------------------------------
    void startJingleLoginTimeoutTimer();
    void checkJingleLoginTimeout(int attempt);
    void attemptReconnectWithInterval(int seconds);
    // A 10 s countdown.
    void attemptReconnect();
    // A 3 s countdown after the window has started Screen Sharing.
    void attemptReconnectAfterAutoStart();
    void reconnectCountdown(QTimer* timer);
    void computerWillSleep();
    // One poll of the wake time; count is the number of checks so far (none on the first).
    void checkIfSleptTimer(std::optional<unsigned> count);
    void computerDidWake();
    void connectAfterWake();

    // --- the engine's reports, forwarded by the facade on the main thread -------------
    // Reacts to the state one report carried. Every report is handled with its
    // own state, so a reconnect that the main thread sees late (4, 2 and 1 all
    // queued) still tears the old proxies down and arms the new session.
    void OnLoginStateChange(int state);
    void OnRemoteStatusChange(const QVariantMap& status);
    void OnJingleListenerStopped();
    void OnLocalListening(const QVariantMap& listening);
    void OnTunnelAccepted(const QVariantMap& tunnel);
    void OnTunnelClosed(int delegateID);
    void OnExecuteRequest(const QString& request);
    void OnLog(const QString& text);
    // Why the engine could not reach or trust its server: on the console and
    // in the window at once, while the sign-in attempt goes on as before.
    void OnServerConnectionFailure(const ServerConnectionFailure& failure);

    // --- serving clients -----------------------------------------------------------------
    // A fresh listening proxy for the next client; arms the engine once it listens.
    void initializeVNCServerProxyAndListen();
    void makeJingleListenForIncomingTunnelAndConnectToPort(int port);
    // Arming without a proxy (only on the oldest systems).
    void makeJingleListenForIncomingTunnel();
    void serverProxyDidBeginListeningOnPort(int port) override;
    void externalConnectionToProxyDidClose(ServerProxy* proxy) override;
    void serverProxyDidRefuseServer(ServerProxy* proxy, int port, std::optional<unsigned> owner) override;
    void serverProxyDidReachServer(ServerProxy* proxy) override;
    ServerProxy* listeningServerProxy() const { return _listeningServerProxy; }

    // --- other state ------------------------------------------------------------------
    JingleClient* jingleClient() const { return _jc.get(); }
    // The own full JID while signed in; a null QString otherwise.
    QString fullJid() const { return _fullJid; }
    int currentLoginAttempt() const { return _currentLoginAttempt; }
    int globalDelegateID() const { return _globalDelegateID; }
    WakeTime lastWakeTime() const { return _lastWakeTime; }
    bool wasConnectedBeforeSleep() const { return _wasConnectedBeforeSleep; }
    bool successfullyWoken() const { return _successfullyWoken; }
    ApplicationList* applicationList() const { return _applicationList.get(); }
    // Full JID of a client -> its proxy (owned; every proxy is stopped at sign-out).
    const QMap<QString, ServerProxy*>& activeServerProxies() const { return _activeServerProxies; }
    // The proxies of accepted tunnels whose relay has not closed, displaced ones
    // included: the clients connected now. Usage sampling runs while there is one.
    const QSet<ServerProxy*>& clientProxies() const { return _clientProxies; }
    // Full JID of a client -> {"encryptionSupportedByClient": bool}.
    const QVariantMap& clientSettings() const { return _clientSettings; }
    ServerInfoApi* serverInfoApi() const { return _serverInfoApi; }

    // The full name of the user running the agent: the password database's GECOS
    // field up to the first comma, or the login name when that is empty.
    static QString fullUserName();
    // The system's last wake time, or none when it cannot be read.
    static std::optional<WakeTime> readWakeTime();

private:
    class FacadeEvents;
    class RegistryEvents;

    ConnectionManager();
    ~ConnectionManager() override;

    void notifyStateChanged();
    void notifyLocalServicesNotReady();
    // The cause of a failed connection on the console, once per attempt.
    void reportFailureCause();
    // The short JID lock step; false (and the window told) when another copy holds it.
    bool takeShortJidLock();
    void signedInReaction();
    void signedOutReaction();
    void registerServer();
    void scheduleSleepCheck(std::optional<unsigned> count);
    // Stops a proxy the controller no longer keeps and deletes it later.
    void discardProxy(ServerProxy* proxy);
    // Usage sampling on while a client is connected, off otherwise.
    void updateSampling();

    // What a successful probe learnt, and of which server.
    struct ProbeAnswer {
        QList<quint64> listener; // VNCProbe::localListener at the launch
        QString version;
        int osType = -1;
        bool supportsDHAuthentication = false;
        // false: a server answered, but what it is remains unknown (it refused the probe).
        bool factsKnown = true;
    };
    // Files the probe's outcome in the VNC record (when it succeeded) and signs in.
    void finishProbeStep(const std::optional<ProbeAnswer>& answer);
    // The VNC record for 127.0.0.1 at the default port, filed when Screen
    // Sharing runs there; false (nothing filed) otherwise.
    bool fileScreenSharingFallback();
    // The announced VNC service did not answer as one: the search goes on as
    // if it had not been announced.
    void passOverAnnouncedService();
    // Takes the Screen Sharing fallback in place of the announced service when
    // the fallback's listener is this user's and the announced one's is not.
    bool preferUsersOwnServer();

    std::unique_ptr<JingleClient> _jc;
    std::unique_ptr<FacadeEvents> _facadeEvents;
    QString _fullJid;
    StateVariable _credentialsValidated;
    StateVariable _vncServiceFound;
    StateVariable _sshServiceFound;
    StateVariable _vncServiceProbed;
    StateVariable _loggedInOnlyOnce;
    StateVariable _applicationListBuilt;
    int _timeLeftUntilReconnect = 0;
    QTimer* _reconnectTimer = nullptr;
    bool _reconnectAfterAutoStart = false;
    OptionsManager* _om = nullptr;
    std::unique_ptr<ServiceDiscoveryAgent> _sda;
    ConnectionManagerDelegate* _delegate = nullptr;
    ServerProxy* _listeningServerProxy = nullptr;
    QMap<QString, ServerProxy*> _activeServerProxies;
    QSet<ServerProxy*> _clientProxies;
    // The last probe's answer, reused while the same server listens.
    std::optional<ProbeAnswer> _probeAnswer;
    // The VNC record came from an announcement (not the Screen Sharing fallback).
    bool _vncServiceAnnounced = false;
    // The VNC record is the server the Screen Sharing helper started.
    bool _vncServerManaged = false;
    QVariantMap _clientSettings;
    int _currentLoginAttempt = 0;
    ServerInfoApi* _serverInfoApi = nullptr;
    std::unique_ptr<RegistryEvents> _registryEvents;
    WakeTime _lastWakeTime;
    bool _wasConnectedBeforeSleep = true;
    bool _successfullyWoken = true;
    std::unique_ptr<ApplicationList> _applicationList;
    bool _applicationListReady = false;
    int _globalDelegateID = 0;
    // Parent of the controller's timers and proxies: they die with it.
    std::unique_ptr<QObject> _timerContext;
    // The system's sleep and wake reports (logind).
    std::unique_ptr<SleepWakeMonitor> _sleepMonitor;
    bool _wakeTimeFailureLogged = false;
    QString _reportedFailureCause;
    QString _localServerWarning;
};
