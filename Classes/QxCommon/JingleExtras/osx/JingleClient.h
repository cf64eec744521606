#pragma once

#include "ServerConnectionFailure.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <atomic>
#include <memory>

class JingleEngine;
class JingleEngineDelegateImplementation;
struct ServerFailure;
class MACAddress;

// Receives the engine's events on the thread that created the JingleClient
// (the main thread), each in a later turn of its event loop and in the order
// in which the engine made them. Not owned by the facade.
//
// The dictionaries:
//  remote status: "jid", "bareJID", "nickname", "ostype", "available",
//    "isServer", "isClient", "sshEnabled", "sshUsername", "sshTunnelPort",
//    "autoManageVNCPwd", "encryptionEnabled", "colorSettings",
//    "hostMacAddress", "routerMacAddress", "supportsDHAuthentication",
//    "macUsername", "vncVersion", "osVersion", "hostId" (flags as bool,
//    texts as QString; "nickname" is "Upgrade Required" for a peer that needs
//    an upgrade, else its host name);
//  tunnel: "jid" (QString, the peer's full JID), "delegateID" (int);
//  listening: "port" (int, loopback), "delegateID" (int);
//  application map: appId -> displayName (both QString), a later entry with
//    the same appId replacing an earlier one.
// Texts are the engine's bytes decoded as UTF-8; bytes that are not UTF-8
// become U+FFFD.
//
// A callback may call the facade (arm a connector, send the application list)
// but must not destroy it.
class JingleClientDelegate {
public:
    virtual ~JingleClientDelegate() = default;

    // The login state or error changed; read them through the facade. Not
    // called for a delegate that takes OnLoginStateReported.
    virtual void OnLoginStateChange() {}
    virtual void OnRemoteStatusChange(const QVariantMap& status) = 0;
    virtual void OnJingleListenerStopped() = 0;
    virtual void OnLocalListening(const QVariantMap& listening) = 0;
    // The engine thread waits until this has returned: the connector map
    // relies on the next connector being armed from here.
    virtual void OnTunnelAccepted(const QVariantMap& tunnel) = 0;
    virtual void OnTunnelClosed(int delegateID) = 0;
    virtual void OnExecuteRequest(const QString& request) = 0;

    // Optional: a delegate that does not implement one of these (its
    // implements...() returns false) receives nothing for it, and the facade
    // builds no payload for it.
    //
    // The login state report with the state and error the engine reported,
    // received in place of OnLoginStateChange(). The getters give the engine's
    // state when the report runs, which may be several reports later: a
    // reconnect reports 4, 2 and 1 within a second or two.
    virtual void OnLoginStateReported(int state, int error)
    {
        (void)state;
        (void)error;
    }
    virtual bool implementsOnLoginStateReported() const { return false; }
    virtual void OnAppListUpdate(const QVariantMap& applications) { (void)applications; }
    virtual bool implementsOnAppListUpdate() const { return false; }
    virtual void OnCurrentAppUpdate(const QString& applicationName) { (void)applicationName; }
    virtual bool implementsOnCurrentAppUpdate() const { return false; }
    // One engine log text.
    virtual void OnLog(const QString& text) { (void)text; }
    virtual bool implementsOnLog() const { return false; }
    // Why the connection to the server failed, as soon as the engine knows
    // it. A failure during sign-in comes with no login state report of its
    // own: the engine stays signing in until the host ends the attempt.
    // getServerFailure() may have moved on by the time this runs.
    virtual void OnServerConnectionFailure(const ServerConnectionFailure& failure) { (void)failure; }
    virtual bool implementsOnServerConnectionFailure() const { return false; }
};

// The host's one way to the connection engine: owns the JingleEngine and its
// delegate implementation, turns the host's strings into the engine's bytes
// and records, and hands the engine's callbacks to its own delegate on the
// thread that created it.
//
// Main thread only (the thread that created it); no operation waits for the
// engine thread. One per process, like the engine.
class JingleClient {
public:
    JingleClient();
    // Destroys the engine, then the delegate implementation. An engine thread
    // waiting in OnTunnelAccepted is released first; callbacks not yet
    // delivered are dropped.
    ~JingleClient();
    JingleClient(const JingleClient&) = delete;
    JingleClient& operator=(const JingleClient&) = delete;

    // The value first, then the key, both zero-terminated UTF-8. A null value
    // or key is logged and changes no setting.
    void setValue(const char* value, const char* key);

    int getLoginState() const;
    int getLoginTarget() const;
    // The engine's error code as it holds it, also one outside the known
    // codes; turning it into a text is the caller's.
    int getError() const;
    // Why the connection to the server last failed; kind None when it has
    // not since the last sign-in request or successful sign-in.
    ServerConnectionFailure getServerFailure() const;
    // The login time-out ends the attempt: when it still waits for a DNS
    // answer, getServerFailure() names that lookup from now on (no
    // OnServerConnectionFailure comes for it). Returns whether it does.
    bool loginTimedOut();
    // The engine's record in the host's terms.
    static ServerConnectionFailure serverConnectionFailure(const ServerFailure& failure);
    // The JID of the last successful sign-in; "" before the first.
    QString getJIDStr() const;
    QString getBareJIDStr() const;
    void setLoginTarget(int target);

    void listenForJingleTunnelAndConnectLocallyToIP(const QString& ip, int port, int delegateID);
    void listenOnLocalLoopbackAndConnectToRemoteJID(const QString& remoteJID, int delegateID);
    // Nothing to do: every relay closes with its tunnel.
    void closeRelay();
    void sendChatRequestToRemoteJID(const QString& remoteJID);
    void sendWolRequestToMACAddress(const MACAddress& address, const QString& remoteJID);
    // Application entries from desktop-entry or bundle paths: the last path
    // component without one trailing ".app" or ".desktop" is the display name,
    // its lower case the identifier.
    void sendAppList(const QStringList& applicationPaths, const QString& remoteJID);
    // The display name sendAppList gives an application path.
    static QString applicationDisplayName(const QString& applicationPath);
    void sendExecuteRequest(const QString& request, const QString& remoteJID);

    JingleClientDelegate* delegate() const { return _delegate.load(); }
    // Not owned. Set it before the first sign-in; events that arrive while no
    // delegate is set are dropped.
    void setDelegate(JingleClientDelegate* delegate) { _delegate.store(delegate); }

    // The engine itself, for tests that need to see below the facade.
    JingleEngine* engineForTesting() const { return _je.get(); }

private:
    std::unique_ptr<JingleEngineDelegateImplementation> _jed;
    std::unique_ptr<JingleEngine> _je;
    // Read on the engine thread at every callback.
    std::atomic<JingleClientDelegate*> _delegate{nullptr};
};
