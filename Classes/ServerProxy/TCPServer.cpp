#include "TCPServer.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMutexLocker>
#include <QPointer>
#include <QThread>

#include "Logger.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace {
// Whether an address of /proc/net/tcp or tcp6 ("0100007F:1F90": the address
// as the kernel's 32-bit words in host order, the port in host order) is addr.
bool tableEntryIs(const char* text, unsigned port, const sockaddr_storage& addr)
{
    uint32_t words[4] {};
    size_t count = 0;
    if (addr.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
        if (port != ntohs(in.sin_port))
            return false;
        std::memcpy(words, &in.sin_addr, sizeof in.sin_addr);
        count = 1;
    } else if (addr.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
        if (port != ntohs(in6.sin6_port))
            return false;
        std::memcpy(words, &in6.sin6_addr, sizeof in6.sin6_addr);
        count = 4;
    }
    if (count == 0 || std::strlen(text) != count * 8)
        return false;
    for (size_t i = 0; i < count; ++i) {
        char word[9] {};
        std::memcpy(word, text + i * 8, 8);
        if (uint32_t(std::strtoul(word, nullptr, 16)) != words[i])
            return false;
    }
    return true;
}

// The inode of the TCP socket in this network namespace whose own address is
// `local` and whose peer is `peer`; 0 when there is none.
unsigned long socketInode(const sockaddr_storage& local, const sockaddr_storage& peer)
{
    FILE* table = std::fopen(local.ss_family == AF_INET6 ? "/proc/net/tcp6" : "/proc/net/tcp", "re");
    if (!table)
        return 0;
    unsigned long inode = 0;
    char line[512];
    bool heading = true;
    while (inode == 0 && std::fgets(line, sizeof line, table)) {
        if (std::exchange(heading, false))
            continue;
        // sl: local remote st tx:rx tr:when retransmits uid timeout inode
        char localText[33], peerText[33];
        unsigned localPort = 0, peerPort = 0;
        unsigned long node = 0;
        if (std::sscanf(line, " %*u: %32[0-9A-Fa-f]:%x %32[0-9A-Fa-f]:%x %*x %*x:%*x %*x:%*x %*x %*u %*u %lu",
                localText, &localPort, peerText, &peerPort, &node)
                == 5
            && node != 0 && tableEntryIs(localText, localPort, local) && tableEntryIs(peerText, peerPort, peer))
            inode = node;
    }
    std::fclose(table);
    return inode;
}
} // namespace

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
    // SO_PEERCRED carries no credentials on TCP sockets (Linux reports pid 0),
    // so find the other end, the socket whose own address is our peer's and
    // whose peer is our own address, in the kernel's table, and look for its
    // inode among this process's descriptors. Only their links are read: the
    // descriptors belong to other threads, which may close them meanwhile.
    sockaddr_storage local {}, peer {};
    socklen_t localLength = sizeof local, peerLength = sizeof peer;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localLength) != 0
        || getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0
        || local.ss_family != peer.ss_family)
        return false;
    const unsigned long inode = socketInode(peer, local);
    if (inode == 0)
        return false;
    DIR* fds = opendir("/proc/self/fd");
    if (!fds)
        return false;
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    bool found = false;
    while (dirent* entry = readdir(fds)) {
        char target[64];
        const ssize_t length = readlinkat(dirfd(fds), entry->d_name, target, sizeof target);
        if (length > 0 && std::string_view(target, size_t(length)) == wanted) {
            found = true;
            break;
        }
    }
    closedir(fds);
    return found;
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
