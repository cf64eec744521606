#include "VNCProbe.h"

#include "Logger.h"
#include "talk/base/socketowner.h"

#include <QHostAddress>
#include <QNetworkInterface>
#include <QtEndian>

namespace {
// RFC 6143 7.1.1: "RFB xxx.yyy\n".
constexpr int kVersionLength = 12;
constexpr char kDHSecurityType = 30;
constexpr char kVNCSecurityType = 2;

constexpr int kV33SecurityLength = 4;

bool isLocalhost(const QString& address)
{
    return address.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0;
}

bool isThisMachine(const QString& address)
{
    if (isLocalhost(address))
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
    // A server that accepts and then stays silent would hold the connect
    // sequence forever.
    _timeout.setSingleShot(true);
    connect(&_timeout, &QTimer::timeout, this, [this] { probeFailed(); });
    _timeout.start(timeoutMs);
    // localhost is loopback by definition: 127.0.0.1 first, where our proxy
    // takes viewers, then ::1 for a server that listens there only.
    if (isLocalhost(address))
        _addresses = {QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6)};
    else if (const QHostAddress literal(address); !literal.isNull())
        _addresses = {literal};
    if (!_addresses.isEmpty()) {
        connectToNextAddress();
        return;
    }
    // Another name: no loopback address of ours to choose from.
    _connection = new TCPConnection(address, quint16(port), this);
    _connection->setDelegate(this);
}

void VNCProbe::connectToNextAddress()
{
    if (_connection) {
        _connection->setDelegate(nullptr);
        _connection->deleteLater(); // its callback may be on the stack
        _connection = nullptr;
    }
    if (_addresses.isEmpty()) {
        probeFailed();
        return;
    }
    const QHostAddress target = _addresses.takeFirst();
    const bool loopbackIPv4 = target.protocol() == QAbstractSocket::IPv4Protocol && target.isLoopback();
    const QHostAddress from = loopbackIPv4 ? QHostAddress(QLatin1String(kSourceIPv4))
                                           : QHostAddress(target.protocol() == QAbstractSocket::IPv4Protocol
                                                              ? QHostAddress::AnyIPv4
                                                              : QHostAddress::AnyIPv6);
    _connection = new TCPConnection(target, quint16(_port), from, this);
    _connection->setDelegate(this);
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

void VNCProbe::refused()
{
    _rfbHandshakeState = 3;
    _wasRefused = true;
    complete(true);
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
    if (_completed)
        return;
    connectToNextAddress();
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
    const QByteArray message = _pending.left(kVersionLength);
    const QByteArray rest = _pending.mid(kVersionLength);
    _pending.clear();
    _vncVersion = QString::fromLatin1(message.left(kVersionLength - 1));

    const int v = 10 * (static_cast<signed char>(message[6]) - '0') + (static_cast<signed char>(message[10]) - '0');
    if (v <= 36) {
        // 3.3: the server names the security type once it has our version.
        // One that refuses us says so at once, without waiting (TigerVNC for
        // an address it black-lists).
        _osType = 1;
        _v33 = true;
        _rfbHandshakeState = 1;
        if (!rest.isEmpty()) {
            _pending = rest;
            handleSecurityTypes();
        } else if (_connection) {
            _connection->sendData(QByteArrayLiteral("RFB 003.003\n"));
        }
        return;
    }
    if (!rest.isEmpty()) {
        // The server waits for our version before it says more.
        probeFailed();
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
    if (_v33) {
        if (_pending.size() < kV33SecurityLength)
            return;
        const quint32 type = qFromBigEndian<quint32>(_pending.constData());
        _pending.clear();
        if (type == 0) {
            // A refusal; its reason follows.
            refused();
            return;
        }
        _supportsVNCAuthentication = type == quint32(kVNCSecurityType);
        _rfbHandshakeState = 3;
        complete(true);
        return;
    }
    const int n = static_cast<signed char>(_pending[0]);
    if (n == 0) {
        // A refusal followed by its reason.
        refused();
        return;
    }
    if (n < 0) {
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
