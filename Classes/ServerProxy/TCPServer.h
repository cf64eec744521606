#pragma once

#include "TCPConnection.h"
#include "TCPService.h"

#include <QList>
#include <QMutex>

#include <atomic>
#include <unordered_set>

class QEventLoop;
class QThread;

class TCPServer;
class TCPServerConnection;

// Told about a server's life and its connections, on the server's thread, with
// the connection set's lock released: a delegate may call allConnections() or
// invalidate connections, but must not delete the server inside a call.
class TCPServerDelegate {
public:
    virtual ~TCPServerDelegate() = default;
    virtual void serverDidStart(TCPServer* server) { (void)server; }
    virtual void serverDidEnableBonjour(TCPServer* server) { (void)server; }
    // address is the peer's, or null. false closes the socket at once.
    virtual bool serverShouldAcceptConnectionFromAddress(TCPServer* server, const sockaddr* address)
    {
        (void)server;
        (void)address;
        return true;
    }
    // The connection joined the set; its own open event comes later.
    virtual void serverDidOpenConnection(TCPServer* server, TCPServerConnection* connection)
    {
        (void)server;
        (void)connection;
    }
    // The connection is leaving the set; it is deleted later.
    virtual void serverDidCloseConnection(TCPServer* server, TCPServerConnection* connection)
    {
        (void)server;
        (void)connection;
    }
    virtual void serverWillDisableBonjour(TCPServer* server) { (void)server; }
    virtual void serverWillStop(TCPServer* server) { (void)server; }
};

// A TCPService that wraps each accepted socket in a TCPServerConnection, owns
// the accepted connections until they are invalidated, and gives each the
// server's tunnel-encryption flag as it stood at the accept.
//
// With connection threads (a subclass's choice; off here) each accepted
// socket gets a thread with an event loop of its own: the connection is made,
// joins the set and is served there, and the delegate's open and close calls
// for it come from that thread. Such a delegate must not wait for the
// server's thread, since stop() waits for the connection threads to end.
class TCPServer : public TCPService {
    Q_OBJECT
public:
    // Makes the connection for an accepted socket (owning the descriptor).
    using ConnectionFactory = TCPServerConnection* (*)(qintptr socketHandle, QObject* parent);

    explicit TCPServer(quint16 port, QObject* parent = nullptr);
    ~TCPServer() override;

    // The kind of connection made for each accepted socket: TCPServerConnection
    // here; a subclass returns the factory of its own connection class.
    virtual ConnectionFactory connectionClass() const;
    // One thread per connection; see the class comment. false here.
    virtual bool useConnectionThreads() const { return false; }

    void setDelegate(TCPServerDelegate* delegate) { _delegate = delegate; }
    TCPServerDelegate* delegate() const { return _delegate; }

    bool startUsingRunLoop() override;
    // Tells serverWillStop() when running, stops listening, then invalidates
    // every connection (each leaves the set).
    void stop() override;

    QList<TCPServerConnection*> allConnections() const;

    bool useEncryption() const { return _useEncryption; }
    // Copied into connections accepted from now on; earlier ones keep theirs.
    void setUseEncryption(bool useEncryption) { _useEncryption = useEncryption; }

    // Which local peers may connect. With ThisProcess, an accepted socket whose
    // other end is not a socket of this process is closed at once and logged,
    // before the delegate hears of it, so it displaces no one. Any by default.
    enum class PeerRequirement { Any, ThisProcess };
    void setPeerRequirement(PeerRequirement requirement) { _peerRequirement = requirement; }
    PeerRequirement peerRequirement() const { return _peerRequirement; }
    // Whether the other end of a connected loopback socket is one of this
    // process's own sockets.
    static bool peerIsThisProcess(int socket);

    void handleNewConnectionWithSocket(qintptr socket, const sockaddr* address) override;
    QString description() const override;

    void _addConnection(TCPServerConnection* connection);
    void _removeConnection(TCPServerConnection* connection);

private:
    friend class TCPServerConnection;
    // The body of one connection thread.
    void serveOnOwnThread(qintptr socket, bool useEncryption, ConnectionFactory make);
    void reapThreads(bool all);

    mutable QMutex _connectionsMutex;
    std::unordered_set<TCPServerConnection*> _connections;
    QList<QThread*> _threads;
    std::atomic<bool> _stopping{false};
    TCPServerDelegate* _delegate = nullptr;
    bool _useEncryption = false;
    PeerRequirement _peerRequirement = PeerRequirement::Any;
};

// The connection made for an accepted socket; leaves its server when invalidated.
class TCPServerConnection : public TCPConnection {
    Q_OBJECT
public:
    explicit TCPServerConnection(qintptr socketHandle, QObject* parent = nullptr);
    ~TCPServerConnection() override;

    // The default connectionClass().
    static TCPServerConnection* create(qintptr socketHandle, QObject* parent);

    TCPServer* server() const { return _server; }
    void _setServer(TCPServer* server) { _server = server; }

protected:
    void _invalidate() override;

private:
    friend class TCPServer;
    TCPServer* _server = nullptr;
    // Set while served on a connection thread: invalidation ends that loop.
    QEventLoop* _threadLoop = nullptr;
};
