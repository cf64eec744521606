#pragma once

#include "TCPConnection.h"
#include "TCPService.h"

#include <QList>
#include <QMutex>

#include <unordered_set>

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
class TCPServer : public TCPService {
    Q_OBJECT
public:
    explicit TCPServer(quint16 port, QObject* parent = nullptr);
    ~TCPServer() override;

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

    void handleNewConnectionWithSocket(qintptr socket, const sockaddr* address) override;
    QString description() const override;

    void _addConnection(TCPServerConnection* connection);
    void _removeConnection(TCPServerConnection* connection);

private:
    friend class TCPServerConnection;
    mutable QMutex _connectionsMutex;
    std::unordered_set<TCPServerConnection*> _connections;
    TCPServerDelegate* _delegate = nullptr;
    bool _useEncryption = false;
};

// The connection made for an accepted socket; leaves its server when invalidated.
class TCPServerConnection : public TCPConnection {
    Q_OBJECT
public:
    explicit TCPServerConnection(qintptr socketHandle, QObject* parent = nullptr);
    ~TCPServerConnection() override;

    TCPServer* server() const { return _server; }
    void _setServer(TCPServer* server) { _server = server; }

protected:
    void _invalidate() override;

private:
    TCPServer* _server = nullptr;
};
