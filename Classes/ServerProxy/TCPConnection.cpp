#include "TCPConnection.h"

#include "NetUtilities.h"

#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace {
// How long a closed connection may go on flushing what it had queued.
constexpr int kLingerMs = 30000;

std::optional<sockaddr_storage> socketAddress(int fd, bool peer)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                        : getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (rc != 0)
        return std::nullopt;
    return address;
}

quint16 portOf(const std::optional<sockaddr_storage>& address, bool allowIPv6)
{
    if (!address)
        return 0;
    if (address->ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&*address)->sin_port);
    if (allowIPv6 && address->ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&*address)->sin6_port);
    return 0;
}

quint32 ipv4Of(const std::optional<sockaddr_storage>& address)
{
    if (!address || address->ss_family != AF_INET)
        return 0;
    return reinterpret_cast<const sockaddr_in*>(&*address)->sin_addr.s_addr;
}
} // namespace

TCPConnection::TCPConnection(qintptr socketHandle, QObject* parent)
    : QObject(parent)
{
    _socket = new QTcpSocket(this);
    if (!_socket->setSocketDescriptor(socketHandle)) {
        ::close(int(socketHandle));
        delete _socket;
        _socket = nullptr;
        return;
    }
    setUpSocket();
    // The accepting side hands the connection to its owner first; the open
    // event comes from the event loop, as a fresh stream's would.
    QMetaObject::invokeMethod(this, [this] { handleOpen(); }, Qt::QueuedConnection);
}

TCPConnection::TCPConnection(const QString& host, quint16 port, QObject* parent)
    : QObject(parent)
{
    _socket = new QTcpSocket(this);
    setUpSocket();
    connect(_socket, &QTcpSocket::connected, this, [this] { handleOpen(); });
    _socket->connectToHost(host, port);
}

TCPConnection::~TCPConnection()
{
    // A subclass's own leaving has run in its destructor; only the base part is left.
    if (!_invalidating) {
        _invalidating = true;
        TCPConnection::_invalidate();
    }
}

void TCPConnection::setUpSocket()
{
    // Bounded: when full, Qt stops reading and TCP flow control holds the peer.
    _socket->setReadBufferSize(kMaxReadLength);
    connect(_socket, &QTcpSocket::readyRead, this, [this] { handleReadable(); });
    connect(_socket, &QTcpSocket::disconnected, this, [this] { handleDisconnected(); });
    connect(_socket, &QTcpSocket::bytesWritten, this, [this] {
        if (_delegate && !_invalidating)
            _delegate->connectionDidWriteData(this);
    });
    connect(_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::RemoteHostClosedError)
            handleDisconnected();
        else
            invalidate();
    });
}

