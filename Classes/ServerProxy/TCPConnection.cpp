/*
 * Wraps one QTcpSocket as a delegate-driven stream, opened from an adopted descriptor, a host, a
 * socket address, a bound source address or a service resolved through Avahi. Socket signals drive
 * handleOpen, handleReadable and handleDisconnected, which hand bytes to a consumer or, chunk by
 * chunk, to the delegate, decrypting them with the stream encryptor when encryption is on. Writes
 * are encrypted the same way and never block. Opening and failing to open are reported from the
 * event loop, so the creator can set the delegate after construction. invalidate runs at most once
 * and reports either connectionDidClose or connectionDidFailOpening, letting queued output linger.
 */
#include "TCPConnection.h"

#include "DataConsumer.h"
#include "NetUtilities.h"
#include "Service.h"

#include "talk/base/socketowner.h"

#include <QHostAddress>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-glib/glib-watch.h>

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {
// How long a closed connection may go on flushing what it had queued.
constexpr int kLingerMs = 30000;

// peer selects getpeername, otherwise getsockname; a failed call, for instance on a descriptor
// that is no longer connected, gives nullopt.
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

// Host-order port, or 0 for a missing address or another family; an IPv6 address counts only when
// allowIPv6 is set.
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

// The address stays in network byte order, as stored; anything but IPv4 gives 0.
quint32 ipv4Of(const std::optional<sockaddr_storage>& address)
{
    if (!address || address->ss_family != AF_INET)
        return 0;
    return reinterpret_cast<const sockaddr_in*>(&*address)->sin_addr.s_addr;
}
} // namespace

// Adopts an already accepted descriptor; if the socket refuses it, the descriptor is closed here
// and no open is queued.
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

// Opening is reported by the connected signal; a connect error reaches invalidate through
// errorOccurred, which reports a failure to open because _opened is still false.
TCPConnection::TCPConnection(const QString& host, quint16 port, QObject* parent)
    : QObject(parent)
{
    _socket = new QTcpSocket(this);
    setUpSocket();
    connect(_socket, &QTcpSocket::connected, this, [this] { handleOpen(); });
    _socket->connectToHost(host, port);
}

// One Avahi resolution of a service by name, on the default main context
// (Qt's loop on this platform), bounded by a timer.
struct TCPConnection::Resolver {
    AvahiGLibPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiServiceResolver* resolver = nullptr;
    QTimer timer;
    // Client state changes are ignored; a client that stops working shows up only as the resolve
    // timeout.
    static void clientCallback(AvahiClient*, AvahiClientState, void*) {}

    // Only a found IPv4 result yields an address (port converted to network order); every other
    // event yields nullopt, which resolved treats as failure.
    static void resolveCallback(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                                const char*, const char*, const char*, const char*, const AvahiAddress* address,
                                uint16_t port, AvahiStringList*, AvahiLookupResultFlags, void* userdata)
    {
        auto* connection = static_cast<TCPConnection*>(userdata);
        std::optional<sockaddr_in> found;
        if (event == AVAHI_RESOLVER_FOUND && address && address->proto == AVAHI_PROTO_INET) {
            sockaddr_in in{};
            in.sin_family = AF_INET;
            in.sin_port = htons(port);
            in.sin_addr.s_addr = address->data.ipv4.address;
            found = in;
        }
        // Leave Avahi's callback before the resolver is freed.
        QMetaObject::invokeMethod(connection, [connection, found] { connection->resolved(found); },
                                  Qt::QueuedConnection);
    }

    // Freed in reverse order of creation: the resolver belongs to the client, and the client to
    // the poll.
    ~Resolver()
    {
        if (resolver)
            avahi_service_resolver_free(resolver);
        if (client)
            avahi_client_free(client);
        if (poll)
            avahi_glib_poll_free(poll);
    }
};

TCPConnection::TCPConnection(const sockaddr* address, QObject* parent)
    : QObject(parent)
{
    connectToAddress(address);
}

// ipv4Address is taken in network byte order; port is in host order and converted here.
TCPConnection::TCPConnection(quint32 ipv4Address, quint16 port, QObject* parent)
    : QObject(parent)
{
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = ipv4Address;
    connectToAddress(reinterpret_cast<const sockaddr*>(&in));
}

