// The loopback listener and its connections, against real sockets on 127.0.0.1.
#include "ProxyTestSupport.h"
#include "TCPServer.h"

#include <gtest/gtest.h>

using namespace proxytest;

namespace {

class RecordingServerDelegate : public TCPServerDelegate, public TCPConnectionDelegate {
public:
    void serverDidStart(TCPServer* server) override
    {
        events.push_back("didStart");
        portAtStart = server->localPort();
    }
    bool serverShouldAcceptConnectionFromAddress(TCPServer*, const sockaddr* address) override
    {
        events.push_back("shouldAccept");
        sawPeerAddress = address != nullptr;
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
    EXPECT_EQ(server.localPort(), 0);
    EXPECT_FALSE(server.localAddress());

    ASSERT_TRUE(server.startUsingRunLoop());
    const quint16 port = server.localPort();
    EXPECT_NE(port, 0);
    EXPECT_EQ(delegate.portAtStart, port); // readable inside serverDidStart
    EXPECT_EQ(server.localIPv4Address(), htonl(INADDR_LOOPBACK));
    EXPECT_TRUE(server.isRunning());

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
    EXPECT_TRUE(delegate.sawPeerAddress);
    EXPECT_EQ(server.allConnections().size(), 2);

    delegate.events.clear();
    server.stop();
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
    EXPECT_TRUE(connection->useEncryption());
    ASSERT_NE(connection->streamEncryptor(), nullptr);

    server.setUseEncryption(false);
    EXPECT_TRUE(connection->useEncryption());

    // The accepted side decrypts what the peer encrypts with the same key stream.
    IndependentCtr clientSend(AESStreamEncryptor::tunnelStreamKey());
    const QByteArray plain = patternBytes(1000, 9);
    connection->setDelegate(&reader);
    client.write(clientSend.apply(plain));
    ASSERT_TRUE(waitFor([&] { return reader.received.size() == plain.size(); }));
    EXPECT_EQ(reader.received, plain);
}
