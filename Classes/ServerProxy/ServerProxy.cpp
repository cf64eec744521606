#include "ServerProxy.h"

#include "Logger.h"

#include <QThread>

ServerProxy::ServerProxy(QObject* parent)
    : QObject(parent)
    , loopbackServer(new TCPServer(0, this))
{
    // Encrypted unless the client's status says otherwise.
    loopbackServer->setUseEncryption(true);
    // Only the engine's tunnel connector, which runs in this process, may
    // connect: another local program would read the VNC server's bytes.
    loopbackServer->setPeerRequirement(TCPServer::PeerRequirement::ThisProcess);
    loopbackServer->setDelegate(this);
}

ServerProxy::~ServerProxy()
{
    _delegate = nullptr;
    loopbackServer->setDelegate(nullptr);
    if (loopbackConnection)
        loopbackConnection->setDelegate(nullptr);
    if (serverConnection)
        serverConnection->setDelegate(nullptr);
    loopbackServer->stop();
    // Children (listener, server connection) go with the QObject.
}

bool ServerProxy::startLoopbackServer()
{
    Q_ASSERT(QThread::currentThread() == thread());
    return loopbackServer->startUsingRunLoop();
}

int ServerProxy::localPort() const
{
    return loopbackServer->localPort();
}

bool ServerProxy::useEncryption() const
{
    return loopbackServer->useEncryption();
}

void ServerProxy::setUseEncryption(bool useEncryption)
{
    loopbackServer->setUseEncryption(useEncryption);
    // Nothing has been read from the tunnel side yet (its reads wait for the
    // server side), so both key streams can start over at counter 0.
    if (loopbackConnection)
        loopbackConnection->setUseEncryption(useEncryption);
    _encryptionDecided = true;
    connectToServerIfReady();
}

void ServerProxy::connectToServerWithAddr(const QString& address, int port)
{
    auto* connection = new TCPConnection(address, quint16(port), this);
    connection->setDelegate(this);
    serverConnection = connection;
}

void ServerProxy::connectToServerIfReady()
{
    if (_encryptionDecided && _isExternallyConnected && !serverConnection && !_closed)
        connectToServerWithAddr(QStringLiteral("127.0.0.1"), _serverPort);
}

bool ServerProxy::serverSideOpen() const
{
    return serverConnection && serverConnection->isValid();
}

void ServerProxy::stop()
{
    // Invalidates the tunnel side, which closes the relay and reports it.
    loopbackServer->stop();
    if (serverConnection)
        closeRelay();
}

void ServerProxy::serverDidStart(TCPServer* server)
{
    if (_delegate)
        _delegate->serverProxyDidBeginListeningOnPort(server->localPort());
}

bool ServerProxy::serverShouldAcceptConnectionFromAddress(TCPServer*, const sockaddr*)
{
    // One proxy serves one tunnel: a second local connection is refused rather
    // than left to displace the first.
    if (_accepted) {
        Logger::sharedLogger()->error(QStringLiteral("Proxy refused a second local connection"));
        return false;
    }
    return true;
}

void ServerProxy::serverDidOpenConnection(TCPServer*, TCPServerConnection* connection)
{
    _accepted = true;
    loopbackConnection = connection;
    connection->setDelegate(this);
    // Held until the server side is open; see the class comment.
    connection->setReadPaused(true);
}

void ServerProxy::connectionDidOpen(TCPConnection* connection)
{
    if (connection == loopbackConnection) {
        _isExternallyConnected = true;
        connectToServerIfReady();
    } else if (connection == serverConnection) {
        // Before any byte is read from it or written to it.
        if (!acceptServer())
            return;
        if (_delegate)
            _delegate->serverProxyDidReachServer(this);
        if (loopbackConnection)
            loopbackConnection->setReadPaused(false);
    }
}

bool ServerProxy::acceptServer()
{
    std::optional<unsigned> owner;
    if (serverConnection->serverIsOwnOrRoot(&owner))
        return true;
    const int port = serverConnection->remotePort();
    Logger::sharedLogger()->error(
        owner ? QStringLiteral("Refused the local server at 127.0.0.1:%1: it belongs to user %2, not to this user or root")
                    .arg(port)
                    .arg(*owner)
              : QStringLiteral("Refused the local server at 127.0.0.1:%1: its owner could not be found").arg(port));
    if (_delegate)
        _delegate->serverProxyDidRefuseServer(this, port, owner);
    closeRelay();
    return false;
}

void ServerProxy::connectionDidFailOpening(TCPConnection* connection)
{
    if (connection == serverConnection) {
        // Closing the tunnel side tells the client at once instead of leaving
        // its session hanging on a server that is not there.
        Logger::sharedLogger()->error(
            QStringLiteral("Unable to connect to the local server at 127.0.0.1:%1").arg(_serverPort));
        closeRelay();
    } else if (connection == loopbackConnection) {
        closeRelay();
    }
}

void ServerProxy::connectionDidClose(TCPConnection*)
{
    closeRelay();
}

void ServerProxy::connectionPeerDidCloseWhileReadPaused(TCPConnection* connection)
{
    // The tunnel side is held until the server side opens; a client that
    // leaves meanwhile ends the relay now rather than when the connect to the
    // server finally succeeds or times out.
    if (connection != loopbackConnection || serverSideOpen())
        return;
    Logger::sharedLogger()->info(
        QStringLiteral("The client left before the local server at 127.0.0.1:%1 answered").arg(_serverPort));
    closeRelay();
}

void ServerProxy::connectionDidReceiveData(TCPConnection* connection, const QByteArray& data)
{
    TCPConnection* destination = nullptr;
    if (connection == serverConnection) {
        Logger::sharedLogger()->infoNoConsole(QStringLiteral("server did write %1").arg(data.size()));
        destination = loopbackConnection;
    } else if (connection == loopbackConnection) {
        Logger::sharedLogger()->infoNoConsole(QStringLiteral("iphone did write %1").arg(data.size()));
        destination = serverConnection;
    } else {
        return;
    }
    // A failed write invalidates the destination, which closes the relay.
    if (!destination || !destination->sendData(data))
        return;
    if (destination->bytesToWrite() > kHighWaterBytes)
        connection->setReadPaused(true);
}

void ServerProxy::connectionDidWriteData(TCPConnection* connection)
{
    if (connection->bytesToWrite() > kLowWaterBytes)
        return;
    TCPConnection* source = nullptr;
    if (connection == serverConnection)
        source = loopbackConnection;
    else if (connection == loopbackConnection && serverSideOpen())
        source = serverConnection;
    if (source && source->readPaused())
        source->setReadPaused(false);
}

void ServerProxy::closeRelay()
{
    if (_closed)
        return;
    _closed = true;
    TCPConnection* server = serverConnection;
    TCPServerConnection* loopback = loopbackConnection;
    serverConnection = nullptr;
    loopbackConnection = nullptr;
    if (server)
        server->setDelegate(nullptr);
    if (loopback)
        loopback->setDelegate(nullptr);
    if (server) {
        server->invalidate();
        server->deleteLater(); // its callback may be on the stack
    }
    if (loopback)
        loopback->invalidate(); // leaves the listener, which deletes it later
    _isExternallyConnected = false;
    if (_delegate)
        _delegate->externalConnectionToProxyDidClose(this);
}