// Binds to the source address first; a bind failure is reported as a failure to open, from the
// event loop.
TCPConnection::TCPConnection(const QHostAddress& address, quint16 port, const QHostAddress& from, QObject* parent)
    : QObject(parent)
{
    _socket = new QTcpSocket(this);
    setUpSocket();
    if (!_socket->bind(from)) {
        failOpeningLater();
        return;
    }
    connect(_socket, &QTcpSocket::connected, this, [this] { handleOpen(); });
    _socket->connectToHost(address, port);
}

// A service with an IPv4 literal is dialled directly; otherwise its name is resolved through Avahi
// within timeOutMs, and an IPv6 literal falls through to that name lookup too.
TCPConnection::TCPConnection(const Service& service, int timeOutMs, QObject* parent)
    : QObject(parent)
{
    const QHostAddress address(service.ip());
    if (!service.ip().isEmpty() && address.protocol() == QAbstractSocket::IPv4Protocol) {
        _socket = new QTcpSocket(this);
        setUpSocket();
        connect(_socket, &QTcpSocket::connected, this, [this] { handleOpen(); });
        _socket->connectToHost(address, quint16(service.port()));
        return;
    }
    // Without a timeout or a name there is nothing to resolve, so opening fails.
    if (timeOutMs <= 0 || service.name().isEmpty()) {
        failOpeningLater();
        return;
    }
    // The discovery's types: SSH or else VNC.
    const QString type = service.serviceType() == ServiceTypeSSH ? QStringLiteral("_ssh._tcp")
                                                                 : QStringLiteral("_rfb._tcp");
    resolveAndConnect(service.name(), type, timeOutMs);
}

// Rejects a null address or a family other than IPv4 and IPv6, reporting failure from the loop;
// the port is read from the family's own structure.
void TCPConnection::connectToAddress(const sockaddr* address)
{
    if (!address || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) {
        failOpeningLater();
        return;
    }
    const quint16 port = address->sa_family == AF_INET
        ? ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port)
        : ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
    _socket = new QTcpSocket(this);
    setUpSocket();
    connect(_socket, &QTcpSocket::connected, this, [this] { handleOpen(); });
    _socket->connectToHost(QHostAddress(address), port);
}

void TCPConnection::resolveAndConnect(const QString& name, const QString& type, int timeOutMs)
{
    // Each Avahi object is made only if the previous one was; a missing one drops the whole
    // resolver and fails the open.
    _resolver = std::make_unique<Resolver>();
    _resolver->poll = avahi_glib_poll_new(nullptr, G_PRIORITY_DEFAULT);
    int error = 0;
    if (_resolver->poll)
        _resolver->client = avahi_client_new(avahi_glib_poll_get(_resolver->poll), AvahiClientFlags(0),
                                             Resolver::clientCallback, nullptr, &error);
    if (_resolver->client)
        _resolver->resolver = avahi_service_resolver_new(
            _resolver->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, name.toUtf8().constData(),
            type.toLatin1().constData(), "local", AVAHI_PROTO_INET, AvahiLookupFlags(0), Resolver::resolveCallback, this);
    if (!_resolver->resolver) {
        _resolver.reset();
        failOpeningLater();
        return;
    }
    // Both the timeout and the resolve callback end in resolved, and whichever comes first wins,
    // because resolved clears _resolver.
    _resolver->timer.setSingleShot(true);
    connect(&_resolver->timer, &QTimer::timeout, this, [this] { resolved(std::nullopt); });
    _resolver->timer.start(timeOutMs);
}

// Returns early for the second of the two reports and after invalidation; the resolver is dropped
// before connecting, and a failed lookup invalidates, reporting a failure to open.
void TCPConnection::resolved(const std::optional<sockaddr_in>& address)
{
    if (!_resolver || _invalidating)
        return;
    _resolver.reset();
    if (!address) {
        invalidate();
        return;
    }
    connectToAddress(reinterpret_cast<const sockaddr*>(&*address));
}

