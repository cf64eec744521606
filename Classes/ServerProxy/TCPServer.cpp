#include "TCPServer.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMutexLocker>
#include <QPointer>
#include <QThread>

#include "Logger.h"
#include "talk/base/socketowner.h"

#include <unistd.h>

TCPServer::TCPServer(quint16 port, QObject* parent)
    : TCPService(port, parent)
{
}

TCPServer::~TCPServer()
{
    stop();
}

TCPServer::ConnectionFactory TCPServer::connectionClass() const
{
    return &TCPServerConnection::create;
}

bool TCPServer::startUsingRunLoop()
{
    _stopping = false;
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
    // Before the snapshot: a connection thread that joins the set after it
    // sees the flag and ends itself.
    _stopping = true;
    TCPService::stop();
    for (TCPServerConnection* connection : allConnections()) {
        if (connection->thread() == QThread::currentThread())
            connection->invalidate();
        else
            QMetaObject::invokeMethod(connection, [connection] { connection->invalidate(); }, Qt::QueuedConnection);
    }
    reapThreads(true);
}

void TCPServer::reapThreads(bool all)
{
    QList<QThread*> threads;
    {
        QMutexLocker lock(&_connectionsMutex);
        threads.swap(_threads);
    }
    QList<QThread*> running;
    for (QThread* thread : threads) {
        if (all || thread->isFinished()) {
            thread->wait();
            delete thread;
        } else {
            running.append(thread);
        }
    }
    QMutexLocker lock(&_connectionsMutex);
    _threads += running;
}

void TCPServer::serveOnOwnThread(qintptr socket, bool useEncryption, ConnectionFactory make)
{
    if (_stopping) {
        ::close(int(socket));
        return;
    }
    QEventLoop loop;
    TCPServerConnection* connection = make(socket, nullptr);
    if (!connection || !connection->hasSocket()) {
        delete connection; // the socket is closed already
        return;
    }
    connection->setUseEncryption(useEncryption);
    connection->_threadLoop = &loop;
    _addConnection(connection);
    if (_stopping)
        connection->invalidate();
    // Not invalidated yet (a quit before exec() would be lost).
    if (connection->runLoop())
        loop.exec();
    // Invalidated: leave the set from this thread, then go.
    connection->_threadLoop = nullptr;
    if (_delegate)
        _delegate->serverDidCloseConnection(this, connection);
    {
        QMutexLocker lock(&_connectionsMutex);
        connection->_setServer(nullptr);
        _connections.erase(connection);
    }
    delete connection;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QList<TCPServerConnection*> TCPServer::allConnections() const
{
    QMutexLocker lock(&_connectionsMutex);
    return QList<TCPServerConnection*>(_connections.begin(), _connections.end());
}

bool TCPServer::peerIsThisProcess(int socket)
{
    // SO_PEERCRED carries no credentials on TCP sockets (Linux reports pid 0):
    // the other end is found in the kernel's tables and matched to this
    // process's descriptors by inode.
    return talk_base::TcpPeerIsThisProcess(socket);
}

void TCPServer::handleNewConnectionWithSocket(qintptr socket, const sockaddr* address)
{
    Q_ASSERT(QThread::currentThread() == thread());
    if (_peerRequirement == PeerRequirement::ThisProcess && !peerIsThisProcess(int(socket))) {
        Logger::sharedLogger()->error(
            QStringLiteral("Refused a local connection to port %1 from another process").arg(localPort()));
        ::close(int(socket));
        return;
    }
    if (_delegate && !_delegate->serverShouldAcceptConnectionFromAddress(this, address)) {
        ::close(int(socket));
        return;
    }
    if (useConnectionThreads()) {
        reapThreads(false);
        const bool encrypted = _useEncryption;
        const ConnectionFactory make = connectionClass();
        QThread* thread = QThread::create([this, socket, encrypted, make] { serveOnOwnThread(socket, encrypted, make); });
        {
            QMutexLocker lock(&_connectionsMutex);
            _threads.append(thread);
        }
        thread->start();
        return;
    }
    TCPServerConnection* connection = connectionClass()(socket, this);
    if (!connection || !connection->hasSocket()) {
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

TCPServerConnection* TCPServerConnection::create(qintptr socketHandle, QObject* parent)
{
    return new TCPServerConnection(socketHandle, parent);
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
    if (_threadLoop) {
        // Its thread removes it once the loop has ended.
        _threadLoop->quit();
        return;
    }
    if (server && _server)
        server->_removeConnection(this);
}