void TCPConnection::handleOpen()
{
    if (_opened || _invalidating || !_socket)
        return;
    Q_ASSERT(QThread::currentThread() == thread());
    _opened = true;
    startLength = kStartReadLength;
    maxlength = 0;

    _socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    _socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    _rawSocket = int(_socket->socketDescriptor());
    // Linux fixes SO_SNDLOWAT at 1 and refuses to set it; the receive mark is settable.
    const int one = 1;
    setsockopt(_rawSocket, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
    _localAddress = socketAddress(_rawSocket, false);
    _remoteAddress = socketAddress(_rawSocket, true);

    if (_delegate)
        _delegate->connectionDidOpen(this);
    // Bytes that arrived while opening.
    handleReadable();
}

void TCPConnection::handleReadable()
{
    if (!_opened || _invalidating || _readPaused || !_socket)
        return;
    while (!_invalidating && !_readPaused && _socket && _socket->bytesAvailable() > 0) {
        if (!readOneChunk()) {
            invalidate();
            return;
        }
    }
    if (_peerClosed && !_invalidating && !_readPaused)
        invalidate();
}

void TCPConnection::handleDisconnected()
{
    if (_invalidating)
        return;
    _peerClosed = true;
    if (!_opened) {
        invalidate();
        return;
    }
    // Deliver what arrived before the end of the stream, then close.
    handleReadable();
}

bool TCPConnection::readOneChunk()
{
    if (maxlength == startLength && startLength < kMaxReadLength)
        startLength *= 2;
    _persistentReadData.resize(startLength);
    const qint64 n = _socket->read(_persistentReadData.data(), startLength);
    if (n <= 0)
        return false;
    _persistentReadData.resize(n);
    maxlength = std::max(maxlength, int(n));
    if (_useEncryption && _streamEncryptor)
        _streamEncryptor->decryptBytes(_persistentReadData.constData(), int(n), _persistentReadData.data());
    if (_delegate)
        _delegate->connectionDidReceiveData(this, _persistentReadData);
    return true;
}

void TCPConnection::setUseEncryption(bool useEncryption)
{
    _useEncryption = useEncryption;
    if (useEncryption)
        _streamEncryptor = std::make_unique<AESStreamEncryptor>();
}

void TCPConnection::setStreamEncryptor(std::unique_ptr<AESStreamEncryptor> encryptor)
{
    _streamEncryptor = std::move(encryptor);
}

void TCPConnection::invalidate()
{
    if (_invalidating)
        return;
    _invalidating = true;
    _invalidate();
}

void TCPConnection::_invalidate()
{
    if (_socket) {
        QTcpSocket* socket = _socket;
        _socket = nullptr;
        socket->disconnect(this);
        if (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() > 0) {
            // Let queued bytes reach the peer before the FIN; the peer may have
            // closed only its sending half.
            socket->setParent(nullptr);
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QTcpSocket::errorOccurred, socket, &QObject::deleteLater);
            QTimer::singleShot(kLingerMs, socket, [socket] {
                socket->abort();
                socket->deleteLater();
            });
            socket->disconnectFromHost();
        } else {
            socket->abort();
            socket->deleteLater();
        }
    }
    if (_opened) {
        if (_delegate)
            _delegate->connectionDidClose(this);
        _opened = false;
    } else if (_delegate) {
        _delegate->connectionDidFailOpening(this);
    }
}

bool TCPConnection::sendData(const QByteArray& data)
{
    if (!isValid() || data.isEmpty() || !_socket)
        return false;
    Q_ASSERT(QThread::currentThread() == thread());
    qint64 written;
    if (_useEncryption && _streamEncryptor)
        written = _socket->write(_streamEncryptor->encryptData(data));
    else
        written = _socket->write(data);
    if (written != data.size()) {
        invalidate();
        return false;
    }
    // Hand the bytes to the kernel now rather than on the next loop pass; what
    // it does not take stays queued. Never blocks.
    _socket->flush();
    return true;
}

qint64 TCPConnection::bytesToWrite() const
{
    return _socket ? _socket->bytesToWrite() : 0;
}

void TCPConnection::setReadPaused(bool paused)
{
    if (_readPaused == paused)
        return;
    _readPaused = paused;
    // Resume from the event loop: the caller may be inside one of our callbacks.
    if (!paused)
        QMetaObject::invokeMethod(this, [this] { handleReadable(); }, Qt::QueuedConnection);
}

quint16 TCPConnection::localPort() const { return portOf(_localAddress, true); }
quint16 TCPConnection::remotePort() const { return portOf(_remoteAddress, false); }
quint32 TCPConnection::localIPv4Address() const { return ipv4Of(_localAddress); }
quint32 TCPConnection::remoteIPv4Address() const { return ipv4Of(_remoteAddress); }

std::optional<QString> TCPConnection::localAddress() const
{
    return _localAddress ? IPAddressToString(reinterpret_cast<const sockaddr*>(&*_localAddress), false, false)
                         : std::nullopt;
}

std::optional<QString> TCPConnection::remoteAddress() const
{
    return _remoteAddress ? IPAddressToString(reinterpret_cast<const sockaddr*>(&*_remoteAddress), false, false)
                          : std::nullopt;
}

const sockaddr* TCPConnection::remoteSocketAddress() const
{
    return _remoteAddress ? reinterpret_cast<const sockaddr*>(&*_remoteAddress) : nullptr;
}

QString TCPConnection::description() const
{
    return QString::asprintf("<%s = 0x%08llX | valid = %i | local address = %s | remote address = %s>",
                             metaObject()->className(), static_cast<unsigned long long>(quintptr(this)),
                             int(isValid()), qPrintable(localAddress().value_or(QStringLiteral("(null)"))),
                             qPrintable(remoteAddress().value_or(QStringLiteral("(null)"))));
}
