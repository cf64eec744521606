#include "VNCProbe.h"

#include "Logger.h"
#include "talk/base/socketowner.h"

#include <QHostAddress>
#include <QNetworkInterface>

namespace {
// RFC 6143 7.1.1: "RFB xxx.yyy\n".
constexpr int kVersionLength = 12;
constexpr char kDHSecurityType = 30;
constexpr char kVNCSecurityType = 2;

bool isThisMachine(const QString& address)
{
    if (address.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress host(address);
    return !host.isNull() && (host.isLoopback() || QNetworkInterface::allAddresses().contains(host));
}
} // namespace

QList<quint64> VNCProbe::localListener(const QString& address, int port)
{
    QList<quint64> inodes;
    if (port <= 0 || port > 65535 || !isThisMachine(address))
        return inodes;
    for (unsigned long inode : talk_base::TcpListenerInodes(quint16(port)))
        inodes.append(inode);
    return inodes;
}

VNCProbe::VNCProbe(QObject* parent)
    : QObject(parent)
{
}

VNCProbe::VNCProbe(const QString& address, int port, QObject* parent, int timeoutMs)
    : QObject(parent)
    , _port(port)
{
    _connection = new TCPConnection(address, quint16(port), this);
    _connection->setDelegate(this);
    // A server that accepts and then stays silent would hold the connect
    // sequence forever.
    _timeout.setSingleShot(true);
    connect(&_timeout, &QTimer::timeout, this, [this] { probeFailed(); });
    _timeout.start(timeoutMs);
}

VNCProbe::~VNCProbe()
{
    _delegate = nullptr;
    if (_connection)
        _connection->setDelegate(nullptr);
}

void VNCProbe::probeFailed()
{
    complete(false);
}

void VNCProbe::complete(bool success)
{
    if (_completed)
        return;
    _completed = true;
    _timeout.stop();
    _didSucceed = success;
    if (_delegate)
        _delegate->probeDidComplete(this);
}

void VNCProbe::connectionDidOpen(TCPConnection* connection)
{
    // Before the server's first byte is read.
    std::optional<unsigned> owner;
    if (!connection || connection->serverIsOwnOrRoot(&owner))
        return;
    Logger::sharedLogger()->error(
        owner ? QStringLiteral("VNCProbe: the server at port %1 belongs to user %2, not to this user or root")
                    .arg(_port)
                    .arg(*owner)
              : QStringLiteral("VNCProbe: the owner of the server at port %1 could not be found").arg(_port));
    connection->invalidate();
}

void VNCProbe::connectionDidFailOpening(TCPConnection*)
{
    probeFailed();
}

void VNCProbe::connectionDidClose(TCPConnection*)
{
    probeFailed();
}

void VNCProbe::connectionDidReceiveData(TCPConnection*, const QByteArray& data)
{
    if (_completed || data.isEmpty())
        return;
    // TCP keeps no message boundaries: a message may come in pieces, so bytes
    // are gathered until the step has what it needs.
    _pending += data;
    switch (_rfbHandshakeState) {
    case 0: handleVersion(); break;
    case 1: handleSecurityTypes(); break;
    case 2: handleType30Reply(); break;
    default: break;
    }
}

void VNCProbe::handleVersion()
{
    if (!QByteArray("RFB").startsWith(_pending.left(3))) {
        probeFailed();
        return;
    }
    if (_pending.size() < kVersionLength)
        return;
    if (_pending.size() > kVersionLength) {
        // The server waits for our version before it says more.
        probeFailed();
        return;
    }
    const QByteArray message = _pending;
    _pending.clear();
    _vncVersion = QString::fromLatin1(message.left(kVersionLength - 1));

    const int v = 10 * (static_cast<signed char>(message[6]) - '0') + (static_cast<signed char>(message[10]) - '0');
    if (v <= 36) {
        // 3.3: the server picks the security type itself; nothing to learn.
        _osType = 1;
        complete(true);
        return;
    }
    switch (v) {
    case 37: _osType = 2; break;
    case 38: _osType = 1; break;
    case 39: _osType = 0; break;
    default: break;
    }
    QByteArray reply = message;
    if (v >= 40) {
        // Answer a newer major version with 3.8, the newest we speak.
        reply[6] = '3';
        reply[10] = '8';
    }
    _rfbHandshakeState = 1;
    if (_connection)
        _connection->sendData(reply);
}

void VNCProbe::handleSecurityTypes()
{
    const int n = static_cast<signed char>(_pending[0]);
    if (n <= 0) {
        // 0 is a refusal followed by its reason.
        probeFailed();
        return;
    }
    if (_pending.size() < n + 1)
        return;
    if (_pending.size() > n + 1) {
        probeFailed();
        return;
    }
    bool offersDH = false;
    for (int i = 1; i <= n; ++i) {
        if (_pending[i] == kVNCSecurityType)
            _supportsVNCAuthentication = true;
        if (_pending[i] == kDHSecurityType)
            offersDH = true;
    }
    _pending.clear();
    _supportsDHAuthentication = offersDH;
    if (offersDH) {
        _rfbHandshakeState = 2;
        if (_connection)
            _connection->sendData(QByteArray(1, kDHSecurityType));
        return;
    }
    _rfbHandshakeState = 3;
    complete(true);
}

void VNCProbe::handleType30Reply()
{
    if (_pending.size() < 2)
        return;
    if (_pending[1] == 2)
        _isLion = true;
    _pending.clear();
    _rfbHandshakeState = 3;
    complete(true);
}
