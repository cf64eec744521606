#include "TCPServer.h"

#include <QMutexLocker>
#include <QPointer>
#include <QThread>

#include <unistd.h>

TCPServer::TCPServer(quint16 port, QObject* parent)
    : TCPService(port, parent)
{
}

TCPServer::~TCPServer()
{
    stop();
}

bool TCPServer::startUsingRunLoop()
{
    const bool started = TCPService::startUsingRunLoop();
    // The bound address is stored by now: the delegate reads localPort() here.
    if (started && _delegate)
        _delegate->serverDidStart(this);
    return started;
}

void TCPServer::stop()
{
    if (isRunning() && _delegate)
        _delegate->serverWillStop(this);
    TCPService::stop();
    for (TCPServerConnection* connection : allConnections())
        connection->invalidate();
}

QList<TCPServerConnection*> TCPServer::allConnections() const
{
    QMutexLocker lock(&_connectionsMutex);
    return QList<TCPServerConnection*>(_connections.begin(), _connections.end());
}

void TCPServer::handleNewConnectionWithSocket(qintptr socket, const sockaddr* address)
{
    Q_ASSERT(QThread::currentThread() == thread());
    if (_delegate && !_delegate->serverShouldAcceptConnectionFromAddress(this, address)) {
        ::close(int(socket));
        return;
    }
    auto* connection = new TCPServerConnection(socket, this);
    if (!connection->hasSocket()) {
        delete connection; // the socket is closed already
        return;
    }
    // Before the connection is in the set and before any of its events.
    connection->setUseEncryption(_useEncryption);
    _addConnection(connection);
}

void TCPServer::_addConnection(TCPServerConnection* connection)
{
    {
        QMutexLocker lock(&_connectionsMutex);
        _connections.insert(connection);
        connection->_setServer(this);
    }
    if (_delegate)
        _delegate->serverDidOpenConnection(this, connection);
}

void TCPServer::_removeConnection(TCPServerConnection* connection)
{
    if (_delegate)
        _delegate->serverDidCloseConnection(this, connection);
    bool removed;
    {
        QMutexLocker lock(&_connectionsMutex);
        connection->_setServer(nullptr);
        removed = _connections.erase(connection) > 0;
    }
    // Its own callback may still be on the stack.
    if (removed)
        connection->deleteLater();
}

QString TCPServer::description() const
{
    return QString::asprintf("<%s = 0x%08llX | running = %i | local address = %s | %i connections>",
                             metaObject()->className(), static_cast<unsigned long long>(quintptr(this)),
                             int(isRunning()), qPrintable(localAddress().value_or(QStringLiteral("(null)"))),
                             int(allConnections().size()));
}

TCPServerConnection::TCPServerConnection(qintptr socketHandle, QObject* parent)
    : TCPConnection(socketHandle, parent)
{
}

TCPServerConnection::~TCPServerConnection()
{
    // Destroyed with its server still holding it (the server's own teardown):
    // leave the set without a delegate call.
    if (TCPServer* server = _server) {
        QMutexLocker lock(&server->_connectionsMutex);
        server->_connections.erase(this);
    }
}

void TCPServerConnection::_invalidate()
{
    QPointer<TCPServer> server = _server;
    TCPConnection::_invalidate();
    if (server && _server)
        server->_removeConnection(this);
}
