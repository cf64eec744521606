#include "TCPService.h"

#include "Logger.h"
#include "NetUtilities.h"

#include <QTcpServer>
#include <QThread>

#include <sys/socket.h>
#include <unistd.h>

namespace {
// Hands each accepted descriptor to the service before Qt wraps it.
class ListenSocket : public QTcpServer {
public:
    ListenSocket(TCPService* service)
        : QTcpServer(service)
        , _service(service)
    {
    }

protected:
    void incomingConnection(qintptr socket) override
    {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        // A failed getpeername or a reply shorter than sockaddr_in gives a null address, so
        // handlers never read a partial one.
        const bool known = getpeername(int(socket), reinterpret_cast<sockaddr*>(&peer), &length) == 0
            && length >= sizeof(sockaddr_in);
        _service->handleNewConnectionWithSocket(socket, known ? reinterpret_cast<sockaddr*>(&peer) : nullptr);
    }

private:
    TCPService* _service;
};
} // namespace

TCPService::TCPService(quint16 port, QObject* parent)
    : QObject(parent)
    , _port(port)
{
}

TCPService::~TCPService() = default;

bool TCPService::startUsingRunLoop()
{
    // A second start returns false and leaves the listening socket alone.
    if (_ipv4Socket)
        return false;
    Q_ASSERT(QThread::currentThread() == thread());
    // QTcpServer sets SO_REUSEADDR on Unix before binding.
    _ipv4Socket = new ListenSocket(this);
    if (!_ipv4Socket->listen(QHostAddress(QHostAddress::LocalHost), _port)) {
        Logger::sharedLogger()->error(
            QStringLiteral("Unable to listen on 127.0.0.1:%1: %2").arg(_port).arg(_ipv4Socket->errorString()));
        // stop() frees the listen socket and clears the state, so a later start can try again.
        stop();
        return false;
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    // getsockname gives the port actually bound; with port 0 that is the one the kernel chose, and
    // localPort() reports it.
    if (getsockname(int(_ipv4Socket->socketDescriptor()), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        Logger::sharedLogger()->error(QStringLiteral("Unable to retrieve socket address"));
        stop();
        return false;
    }
    _localAddress = bound;
    // Set only after the address is stored, so a running service always has a local port.
    _running = true;
    return true;
}

void TCPService::stop()
{
    _running = false;
    disableBonjour();
    if (_ipv4Socket) {
        // stop() may come from inside the accept callback: close now, free later.
        _ipv4Socket->close();
        _ipv4Socket->deleteLater();
        _ipv4Socket = nullptr;
    }
    _localAddress.reset();
}

void TCPService::handleNewConnectionWithSocket(qintptr socket, const sockaddr* address)
{
    (void)address;
    ::close(int(socket));
    Logger::sharedLogger()->error(
        QStringLiteral("%1 does not handle new connections").arg(QString::fromLatin1(metaObject()->className())));
}

bool TCPService::enableBonjourWithDomain(const QString&, const QString&, const QString&)
{
    return false;
}

quint16 TCPService::localPort() const
{
    // The port is stored in network byte order; ntohs turns the stored bytes of 5900 back into
    // 5900.
    return _localAddress ? ntohs(_localAddress->sin_port) : 0;
}

quint32 TCPService::localIPv4Address() const
{
    return _localAddress ? _localAddress->sin_addr.s_addr : 0;
}

std::optional<QString> TCPService::localAddress() const
{
    if (!_localAddress)
        return std::nullopt;
    return IPAddressToString(reinterpret_cast<const sockaddr*>(&*_localAddress), false, false);
}

QString TCPService::description() const
{
    return QString::asprintf("<%s = 0x%08llX | running = %i | local address = %s>", metaObject()->className(),
                             static_cast<unsigned long long>(quintptr(this)), int(isRunning()),
                             qPrintable(localAddress().value_or(QStringLiteral("(null)"))));
}
