#pragma once

#include <QObject>
#include <QString>

#include <netinet/in.h>

#include <optional>

class QTcpServer;
struct sockaddr;

// One listening IPv4 TCP socket on 127.0.0.1, served by the event loop of the
// thread that starts it: only processes on this host can reach it. Each accepted
// socket becomes a call of handleNewConnectionWithSocket().
class TCPService : public QObject {
    Q_OBJECT
public:
    // Port 0 lets the system choose.
    explicit TCPService(quint16 port, QObject* parent = nullptr);
    ~TCPService() override;

    // Binds and listens on the calling thread's event loop. false on a second
    // start or when the socket cannot be bound; nothing is left allocated then.
    virtual bool startUsingRunLoop();
    // Safe on a stopped service.
    virtual void stop();

    // Takes ownership of socket; address is the peer's, or null.
    virtual void handleNewConnectionWithSocket(qintptr socket, const sockaddr* address);

    // No service registration on this host: always false, nothing registered.
    virtual bool enableBonjourWithDomain(const QString& domain, const QString& applicationProtocol,
                                         const QString& name);
    bool isBonjourEnabled() const { return false; }
    virtual void disableBonjour() {}

    // 0 when not started.
    quint16 localPort() const;
    // Network byte order, 0 when not started.
    quint32 localIPv4Address() const;
    std::optional<QString> localAddress() const;
    bool isRunning() const { return _running; }
    virtual QString description() const;

private:
    quint16 _port;
    QTcpServer* _ipv4Socket = nullptr;
    bool _running = false;
    std::optional<sockaddr_in> _localAddress;
};