void TCPConnection::failOpeningLater()
{
    // The creator sets the delegate after construction; tell it from the loop.
    QMetaObject::invokeMethod(this, [this] { invalidate(); }, Qt::QueuedConnection);
}

TCPConnection::~TCPConnection()
{
    // A subclass's own leaving has run in its destructor; only the base part is left.
    if (!_invalidating) {
        _invalidating = true;
        // The delegate still hears connectionDidClose or connectionDidFailOpening from here.
        TCPConnection::_invalidate();
    }
}

void TCPConnection::setUpSocket()
{
    // Every connection here is to this host's VNC server or our own proxy:
    // a proxy from the environment (http_proxy) would stand in for the peer,
    // and the owner check would judge the proxy's socket.
    _socket->setProxy(QNetworkProxy::NoProxy);
    // Bounded: when full, Qt stops reading and TCP flow control holds the peer.
    _socket->setReadBufferSize(kMaxReadLength);
    // Each handler checks _socket and the flags itself, because the socket may already have been
    // detached.
    connect(_socket, &QTcpSocket::readyRead, this, [this] { handleReadable(); });
    connect(_socket, &QTcpSocket::disconnected, this, [this] { handleDisconnected(); });
    connect(_socket, &QTcpSocket::bytesWritten, this, [this] {
        if (_delegate && !_invalidating)
            _delegate->connectionDidWriteData(this);
    });
    // A remote close goes through the orderly end-of-stream path, so bytes that already arrived
    // are still delivered; other errors end the connection.
    connect(_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::RemoteHostClosedError)
            handleDisconnected();
        else if (error != QAbstractSocket::SocketTimeoutError) // a polling wait, not a failure
            invalidate();
    });
}

