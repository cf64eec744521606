// The relay between a tunnel-side loopback connection and a local server, with
// real loopback peers standing in for the tunnel connector and the server.
#include "Logger.h"
#include "ProxyTestSupport.h"
#include "ServerProxy.h"

#include "ChildProcess.h"
#include "ForeignListener.h"

#include <gtest/gtest.h>

using namespace proxytest;

namespace {

class ServerProxyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureApp();
        proxy.setDelegate(&delegate);
        ASSERT_TRUE(proxy.startLoopbackServer());
        ASSERT_EQ(delegate.listening, 1);
        ASSERT_EQ(delegate.port, proxy.localPort());
        ASSERT_NE(delegate.port, 0);
    }
    void TearDown() override
    {
        proxy.setDelegate(nullptr);
        drainDeferredDeletes();
    }

    RecordingProxyDelegate delegate;
    ServerProxy proxy;
};

QByteArray sha256(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

} // namespace

TEST_F(ServerProxyTest, GreetingReachesTheTunnelSideWhicheverComesFirst)
{
    const QByteArray greeting("RFB 003.008\n");
    struct Case {
        bool encrypted;
        bool decideBeforeOpen;
    };
    for (Case c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
        SCOPED_TRACE(testing::Message() << "encrypted " << c.encrypted << " decided first " << c.decideBeforeOpen);
        StartedProxy relay;
        LoopbackPeer server(false, greeting);
        relay.proxy.setServerPort(server.port());
        if (c.decideBeforeOpen)
            relay.proxy.setUseEncryption(c.encrypted);

        TunnelEnd tunnel(relay.port(), c.encrypted);
        ASSERT_TRUE(waitFor([&] { return relay.proxy.isExternallyConnected(); }));
        EXPECT_EQ(server.accepted, 0); // not before the encryption is decided
        if (!c.decideBeforeOpen)
            relay.proxy.setUseEncryption(c.encrypted);

        ASSERT_TRUE(waitFor([&] { return tunnel.received.size() >= greeting.size(); }));
        EXPECT_EQ(tunnel.received, greeting);
        EXPECT_EQ(tunnel.wire == greeting, !c.encrypted);
        EXPECT_TRUE(Logger::sharedLogger()->logText().contains(QStringLiteral("server did write 12\n")));

        tunnel.send("RFB 003.008\n");
        ASSERT_TRUE(waitFor([&] { return server.received.size() == 12; }));
        EXPECT_EQ(server.received, "RFB 003.008\n");
    }
}

TEST_F(ServerProxyTest, SixtyFourMiBBothWaysArriveIntact)
{
    constexpr qsizetype kTotal = 64 * 1024 * 1024;
    constexpr qsizetype kPiece = 1024 * 1024;
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(testing::Message() << "encrypted " << encrypted);
        StartedProxy relay;
        LoopbackPeer server(false, {}, false);
        relay.proxy.setServerPort(server.port());
        relay.proxy.setUseEncryption(encrypted);
        TunnelEnd tunnel(relay.port(), encrypted, false);
        ASSERT_TRUE(waitFor([&] { return server.socket != nullptr && relay.proxy.isExternallyConnected(); }));

        QCryptographicHash upstream(QCryptographicHash::Sha256);
        QCryptographicHash downstream(QCryptographicHash::Sha256);
        for (qsizetype at = 0; at < kTotal; at += kPiece) {
            const QByteArray up = patternBytes(kPiece, quint32(at / kPiece));
            const QByteArray down = patternBytes(kPiece, quint32(at / kPiece) + 1000);
            upstream.addData(up);
            downstream.addData(down);
            tunnel.send(up);
            server.socket->write(down);
        }
        ASSERT_TRUE(waitFor([&] { return server.receivedSize == kTotal && tunnel.receivedSize == kTotal; }, 120000))
            << server.receivedSize << " up, " << tunnel.receivedSize << " down";
        EXPECT_EQ(server.sha.result(), upstream.result());
        EXPECT_EQ(tunnel.sha.result(), downstream.result());
        EXPECT_EQ(relay.delegate.closed, 0);
    }
}

