#pragma once

#include "TCPConnection.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariant>

class VNCProbe;

// Told once when a probe ends, on the main thread. Read the results from the
// probe inside the call; delete the probe later (deleteLater), not inside it.
class VNCProbeDelegate {
public:
    virtual ~VNCProbeDelegate() = default;
    virtual void probeDidComplete(VNCProbe* probe) = 0;
};

// Learns the local VNC server's protocol version and whether it offers the
// Diffie-Hellman security type 30, from the opening steps of the RFB handshake
// (RFC 6143). Never authenticates and never sends a password, and talks only
// to a server of this user or root (another local user may hold the port).
// Some servers (TigerVNC) count every connection that ends without
// authenticating against the client's address and then refuse that address
// for a while; every viewer comes through our proxy from 127.0.0.1, so the
// probe of a loopback IPv4 server comes from kSourceIPv4 instead. ::1 is the
// only IPv6 loopback address: there the probe comes from ::1. Used once. Main
// thread only.
class VNCProbe : public QObject, public TCPConnectionDelegate {
    Q_OBJECT
public:
    explicit VNCProbe(QObject* parent = nullptr);
    // Connects at once; a server that does not finish the exchange within
    // timeoutMs ends the probe as a failure.
    VNCProbe(const QString& address, int port, QObject* parent = nullptr, int timeoutMs = kDefaultTimeoutMs);
    ~VNCProbe() override;

    void setDelegate(VNCProbeDelegate* delegate) { _delegate = delegate; }
    VNCProbeDelegate* delegate() const { return _delegate; }

    // A VNC server answered: it told its facts, or refused this connection.
    bool didSucceed() const { return _didSucceed; }
    // The server greeted and then refused this connection with a reason (as
    // TigerVNC answers an address it black-lists: "RFB 003.003" and security
    // type 0). A server is there, but nothing read describes it.
    bool wasRefused() const { return _wasRefused; }
    // The server's version message without its newline, e.g. "RFB 003.008".
    QString vncVersion() const { return _vncVersion; }
    // 1 for 3.3 to 3.6 and 3.8, 2 for 3.7, 0 for 3.889, -1 otherwise.
    int osType() const { return _osType; }
    bool supportsDHAuthentication() const { return _supportsDHAuthentication; }
    bool supportsVNCAuthentication() const { return _supportsVNCAuthentication; }
    bool isLion() const { return _isLion; }
    // 0 version, 1 security types (the server's choice for 3.3), 2 type-30 reply, 3 done.
    int rfbHandshakeState() const { return _rfbHandshakeState; }
    QVariant serverInfo() const { return _serverInfo; }
    void setServerInfo(const QVariant& info) { _serverInfo = info; }

    void probeFailed();

    // Which server listens at address:port, when that is this machine: the
    // inodes of the listening TCP sockets at the port, ascending, read from
    // the kernel's socket tables without connecting. A server that restarts
    // gets new ones. Empty for another machine's address or when nothing
    // listens. (Some VNC servers count each connection that ends without
    // authenticating, the probe's too, and then refuse everyone from that
    // address for a while: this tells a caller when an earlier answer still
    // holds.)
    static QList<quint64> localListener(const QString& address, int port);

    static constexpr int kDefaultTimeoutMs = 10000;
    // Where the probe of a loopback IPv4 server comes from: not 127.0.0.1.
    static constexpr const char* kSourceIPv4 = "127.0.0.2";

private:
    // As the connection's delegate (also how the fuzz target feeds it).
    void connectionDidOpen(TCPConnection* connection) override;
    void connectionDidFailOpening(TCPConnection* connection) override;
    void connectionDidClose(TCPConnection* connection) override;
    void connectionDidReceiveData(TCPConnection* connection, const QByteArray& data) override;

    // Opens the connection to the next address to try; fails the probe when none is left.
    void connectToNextAddress();
    void handleVersion();
    void handleSecurityTypes();
    void handleType30Reply();
    void refused();
    void complete(bool success);

    TCPConnection* _connection = nullptr;
    QList<QHostAddress> _addresses;
    VNCProbeDelegate* _delegate = nullptr;
    QTimer _timeout;
    QByteArray _pending;
    int _port = 0;
    int _rfbHandshakeState = 0;
    int _osType = -1;
    QString _vncVersion;
    QVariant _serverInfo;
    bool _supportsDHAuthentication = false;
    bool _supportsVNCAuthentication = false;
    bool _isLion = false;
    bool _v33 = false;
    bool _wasRefused = false;
    bool _didSucceed = false;
    bool _completed = false;
};
