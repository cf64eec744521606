// The loopback listener and its connections, against real sockets on 127.0.0.1.
#include "ProxyTestSupport.h"
#include "TCPServer.h"

#include "Logger.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

using namespace proxytest;

namespace {

// One object serves as both the server's delegate and every accepted connection's delegate. Server
// events and connection events therefore land in one ordered list, which the stop-order test
// relies on.
class RecordingServerDelegate : public TCPServerDelegate, public TCPConnectionDelegate {
public:
    void serverDidStart(TCPServer* server) override
    {
        events.push_back("didStart");
        // localPort is read inside serverDidStart, so the test can check the port is already known
        // at that point.
        portAtStart = server->localPort();
    }
    bool serverShouldAcceptConnectionFromAddress(TCPServer*, const sockaddr* address) override
    {
        events.push_back("shouldAccept");
        sawPeerAddress = address != nullptr;
        // accept decides what the server does with each incoming connection. False makes it
        // refuse.
        return accept;
    }
    void serverDidOpenConnection(TCPServer*, TCPServerConnection* connection) override
    {
        events.push_back("didOpenConnection");
        connections.push_back(connection);
        connection->setDelegate(this);
    }
    void serverDidCloseConnection(TCPServer*, TCPServerConnection*) override
    {
        events.push_back("didCloseConnection");
    }
    void serverWillStop(TCPServer*) override { events.push_back("willStop"); }
    void connectionDidOpen(TCPConnection*) override { events.push_back("connectionOpen"); }
    void connectionDidClose(TCPConnection*) override { events.push_back("connectionClose"); }

    int count(const std::string& event) const { return int(std::count(events.begin(), events.end(), event)); }

    std::vector<std::string> events;
    QList<TCPServerConnection*> connections;
    quint16 portAtStart = 0;
    bool sawPeerAddress = false;
    bool accept = true;
};

class TCPServerTest : public ::testing::Test {
protected:
    void SetUp() override { ensureApp(); }
    void TearDown() override { drainDeferredDeletes(); }
};

} // namespace

