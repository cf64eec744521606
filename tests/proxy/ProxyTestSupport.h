#pragma once
// Small pieces shared by the proxy tests: the Qt application, recording
// delegates, an independent AES-128-CTR and loopback peers on QTcpServer.

#include "AESStreamEncryptor.h"
#include "ServerProxy.h"
#include "TCPConnection.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace proxytest {

inline void ensureApp()
{
    static int argc = 1;
    static char name[] = "proxy_test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
        new QCoreApplication(argc, argv);
}

// Runs the event loop until pred holds or the generous deadline passes.
template <typename Pred>
bool waitFor(Pred pred, int ms = 30000)
{
    return QTest::qWaitFor(pred, ms);
}

// Lets deleteLater() run, so sanitizer builds see no leak at exit.
inline void drainDeferredDeletes()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

// AES-128-CTR from counter block 0, one direction; the reference the tests hold
// the tunnel side to, built on EVP directly rather than on the class under test.
class IndependentCtr {
public:
    explicit IndependentCtr(const QByteArray& key)
        : _ctx(EVP_CIPHER_CTX_new())
    {
        const unsigned char zero[16] = {};
        EVP_EncryptInit_ex(_ctx, EVP_aes_128_ctr(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.constData()), zero);
    }
    ~IndependentCtr() { EVP_CIPHER_CTX_free(_ctx); }
    IndependentCtr(const IndependentCtr&) = delete;
    IndependentCtr& operator=(const IndependentCtr&) = delete;

    QByteArray apply(const QByteArray& in)
    {
        QByteArray out(in.size(), Qt::Uninitialized);
        int n = 0;
        EVP_EncryptUpdate(_ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                          reinterpret_cast<const unsigned char*>(in.constData()), int(in.size()));
        return out;
    }

private:
    EVP_CIPHER_CTX* _ctx;
};

// Records a connection's callbacks in order.
class RecordingConnectionDelegate : public TCPConnectionDelegate {
public:
    void connectionDidFailOpening(TCPConnection*) override { events.push_back("failOpening"); }
    void connectionDidOpen(TCPConnection*) override { events.push_back("open"); }
    void connectionDidClose(TCPConnection*) override { events.push_back("close"); }
    void connectionDidReceiveData(TCPConnection* connection, const QByteArray& data) override
    {
        if (events.empty() || events.back() != "data")
            events.push_back("data");
        received += data;
        chunks.push_back(data.size());
        if (invalidateOnData)
            connection->invalidate();
    }
    int count(const std::string& event) const
    {
        return int(std::count(events.begin(), events.end(), event));
    }

    std::vector<std::string> events;
    QByteArray received;
    std::vector<qsizetype> chunks;
    bool invalidateOnData = false;
};

// A loopback peer on QTcpServer: accepts one connection, keeps everything it
// receives (or only its SHA-256 and size), optionally echoes, optionally greets.
class LoopbackPeer : public QObject {
public:
    explicit LoopbackPeer(bool echo = false, QByteArray greeting = {}, bool keepBytes = true)
        : _echo(echo)
        , _greeting(std::move(greeting))
        , _keepBytes(keepBytes)
    {
        QObject::connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server.nextPendingConnection()) {
                ++accepted;
                if (socket) {
                    s->abort();
                    continue;
                }
                socket = s;
                QObject::connect(s, &QTcpSocket::readyRead, this, [this] { onRead(); });
                QObject::connect(s, &QTcpSocket::disconnected, this, [this] { ++closed; });
                if (!_greeting.isEmpty())
                    s->write(_greeting);
            }
        });
        server.listen(QHostAddress(QHostAddress::LocalHost), 0);
    }
    quint16 port() const { return server.serverPort(); }

    QTcpServer server;
    QTcpSocket* socket = nullptr;
    QByteArray received;
    qint64 receivedSize = 0;
    QCryptographicHash sha{QCryptographicHash::Sha256};
    int accepted = 0;
    int closed = 0;

private:
    void onRead()
    {
        const QByteArray data = socket->readAll();
        receivedSize += data.size();
        sha.addData(data);
        if (_keepBytes)
            received += data;
        if (_echo)
            socket->write(data);
    }

    bool _echo;
    QByteArray _greeting;
    bool _keepBytes;
};

// The tunnel connector's end: a client socket to the proxy that optionally
// speaks through its own AES-128-CTR, independent of the code under test.
class TunnelEnd : public QObject {
public:
    TunnelEnd(quint16 port, bool encrypted, bool keepBytes = true)
        : _keepBytes(keepBytes)
    {
        if (encrypted) {
            _send = std::make_unique<IndependentCtr>(AESStreamEncryptor::tunnelStreamKey());
            _receive = std::make_unique<IndependentCtr>(AESStreamEncryptor::tunnelStreamKey());
        }
        QObject::connect(&socket, &QTcpSocket::readyRead, this, [this] {
            QByteArray data = socket.readAll();
            wire += _keepBytes ? data : QByteArray();
            if (_receive)
                data = _receive->apply(data);
            receivedSize += data.size();
            sha.addData(data);
            if (_keepBytes)
                received += data;
        });
        QObject::connect(&socket, &QTcpSocket::disconnected, this, [this] { ++closed; });
        socket.connectToHost(QHostAddress::LocalHost, port);
    }
    void send(const QByteArray& plain) { socket.write(_send ? _send->apply(plain) : plain); }

    // The next n plain bytes (kept mode only); empty when they do not come in time.
    QByteArray take(qsizetype n)
    {
        if (!waitFor([&] { return received.size() - _taken >= n; }))
            return {};
        const QByteArray out = received.mid(_taken, n);
        _taken += n;
        return out;
    }

    QTcpSocket socket;
    QByteArray received;
    QByteArray wire;
    qint64 receivedSize = 0;
    QCryptographicHash sha{QCryptographicHash::Sha256};
    int closed = 0;

private:
    bool _keepBytes;
    qsizetype _taken = 0;
    std::unique_ptr<IndependentCtr> _send;
    std::unique_ptr<IndependentCtr> _receive;
};

class RecordingProxyDelegate : public ServerProxyDelegate {
public:
    void serverProxyDidBeginListeningOnPort(int p) override
    {
        ++listening;
        port = p;
    }
    void externalConnectionToProxyDidClose(ServerProxy*) override { ++closed; }
    void serverProxyDidRefuseServer(ServerProxy*, int p, std::optional<unsigned> owner) override
    {
        ++refused;
        refusedPort = p;
        refusedOwner = owner;
    }
    void serverProxyDidReachServer(ServerProxy*) override { ++reached; }
    int listening = 0;
    int port = 0;
    int closed = 0;
    int refused = 0;
    int refusedPort = 0;
    std::optional<unsigned> refusedOwner;
    int reached = 0;
};

// A started proxy with its own recording delegate, for one row of a table.
struct StartedProxy {
    StartedProxy()
    {
        proxy.setDelegate(&delegate);
        EXPECT_TRUE(proxy.startLoopbackServer());
    }
    ~StartedProxy() { proxy.setDelegate(nullptr); }
    quint16 port() const { return quint16(proxy.localPort()); }

    RecordingProxyDelegate delegate;
    ServerProxy proxy;
};

inline QByteArray patternBytes(qsizetype n, quint32 seed)
{
    QByteArray data(n, Qt::Uninitialized);
    quint32 x = seed * 2654435761u + 1;
    for (qsizetype i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        data[i] = char(x);
    }
    return data;
}

} // namespace proxytest