TEST_F(ServerProxyTest, EitherSideClosingClosesBothAndReportsOnce)
{
    enum class Closer { Tunnel, Server, Stop };
    for (Closer closer : {Closer::Tunnel, Closer::Server, Closer::Stop}) {
        SCOPED_TRACE(testing::Message() << "closer " << int(closer));
        StartedProxy relay;
        LoopbackPeer server;
        relay.proxy.setServerPort(server.port());
        relay.proxy.setUseEncryption(false);
        TunnelEnd tunnel(relay.port(), false);
        ASSERT_TRUE(waitFor([&] { return server.socket != nullptr; }));
        tunnel.send("ping");
        ASSERT_TRUE(waitFor([&] { return server.received == "ping"; }));

        switch (closer) {
        case Closer::Tunnel: tunnel.socket.disconnectFromHost(); break;
        case Closer::Server: server.socket->disconnectFromHost(); break;
        case Closer::Stop: relay.proxy.stop(); break;
        }
        ASSERT_TRUE(waitFor([&] { return relay.delegate.closed == 1 && server.closed == 1 && tunnel.closed == 1; }));
        EXPECT_FALSE(relay.proxy.isExternallyConnected());
        relay.proxy.stop();
        drainDeferredDeletes();
        EXPECT_EQ(relay.delegate.closed, 1);
    }
}

TEST_F(ServerProxyTest, BytesSentBeforeTheServerSideOpensArrive)
{
    for (bool encrypted : {false, true}) {
        for (bool closeAfterSending : {false, true}) {
            SCOPED_TRACE(testing::Message() << "encrypted " << encrypted << " close " << closeAfterSending);
            StartedProxy relay;
            LoopbackPeer server;
            relay.proxy.setServerPort(server.port());

            TunnelEnd tunnel(relay.port(), encrypted);
            const QByteArray early = patternBytes(200000, 11);
            tunnel.send(early);
            ASSERT_TRUE(waitFor([&] { return relay.proxy.isExternallyConnected() && tunnel.socket.bytesToWrite() == 0; }));
            if (closeAfterSending) {
                tunnel.socket.disconnectFromHost();
                ASSERT_TRUE(waitFor([&] { return tunnel.closed == 1; }));
            }
            relay.proxy.setUseEncryption(encrypted);

            ASSERT_TRUE(waitFor([&] { return server.received.size() == early.size(); }));
            EXPECT_EQ(sha256(server.received), sha256(early));
            if (closeAfterSending) {
                ASSERT_TRUE(waitFor([&] { return relay.delegate.closed == 1 && server.closed == 1; }));
            }
        }
    }
}

TEST_F(ServerProxyTest, UnreachableServerClosesTheTunnelSideAndReports)
{
    quint16 closedPort;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        closedPort = probe.serverPort();
    }
    proxy.setServerPort(closedPort);
    proxy.setUseEncryption(true);
    TunnelEnd tunnel(quint16(proxy.localPort()), true);
    ASSERT_TRUE(waitFor([&] { return tunnel.closed == 1 && delegate.closed == 1; }));
    EXPECT_TRUE(Logger::sharedLogger()->logText().contains(
        QStringLiteral("Unable to connect to the local server at 127.0.0.1:%1").arg(closedPort)));
    drainDeferredDeletes();
    EXPECT_EQ(delegate.closed, 1);
}

TEST_F(ServerProxyTest, SecondLocalConnectionIsRefused)
{
    LoopbackPeer server(true);
    proxy.setServerPort(server.port());
    proxy.setUseEncryption(false);
    TunnelEnd first(quint16(proxy.localPort()), false);
    ASSERT_TRUE(waitFor([&] { return server.socket != nullptr; }));

    TunnelEnd second(quint16(proxy.localPort()), false);
    ASSERT_TRUE(waitFor([&] { return second.closed == 1 || second.socket.state() == QAbstractSocket::UnconnectedState; }));

    first.send("still relayed");
    ASSERT_TRUE(waitFor([&] { return first.received == "still relayed"; }));
    EXPECT_EQ(server.accepted, 1);
    EXPECT_EQ(delegate.closed, 0);
}

namespace {

// Another local program trying the proxy's port first: it connects, says
// something, and reads whatever it is given until the proxy closes on it.
std::unique_ptr<corvane::test::ChildProcess> attacker(quint16 port, bool asNobody)
{
    std::vector<std::string> argv;
    if (asNobody)
        argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv.insert(argv.end(),
                {"/usr/bin/perl", "-MIO::Socket::INET", "-e",
                 "my $s = IO::Socket::INET->new(PeerAddr => '127.0.0.1', PeerPort => $ARGV[0]) or die 'connect';"
                 "$s->syswrite(\"RFB 003.008\\n\"); my ($n, $all, $buf) = (0, ''); alarm 60;"
                 "while (($n = $s->sysread($buf, 4096)) && $n > 0) { $all .= $buf }"
                 "print 'uid ', $<, ' received ', length($all), \"\\n\";",
                 std::to_string(port)});
    auto child = std::make_unique<corvane::test::ChildProcess>(argv);
    child->start();
    return child;
}

} // namespace

