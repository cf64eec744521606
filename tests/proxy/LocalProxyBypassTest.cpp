// Connections to this host's VNC server and to our own proxy go without a
// proxy, whatever the environment names. Qt already leaves loopback
// addresses alone; a server announced at one of this host's other addresses
// is where the environment's proxy would stand in. So the test makes a
// network namespace of its own with such an address, and points http_proxy
// and friends at a port there that nothing listens on, with Qt using the
// system's proxy settings as the program does: the probe still reaches the
// server and judges its real owner, and the proxy's kind of connection still
// opens to the listener.
#include "ProxyTestSupport.h"
#include "VNCProbe.h"

#include "AvahiNamespace.h"
#include "ForeignListener.h"
#include "Logger.h"
#include "ScopedEnv.h"

#include <QNetworkProxyFactory>

#include <gtest/gtest.h>

#include <optional>

using namespace proxytest;
using corvane::test::ForeignListener;
using corvane::test::NetworkNamespace;
using corvane::test::ScopedEnv;

namespace {

// One of this host's addresses in the namespace, not a loopback one.
constexpr char kHostAddress[] = "192.0.2.10";
// The usual proxy port; nothing listens in a fresh namespace.
constexpr char kProxyUrl[] = "http://127.0.0.1:3128";

class CountingProbeDelegate : public VNCProbeDelegate {
public:
    void probeDidComplete(VNCProbe*) override { ++reports; }
    int reports = 0;
};

// Greets as an RFB 3.8 server and offers VNC authentication once it has the
// client's version.
class GreetingServer : public QObject {
public:
    GreetingServer()
    {
        QObject::connect(&server, &QTcpServer::newConnection, this, [this] {
            QTcpSocket* socket = server.nextPendingConnection();
            socket->write("RFB 003.008\n");
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                if (socket->bytesAvailable() >= 12 && socket->read(12) == "RFB 003.008\n")
                    socket->write(QByteArray("\x01\x02", 2));
            });
        });
    }
    QTcpServer server;
};

// The environment of a machine behind a company proxy that is down.
class ProxyDown : public testing::Test {
protected:
    void SetUp() override
    {
        if (!NetworkNamespace::available())
            GTEST_SKIP() << "needs root for a network namespace";
        netns.emplace();
        netns->run({"ip", "link", "set", "lo", "up"});
        netns->run({"ip", "address", "add", std::string(kHostAddress) + "/32", "dev", "lo"});
        ensureApp();
        // What Qt makes of a connection to that address, unless the
        // connection refuses every proxy: the environment's.
        const QList<QNetworkProxy> proxies = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(
            QString::fromLatin1(kHostAddress), 5900, QString(), QNetworkProxyQuery::TcpSocket));
        ASSERT_FALSE(proxies.isEmpty());
        ASSERT_EQ(proxies.first().port(), 3128) << "Qt takes the system's proxy settings";
    }
    void TearDown() override { drainDeferredDeletes(); }

    ScopedEnv http{"http_proxy", kProxyUrl};
    ScopedEnv httpUpper{"HTTP_PROXY", kProxyUrl};
    ScopedEnv all{"all_proxy", kProxyUrl};
    ScopedEnv allUpper{"ALL_PROXY", kProxyUrl};
    ScopedEnv noProxy{"no_proxy", nullptr};
    ScopedEnv noProxyUpper{"NO_PROXY", nullptr};
    std::optional<NetworkNamespace> netns;
};

} // namespace

TEST_F(ProxyDown, TheProbeReachesTheServer)
{
    GreetingServer greeter;
    ASSERT_TRUE(greeter.server.listen(QHostAddress(QString::fromLatin1(kHostAddress)), 0));
    CountingProbeDelegate delegate;
    VNCProbe probe(QString::fromLatin1(kHostAddress), greeter.server.serverPort(), nullptr, 60000);
    probe.setDelegate(&delegate);
    ASSERT_TRUE(waitFor([&] { return delegate.reports > 0; }));
    EXPECT_TRUE(probe.didSucceed());
    EXPECT_FALSE(probe.wasRefused());
    EXPECT_EQ(probe.vncVersion(), QStringLiteral("RFB 003.008"));
    EXPECT_TRUE(probe.supportsVNCAuthentication());
}

TEST_F(ProxyDown, TheProbeJudgesTheServersRealOwner)
{
    if (!ForeignListener::available())
        GTEST_SKIP() << "needs root to run a listener as another user";
    ForeignListener other(kHostAddress);
    const qsizetype logFrom = Logger::sharedLogger()->logText().size();
    CountingProbeDelegate delegate;
    VNCProbe probe(QString::fromLatin1(kHostAddress), other.port(), nullptr, 60000);
    probe.setDelegate(&delegate);
    ASSERT_TRUE(waitFor([&] { return delegate.reports > 0; }));
    EXPECT_FALSE(probe.didSucceed());
    EXPECT_EQ(Logger::sharedLogger()->logText().mid(logFrom).count(
                  QStringLiteral("VNCProbe: the server at port %1 belongs to user %2, not to this user or root")
                      .arg(other.port())
                      .arg(other.uid())),
              1)
        << Logger::sharedLogger()->logText().mid(logFrom).toStdString();
}

// The proxy connects to its server by name and port.
TEST_F(ProxyDown, TheProxysConnectionOpensToTheListener)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress(QString::fromLatin1(kHostAddress)), 0));
    RecordingConnectionDelegate events;
    TCPConnection connection(QString::fromLatin1(kHostAddress), server.serverPort());
    connection.setDelegate(&events);
    ASSERT_TRUE(waitFor([&] { return !events.events.empty(); }));
    EXPECT_EQ(events.count("open"), 1);
    EXPECT_EQ(connection.remotePort(), server.serverPort());
    connection.invalidate();
}
