#pragma once

#include "TCPServer.h"

#include <QObject>
#include <QPointer>

#include <optional>

class ServerProxy;

// Told about one proxy, on the main thread. Must not delete the proxy inside a
// call (deleteLater it).
class ServerProxyDelegate {
public:
    virtual ~ServerProxyDelegate() = default;
    // The loopback listener is bound and listening at port.
    virtual void serverProxyDidBeginListeningOnPort(int port) = 0;
    // The relayed connection ended; both sides are closed. Told once.
    virtual void externalConnectionToProxyDidClose(ServerProxy* proxy) = 0;
    // The server side reached a socket of another user (owner, when known) at
    // port and was closed before any byte passed; the close report follows.
    virtual void serverProxyDidRefuseServer(ServerProxy* proxy, int port, std::optional<unsigned> owner)
    {
        (void)proxy, (void)port, (void)owner;
    }
    // The server side reached a server of this user or root; the relay starts.
    virtual void serverProxyDidReachServer(ServerProxy* proxy) { (void)proxy; }
};

// Relays one client's tunnel to the local VNC (or SSH) server: a loopback
// listener at a port the system picks takes the tunnel connector's one
// connection, and the proxy copies bytes between it and a connection to
// 127.0.0.1 at the server port. Only the tunnel side is encrypted. The
// listener takes connections from this process only (the connector runs here),
// and the server side relays only to a server of this user or root: any local
// user may listen on the port first, and would read the viewer's session.
//
// The tunnel side is not read until the server side is open, so nothing the
// client sends early is lost; the kernel holds it. Writes never block: a side
// that cannot keep up stops the reads of the other side until it drains.
//
// Main thread only.
class ServerProxy : public QObject, private TCPServerDelegate, private TCPConnectionDelegate {
    Q_OBJECT
public:
    explicit ServerProxy(QObject* parent = nullptr);
    ~ServerProxy() override;

    void setDelegate(ServerProxyDelegate* delegate) { _delegate = delegate; }
    ServerProxyDelegate* delegate() const { return _delegate; }

    // Listens on 127.0.0.1; on success the delegate hears the port before this returns.
    bool startLoopbackServer();
    int localPort() const;

    // Takes effect for a tunnel side that has not opened yet. 5900 by default.
    void setServerPort(int port) { _serverPort = port; }
    int serverPort() const { return _serverPort; }

    // The client's choice for the tunnel side; the server side is opened only
    // once this has been called.
    void setUseEncryption(bool useEncryption);
    bool useEncryption() const;

    bool isExternallyConnected() const { return _isExternallyConnected; }
    void setIsExternallyConnected(bool connected) { _isExternallyConnected = connected; }

    void connectToServerWithAddr(const QString& address, int port);
    // Stops the listener; an open relay closes and is reported.
    void stop();

    // Above this many queued bytes on one side, the other side's reads pause.
    static constexpr qint64 kHighWaterBytes = 8 * 1024 * 1024;
    static constexpr qint64 kLowWaterBytes = 2 * 1024 * 1024;

private:
    void serverDidStart(TCPServer* server) override;
    bool serverShouldAcceptConnectionFromAddress(TCPServer* server, const sockaddr* address) override;
    void serverDidOpenConnection(TCPServer* server, TCPServerConnection* connection) override;

    void connectionDidOpen(TCPConnection* connection) override;
    void connectionDidFailOpening(TCPConnection* connection) override;
    void connectionDidClose(TCPConnection* connection) override;
    void connectionDidReceiveData(TCPConnection* connection, const QByteArray& data) override;
    void connectionDidWriteData(TCPConnection* connection) override;
    void connectionPeerDidCloseWhileReadPaused(TCPConnection* connection) override;

    void connectToServerIfReady();
    // Whether the opened server side may be relayed to; otherwise refused and closed.
    bool acceptServer();
    void closeRelay();
    bool serverSideOpen() const;

    TCPServer* loopbackServer;
    QPointer<TCPServerConnection> loopbackConnection;
    QPointer<TCPConnection> serverConnection;
    ServerProxyDelegate* _delegate = nullptr;
    bool _isExternallyConnected = false;
    int _serverPort = 5900;
    bool _encryptionDecided = false;
    bool _accepted = false;
    bool _closed = false;
};