TEST_F(TCPServerTest, ListensOnLoopbackOnlyAtASystemChosenPort)
{
    RecordingServerDelegate delegate;
    TCPServer server(0);
    server.setDelegate(&delegate);
    // Before start there is no port and no local address.
    EXPECT_EQ(server.localPort(), 0);
    EXPECT_FALSE(server.localAddress());

    ASSERT_TRUE(server.startUsingRunLoop());
    const quint16 port = server.localPort();
    EXPECT_NE(port, 0);
    EXPECT_EQ(delegate.portAtStart, port); // readable inside serverDidStart
    EXPECT_EQ(server.localIPv4Address(), htonl(INADDR_LOOPBACK));
    EXPECT_TRUE(server.isRunning());

    // A second start fails, keeps the port it already has, and does not report didStart again.
    EXPECT_FALSE(server.startUsingRunLoop());
    EXPECT_EQ(server.localPort(), port);
    EXPECT_EQ(delegate.count("didStart"), 1);

    // Bound to 127.0.0.1 itself, not to the wildcard: another loopback address is refused.
    QTcpSocket other;
    other.connectToHost(QHostAddress(QStringLiteral("127.0.0.2")), port);
    ASSERT_TRUE(waitFor([&] { return other.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_EQ(other.error(), QAbstractSocket::ConnectionRefusedError);
    EXPECT_EQ(delegate.count("shouldAccept"), 0);

    server.stop();
    // Stopping clears the port back to 0.
    EXPECT_EQ(server.localPort(), 0);
    EXPECT_FALSE(server.isRunning());
    EXPECT_EQ(delegate.count("willStop"), 1);
}

TEST_F(TCPServerTest, StopTellsWillStopFirstThenClosesEveryConnection)
{
    RecordingServerDelegate delegate;
    TCPServer server(0);
    server.setDelegate(&delegate);
    ASSERT_TRUE(server.startUsingRunLoop());

    QTcpSocket a, b;
    a.connectToHost(QHostAddress::LocalHost, server.localPort());
    b.connectToHost(QHostAddress::LocalHost, server.localPort());
    ASSERT_TRUE(waitFor([&] { return delegate.count("connectionOpen") == 2; }));
    // shouldAccept was given a non-null peer address.
    EXPECT_TRUE(delegate.sawPeerAddress);
    EXPECT_EQ(server.allConnections().size(), 2);

    delegate.events.clear();
    server.stop();
    // willStop comes before any close. Then, for each connection, the connection's own close comes
    // before the server's didCloseConnection.
    const std::vector<std::string> expected{"willStop", "connectionClose", "didCloseConnection",
                                            "connectionClose", "didCloseConnection"};
    EXPECT_EQ(delegate.events, expected);
    EXPECT_TRUE(server.allConnections().isEmpty());
    ASSERT_TRUE(waitFor([&] {
        return a.state() == QAbstractSocket::UnconnectedState && b.state() == QAbstractSocket::UnconnectedState;
    }));

    // Stopping again, or a server never started, tells nothing.
    delegate.events.clear();
    server.stop();
    // A server that was never started reports nothing on stop. It shares the cleared delegate, so
    // any event from it would show up in the same list.
    TCPServer never(0);
    never.setDelegate(&delegate);
    never.stop();
    EXPECT_TRUE(delegate.events.empty());
}

TEST_F(TCPServerTest, RefusedConnectionIsClosedAtOnce)
{
    RecordingServerDelegate delegate;
    delegate.accept = false;
    TCPServer server(0);
    server.setDelegate(&delegate);
    ASSERT_TRUE(server.startUsingRunLoop());

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.localPort());
    // The client is dropped at once. shouldAccept was asked once, and the connection was never
    // opened or kept in the set.
    ASSERT_TRUE(waitFor([&] { return client.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_EQ(delegate.count("shouldAccept"), 1);
    EXPECT_EQ(delegate.count("didOpenConnection"), 0);
    EXPECT_TRUE(server.allConnections().isEmpty());
}

TEST_F(TCPServerTest, EncryptionFlagIsCopiedAtAccept)
{
    RecordingConnectionDelegate reader; // outlives the server, which tells it the close
    RecordingServerDelegate delegate;
    TCPServer server(0);
    server.setDelegate(&delegate);
    server.setUseEncryption(true);
    ASSERT_TRUE(server.startUsingRunLoop());

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.localPort());
    ASSERT_TRUE(waitFor([&] { return delegate.count("connectionOpen") == 1; }));
    TCPServerConnection* connection = delegate.connections.first();
    // The accepted connection took the server's encryption flag and already has a stream
    // encryptor.
    EXPECT_TRUE(connection->useEncryption());
    ASSERT_NE(connection->streamEncryptor(), nullptr);

    server.setUseEncryption(false);
    // Changing the server's flag later does not affect a connection it has already accepted.
    EXPECT_TRUE(connection->useEncryption());

    // The accepted side decrypts what the peer encrypts with the same key stream.
    IndependentCtr clientSend(AESStreamEncryptor::tunnelStreamKey());
    const QByteArray plain = patternBytes(1000, 9);
    // reader takes over as the connection's delegate after the open, so it receives the decrypted
    // data.
    connection->setDelegate(&reader);
    client.write(clientSend.apply(plain));
    ASSERT_TRUE(waitFor([&] { return reader.received.size() == plain.size(); }));
    EXPECT_EQ(reader.received, plain);
}

namespace {

// A connection class of its own that echoes what it receives and notes the
// thread it was served on.
class EchoConnection : public TCPServerConnection, private TCPConnectionDelegate {
public:
    EchoConnection(qintptr socket, QObject* parent)
        : TCPServerConnection(socket, parent)
    {
        // The connection is its own delegate, so every chunk it receives reaches
        // connectionDidReceiveData and is echoed back.
        setDelegate(this);
    }
    static TCPServerConnection* make(qintptr socket, QObject* parent) { return new EchoConnection(socket, parent); }

    // It is atomic because it is written on whatever thread serves the connection and read on the
    // test thread.
    static inline std::atomic<QThread*> servedOn{nullptr};

private:
    void connectionDidReceiveData(TCPConnection* connection, const QByteArray& data) override
    {
        servedOn = QThread::currentThread();
        connection->sendData(data);
    }
};

class EchoServer : public TCPServer {
public:
    EchoServer(bool threads)
        : TCPServer(0)
        , _threads(threads)
    {
    }
    // Every accept through this server makes an EchoConnection, with or without a thread of its
    // own.
    ConnectionFactory connectionClass() const override { return &EchoConnection::make; }
    bool useConnectionThreads() const override { return _threads; }

private:
    bool _threads;
};

// Counts the server's reports from whichever thread makes them.
class CountingServerDelegate : public TCPServerDelegate {
public:
    // isEcho checks that the connection the server reports was made by the overridden factory.
    void serverDidOpenConnection(TCPServer*, TCPServerConnection* connection) override
    {
        ++opened;
        isEcho = dynamic_cast<EchoConnection*>(connection) != nullptr;
        openedOn = QThread::currentThread();
    }
    void serverDidCloseConnection(TCPServer*, TCPServerConnection*) override { ++closed; }
    // The counters are atomic because with connection threads these callbacks may run off the test
    // thread.
    std::atomic<int> opened{0};
    std::atomic<int> closed{0};
    std::atomic<bool> isEcho{false};
    std::atomic<QThread*> openedOn{nullptr};
};

} // namespace

TEST_F(TCPServerTest, BuiltInServerMakesPlainConnectionsWithoutThreads)
{
    TCPServer server(0);
    EXPECT_FALSE(server.useConnectionThreads());
    // The built-in server uses TCPServerConnection::create as its factory and has no connection
    // threads.
    EXPECT_EQ(server.connectionClass(), &TCPServerConnection::create);
}

// connectionClass decides what each accept makes; with connection threads each
// connection is served on a thread of its own and leaves the set from there.
TEST_F(TCPServerTest, ConnectionClassAndConnectionThreads)
{
    for (bool threads : {false, true}) {
        SCOPED_TRACE(threads ? "connection threads" : "server thread");
        // servedOn is static and shared by both iterations, so it is reset here to keep the first
        // run's thread from leaking into the second.
        EchoConnection::servedOn = nullptr;
        CountingServerDelegate delegate;
        EchoServer server(threads);
        server.setDelegate(&delegate);
        ASSERT_TRUE(server.startUsingRunLoop());

        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, server.localPort());
        ASSERT_TRUE(waitFor([&] { return delegate.opened == 1; }));
        EXPECT_TRUE(delegate.isEcho);
        client.write("ping");
        QByteArray echoed;
        ASSERT_TRUE(waitFor([&] {
            // The echo may arrive in pieces, so reads accumulate until the whole "ping" is in.
            echoed += client.readAll();
            return echoed == "ping";
        }));
        // With threads, the echo and the open report both come from a thread other than the
        // test's. Without threads, both come from the test thread.
        EXPECT_EQ(EchoConnection::servedOn != QThread::currentThread(), threads);
        EXPECT_EQ(delegate.openedOn != QThread::currentThread(), threads);
        EXPECT_EQ(server.allConnections().size(), 1);

        // The peer leaving ends the connection (and its thread) and empties the set.
        client.disconnectFromHost();
        // The set is empty only once the connection has removed itself, which with threads happens
        // from its own thread.
        ASSERT_TRUE(waitFor([&] { return delegate.closed == 1 && server.allConnections().isEmpty(); }));

        // stop() ends a connection still open on its own thread before it returns.
        QTcpSocket second;
        second.connectToHost(QHostAddress::LocalHost, server.localPort());
        ASSERT_TRUE(waitFor([&] { return delegate.opened == 2; }));
        server.stop();
        EXPECT_TRUE(server.allConnections().isEmpty());
        // closed already reads 2 right after stop returns, so stop waited for the threaded
        // connection to end.
        EXPECT_EQ(delegate.closed, 2);
        ASSERT_TRUE(waitFor([&] { return second.state() == QAbstractSocket::UnconnectedState; }));
        // Objects from the first iteration are destroyed before the second iteration starts.
        drainDeferredDeletes();
    }
}

// A listener that takes this process only knows this process's sockets of
// either family: an IPv6 socket reaches 127.0.0.1 through its IPv4-mapped
// address and stands in the other table than the connection it made.
TEST_F(TCPServerTest, ThisProcessIsKnownThroughAnIPv6SocketToo)
{
    for (const int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4 socket" : "IPv6 socket, IPv4-mapped address");
        CountingServerDelegate delegate;
        TCPServer server(0);
        server.setDelegate(&delegate);
        // The server now accepts only peers that belong to this process.
        server.setPeerRequirement(TCPServer::PeerRequirement::ThisProcess);
        ASSERT_TRUE(server.startUsingRunLoop());
        // The log length is noted here so refused() looks only at lines this iteration adds.
        const qsizetype logFrom = Logger::sharedLogger()->logText().size();

        const int client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(client, 0);
        // v6only 0 allows the IPv6 socket to connect to an IPv4-mapped address.
        int v6only = 0;
        sockaddr_storage address {};
        socklen_t length = 0;
        if (family == AF_INET) {
            auto& in = reinterpret_cast<sockaddr_in&>(address);
            in.sin_family = AF_INET;
            in.sin_port = htons(quint16(server.localPort()));
            in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof in;
        } else {
            ASSERT_EQ(::setsockopt(client, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only), 0);
            auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
            in6.sin6_family = AF_INET6;
            in6.sin6_port = htons(quint16(server.localPort()));
            ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &in6.sin6_addr), 1);
            length = sizeof in6;
        }
        // Loopback completes the handshake within the call; the listener
        // judges the connection when it takes it.
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), length), 0) << std::strerror(errno);
        auto refused = [&] {
            return Logger::sharedLogger()->logText().mid(logFrom).contains(QStringLiteral("from another process"));
        };
        // The wait ends on either outcome, so a refusal fails at once rather than at the end of
        // the time-out.
        ASSERT_TRUE(waitFor([&] { return delegate.opened == 1 || refused(); }));
        EXPECT_EQ(delegate.opened, 1);
        EXPECT_FALSE(refused());
        EXPECT_EQ(server.allConnections().size(), 1);
        server.stop();
        ::close(client);
        // Objects from this iteration are destroyed before the next family is tried.
        drainDeferredDeletes();
    }
}