// A local user of another account, and another program of our own account,
// reach the loopback port before the tunnel connector does: each is refused
// and logged, gets none of the server's bytes, and the real tunnel that comes
// next is relayed as usual.
TEST_F(ServerProxyTest, OtherProcessesAreRefusedWithoutDisplacingTheTunnel)
{
    LoopbackPeer server(true, "RFB 003.008\n");
    proxy.setServerPort(server.port());
    // Decided at once, so an accepted stranger would be sent the greeting.
    proxy.setUseEncryption(false);
    const qsizetype logFrom = Logger::sharedLogger()->logText().size();

    for (bool asNobody : {true, false}) {
        SCOPED_TRACE(asNobody ? "user nobody" : "another process of this user");
        auto child = attacker(quint16(proxy.localPort()), asNobody);
        ASSERT_TRUE(waitFor([&] { return !child->running(); }, 90000));
        EXPECT_EQ(child->wait(std::chrono::seconds(0)), 0) << child->outputText();
        const std::string expected = std::string("uid ") + (asNobody ? "65534" : "0") + " received 0\n";
        EXPECT_EQ(child->outputText(), expected);
        EXPECT_FALSE(proxy.isExternallyConnected());
        EXPECT_EQ(server.accepted, 0);
    }
    EXPECT_EQ(Logger::sharedLogger()->logText().mid(logFrom).count(QStringLiteral("from another process")), 2);

    TunnelEnd tunnel(quint16(proxy.localPort()), false);
    EXPECT_EQ(tunnel.take(12), "RFB 003.008\n");
    tunnel.send("relayed");
    ASSERT_TRUE(waitFor([&] { return server.received == "relayed"; }));
    EXPECT_EQ(server.accepted, 1);
    EXPECT_EQ(delegate.closed, 0);
}

// Another local user listens at the VNC port before the real server: the proxy
// connects, finds whose socket took the connection, and closes it before a
// byte passes either way, whether that user takes connections at once or
// leaves them queued to read later. The real server is served as usual.
TEST_F(ServerProxyTest, AServerOfAnotherUserReceivesNothing)
{
    using corvane::test::ForeignListener;
    if (!ForeignListener::available())
        GTEST_SKIP() << "needs root to run a listener as another user";
    for (ForeignListener::Accept accept : {ForeignListener::Accept::AtOnce, ForeignListener::Accept::WhenReleased}) {
        SCOPED_TRACE(accept == ForeignListener::Accept::AtOnce ? "taken at once" : "left queued");
        ForeignListener attacker("127.0.0.1", 0, accept);
        StartedProxy relay;
        relay.proxy.setServerPort(attacker.port());
        relay.proxy.setUseEncryption(false);
        const qsizetype logFrom = Logger::sharedLogger()->logText().size();
        TunnelEnd tunnel(relay.port(), false);
        tunnel.send("RFB 003.008\nthe viewer's keys");
        ASSERT_TRUE(waitFor([&] { return tunnel.closed == 1 && relay.delegate.closed == 1; }));
        EXPECT_EQ(relay.delegate.refused, 1);
        EXPECT_EQ(relay.delegate.refusedPort, attacker.port());
        EXPECT_EQ(relay.delegate.refusedOwner, std::optional<unsigned>(attacker.uid()));
        EXPECT_EQ(relay.delegate.reached, 0);
        EXPECT_TRUE(tunnel.received.isEmpty()) << "its greeting is not relayed to the viewer";
        EXPECT_EQ(Logger::sharedLogger()->logText().mid(logFrom).count(
                      QStringLiteral("Refused the local server at 127.0.0.1:%1: it belongs to user %2, not to this "
                                     "user or root")
                          .arg(attacker.port())
                          .arg(attacker.uid())),
                  1);
        attacker.release();
        ASSERT_TRUE(waitFor([&] { return attacker.finished().size() == 1; })) << attacker.outputText();
        EXPECT_EQ(attacker.finished()[0], 0) << "bytes reached the other user";
    }

    LoopbackPeer server(false, "RFB 003.008\n");
    StartedProxy relay;
    relay.proxy.setServerPort(server.port());
    relay.proxy.setUseEncryption(false);
    TunnelEnd tunnel(relay.port(), false);
    EXPECT_EQ(tunnel.take(12), "RFB 003.008\n");
    EXPECT_EQ(relay.delegate.reached, 1);
    EXPECT_EQ(relay.delegate.refused, 0);
}

// A listener that takes this process only still takes a connection made here.
TEST(TCPServerPeer, ConnectionFromThisProcessIsAccepted)
{
    ensureApp();
    TCPServer server(0);
    server.setPeerRequirement(TCPServer::PeerRequirement::ThisProcess);
    ASSERT_TRUE(server.startUsingRunLoop());
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.localPort());
    ASSERT_TRUE(waitFor([&] { return server.allConnections().size() == 1; }));
    server.stop();
    drainDeferredDeletes();
}