void TCPConnection::handleOpen()
{
    // Guards against a queued open arriving after invalidation, or twice.
    if (_opened || _invalidating || !_socket)
        return;
    Q_ASSERT(QThread::currentThread() == thread());
    _opened = true;
    // Chunk sizing starts over for each connection; maxlength 0 means no read has yet filled a
    // buffer.
    startLength = kStartReadLength;
    maxlength = 0;

    _socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    _socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // Kept for FIONREAD and the owner check, which work on the descriptor directly.
    _rawSocket = int(_socket->socketDescriptor());
    // Linux fixes SO_SNDLOWAT at 1 and refuses to set it; the receive mark is settable.
    const int one = 1;
    setsockopt(_rawSocket, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
    // Both addresses are captured once, at open; the port and address getters read these copies.
    _localAddress = socketAddress(_rawSocket, false);
    _remoteAddress = socketAddress(_rawSocket, true);

    if (_delegate)
        _delegate->connectionDidOpen(this);
    // Bytes that arrived while opening.
    handleReadable();
}

// Three modes: with _dontRead the delegate gets an empty array and the bytes stay queued; with a
// consumer the consumer reads the socket itself; otherwise chunks go to the delegate.
void TCPConnection::handleReadable()
{
    if (!_opened || _invalidating || _readPaused || !_socket)
        return;
    if (_dontRead) {
        if (_delegate)
            _delegate->connectionDidReceiveData(this, QByteArray());
        if (_peerClosed && !_invalidating)
            invalidate();
        return;
    }
    if (theConsumer) {
        // Conditions are rechecked on every pass because the consumer or delegate may pause,
        // invalidate or clear the consumer from inside the call.
        while (!_invalidating && !_readPaused && _socket && theConsumer && _socket->bytesAvailable() > 0) {
            const int n = theConsumer->receiveDataOnStream(
                _socket, _useEncryption ? _streamEncryptor.get() : nullptr);
            if (n < 0) {
                invalidate();
                return;
            }
            // A stopped consumer leaves the bytes; the socket's bounded buffer
            // and TCP flow control hold the server back.
            if (n == 0)
                break;
        }
        // After the peer's close, the connection ends only once reading was not paused, so bytes
        // left behind by a pause are delivered when reading resumes.
        if (_peerClosed && !_invalidating && !_readPaused)
            invalidate();
        return;
    }
    while (!_invalidating && !_readPaused && _socket && _socket->bytesAvailable() > 0) {
        if (!readOneChunk()) {
            invalidate();
            return;
        }
    }
    if (_peerClosed && !_invalidating && !_readPaused)
        invalidate();
}

// A close before opening counts as a failure to open. While reads are paused, the delegate is told
// only on the first report, and the close completes later in handleReadable.
void TCPConnection::handleDisconnected()
{
    if (_invalidating)
        return;
    const bool firstReport = !_peerClosed;
    _peerClosed = true;
    if (!_opened) {
        invalidate();
        return;
    }
    if (_readPaused) {
        if (firstReport && _delegate)
            _delegate->connectionPeerDidCloseWhileReadPaused(this);
        return;
    }
    // Deliver what arrived before the end of the stream, then close.
    handleReadable();
}

// The chunk size doubles whenever a read filled the whole buffer. With a start size S, a read of S
// bytes sets maxlength to S, so the next read asks for 2S, growing until kMaxReadLength is
// reached.
bool TCPConnection::fillChunk()
{
    if (maxlength == startLength && startLength < kMaxReadLength)
        startLength *= 2;
    _persistentReadData.resize(startLength);
    const qint64 n = _socket->read(_persistentReadData.data(), startLength);
    // Zero bytes also count as failure; callers only come here when bytes are available.
    if (n <= 0)
        return false;
    _persistentReadData.resize(n);
    maxlength = std::max(maxlength, int(n));
    // A failed cipher closes the connection: never hand on bytes it did not decrypt.
    if (_useEncryption && _streamEncryptor
        && !_streamEncryptor->decryptBytes(_persistentReadData.constData(), int(n), _persistentReadData.data()))
        return false;
    return true;
}

bool TCPConnection::readOneChunk()
{
    if (!fillChunk())
        return false;
    if (_delegate)
        _delegate->connectionDidReceiveData(this, _persistentReadData);
    return true;
}

// Repeating the current value does nothing, so no extra read is queued.
void TCPConnection::setDontRead(bool dontRead)
{
    if (_dontRead == dontRead)
        return;
    _dontRead = dontRead;
    // Bytes left waiting while it was set are read now, from the loop.
    if (!dontRead)
        QMetaObject::invokeMethod(this, [this] { handleReadable(); }, Qt::QueuedConnection);
}

void TCPConnection::pullFromKernel()
{
    // Only when the kernel has bytes: a wait that times out reports an error.
    int pending = 0;
    // waitForReadyRead(0) moves the kernel's bytes into Qt's buffer; its timeout error is ignored
    // by the errorOccurred handler.
    if (_socket && _socket->bytesAvailable() == 0 && ioctl(_rawSocket, FIONREAD, &pending) == 0 && pending > 0)
        _socket->waitForReadyRead(0);
}

// Counts both Qt's buffer and the kernel's receive queue, so bytes not yet pulled in still count.
bool TCPConnection::hasDataAvailable() const
{
    if (!isValid() || !_socket)
        return false;
    if (_socket->bytesAvailable() > 0)
        return true;
    int pending = 0;
    return ioctl(_rawSocket, FIONREAD, &pending) == 0 && pending > 0;
}

// nullopt means closed or failed, while an empty array means nothing has arrived yet; otherwise it
// returns a copy of one decrypted chunk.
std::optional<QByteArray> TCPConnection::receiveData()
{
    if (!isValid())
        return std::nullopt;
    pullFromKernel();
    if (!isValid() || !_socket)
        return std::nullopt;
    // Nothing there yet is not an error on a socket that never blocks.
    if (_socket->bytesAvailable() == 0)
        return QByteArray();
    if (!fillChunk()) {
        invalidate();
        return std::nullopt;
    }
    return QByteArray(_persistentReadData.constData(), _persistentReadData.size());
}

// Returns bytes as read from the socket, without the decryption fillChunk applies; -1 for an
// invalid connection, a null buffer or a negative length.
qint64 TCPConnection::readDataToBuffer(char* buffer, qint64 length)
{
    if (!isValid() || !buffer || length < 0)
        return -1;
    pullFromKernel();
    if (!isValid() || !_socket)
        return -1;
    return _socket->read(buffer, length);
}

bool TCPConnection::serverIsOwnOrRoot(std::optional<unsigned>* owner) const
{
    // owner is cleared first, so it stays empty when the socket never opened or has no descriptor.
    owner->reset();
    return _opened && _rawSocket >= 0 && talk_base::TcpServerIsOwnOrRoot(_rawSocket, owner);
}

QThread* TCPConnection::runLoop() const
{
    // Null once invalidation has begun.
    return _invalidating ? nullptr : thread();
}

// Turning encryption on always installs a fresh encryptor, so both key streams start over; turning
// it off keeps the old one, unused.
void TCPConnection::setUseEncryption(bool useEncryption)
{
    _useEncryption = useEncryption;
    if (useEncryption)
        _streamEncryptor = std::make_unique<AESStreamEncryptor>();
}

// Replaces the encryptor without changing whether encryption is used.
void TCPConnection::setStreamEncryptor(std::unique_ptr<AESStreamEncryptor> encryptor)
{
    _streamEncryptor = std::move(encryptor);
}

void TCPConnection::invalidate()
{
    // Runs once: later calls, including those from the destructor and nested callbacks, return
    // here.
    if (_invalidating)
        return;
    _invalidating = true;
    _invalidate();
}

void TCPConnection::_invalidate()
{
    // Dropping the resolver first stops any pending lookup or timeout from calling resolved.
    _resolver.reset();
    if (_socket) {
        QTcpSocket* socket = _socket;
        _socket = nullptr;
        // Detached before closing, so the socket's own close and error signals no longer reach
        // this object.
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
    // Exactly one report is made: a close for an opened connection, otherwise a failure to open.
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
    if (!isValid() || !_socket)
        return false;
    // An empty send writes nothing and succeeds.
    if (data.isEmpty())
        return true;
    Q_ASSERT(QThread::currentThread() == thread());
    qint64 written;
    if (_useEncryption && _streamEncryptor) {
        // Encrypted into a separate buffer, so the caller's data is left as it was.
        QByteArray encrypted(data.size(), Qt::Uninitialized);
        if (!_streamEncryptor->encryptBytes(data.constData(), int(data.size()), encrypted.data())) {
            invalidate();
            return false;
        }
        written = _socket->write(encrypted);
    } else {
        written = _socket->write(data);
    }
    // QTcpSocket queues the whole array unless the write fails, so a short count means an error
    // and ends the connection.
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
    // 0 once the socket is detached; bytes still lingering on a closing socket are not counted.
    return _socket ? _socket->bytesToWrite() : 0;
}

void TCPConnection::setReadPaused(bool paused)
{
    // Setting the current value again does nothing, so no extra read is queued.
    if (_readPaused == paused)
        return;
    _readPaused = paused;
    // Resume from the event loop: the caller may be inside one of our callbacks.
    if (!paused)
        QMetaObject::invokeMethod(this, [this] { handleReadable(); }, Qt::QueuedConnection);
}

// Only the local port accepts IPv6; for an IPv6 peer, remotePort gives 0.
quint16 TCPConnection::localPort() const { return portOf(_localAddress, true); }
quint16 TCPConnection::remotePort() const { return portOf(_remoteAddress, false); }
quint32 TCPConnection::localIPv4Address() const { return ipv4Of(_localAddress); }
quint32 TCPConnection::remoteIPv4Address() const { return ipv4Of(_remoteAddress); }

// nullopt before open, since the address is captured in handleOpen.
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

// Points into this object's own copy of the peer address, so it stays usable only while the object
// lives; null before open.
const sockaddr* TCPConnection::remoteSocketAddress() const
{
    return _remoteAddress ? reinterpret_cast<const sockaddr*>(&*_remoteAddress) : nullptr;
}

QString TCPConnection::description() const
{
    // A missing address prints as "(null)".
    return QString::asprintf("<%s = 0x%08llX | valid = %i | local address = %s | remote address = %s>",
                             metaObject()->className(), static_cast<unsigned long long>(quintptr(this)),
                             int(isValid()), qPrintable(localAddress().value_or(QStringLiteral("(null)"))),
                             qPrintable(remoteAddress().value_or(QStringLiteral("(null)"))));
}
