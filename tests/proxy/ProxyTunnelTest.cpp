// The main road with the proxy in it: a viewer engine in its own process opens
// a tunnel through a real prosody to the host engine in this process, whose
// connector dials the proxy's loopback port (passing its this-process check),
// and the proxy relays to a real Xvnc. The viewer's client completes the RFB
// handshake to ServerInit through all of it, clear or with the tunnel side
// encrypted.
#include "ProxyTestSupport.h"

#include "ChildProcess.h"
#include "ForeignListener.h"
#include "ProsodyServer.h"
#include "ScopedEnv.h"
#include "TestCA.h"
#include "TunnelEngine.h"
#include "TunnelTestSteps.h"
#include "XvncServer.h"

#include <gtest/gtest.h>

#include <QtEndian>

using namespace proxytest;
using corvane::test::ChildProcess;
using corvane::test::ForeignListener;
using corvane::test::ScopedEnv;

namespace {

const char kPassword[] = "proxy-Pw-5t";

class ProxyRoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureApp();
        corvane::test::TestCA::instance();
        corvane::test::ProsodyOptions options;
        options.accounts = {{"alice", kPassword}};
        prosody = std::make_unique<corvane::test::ProsodyServer>(options);
        prosody->start();
        xmppPort = std::make_unique<ScopedEnv>("CORVANE_XMPP_PORT", std::to_string(prosody->c2sPort()).c_str());
        host = std::make_unique<e2e::TunnelEngine>("alice@localhost", kPassword, "HOST0001", true);
        ASSERT_TRUE(host->signIn(30000)) << host->logText();
    }
    void TearDown() override
    {
        viewer.reset();
        host.reset();
        drainDeferredDeletes();
    }

    // Starts the account's viewer engine with resource, opening a tunnel to the
    // host; the local port where its tunnel waits for the viewer's client.
    quint16 startViewer(const char* resource)
    {
        viewer = std::make_unique<ChildProcess>(std::vector<std::string>{
            CORVANE_E2E_PEER, "alice@localhost", kPassword, resource, host->engine().GetJID().Str()});
        viewer->start();
        return e2e::ViewerPort(*viewer);
    }

    ScopedEnv xmppHost{"CORVANE_XMPP_HOST", "127.0.0.1"};
    ScopedEnv local{"CORVANE_ICE_LOCAL_ADDRESSES", "127.0.0.1"};
    ScopedEnv noServers{"CORVANE_ICE_NO_SERVERS", "1"};
    std::unique_ptr<ScopedEnv> xmppPort;
    std::unique_ptr<corvane::test::ProsodyServer> prosody;
    std::unique_ptr<e2e::TunnelEngine> host;
    std::unique_ptr<ChildProcess> viewer;
};

class ProxyTunnelTest : public ProxyRoad, public ::testing::WithParamInterface<bool> {};

} // namespace

TEST_P(ProxyTunnelTest, ViewerReachesServerInitThroughTunnelAndProxy)
{
    const bool encrypted = GetParam();
    corvane::test::XvncServer xvnc(corvane::test::XvncServer::Security::None, {}, "proxy-road", 640, 480);
    ASSERT_NO_THROW(xvnc.start());
    StartedProxy relay;
    relay.proxy.setServerPort(xvnc.rfbPort());
    host->engine().ListenForJingleTunnelAndConnectLocallyToIPWithDelegateID("127.0.0.1", relay.port(), 1);

    const quint16 viewerPort = startViewer("VIEW0001");
    ASSERT_NE(viewerPort, 0);

    // The viewer side does not decrypt: its client holds the cipher itself.
    TunnelEnd client(viewerPort, encrypted);
    ASSERT_TRUE(waitFor([&] { return relay.proxy.isExternallyConnected(); }, 90000)) << host->logText();
    relay.proxy.setUseEncryption(encrypted);

    ASSERT_EQ(client.take(12), "RFB 003.008\n") << host->logText();
    client.send("RFB 003.008\n");
    const QByteArray count = client.take(1);
    ASSERT_EQ(count.size(), 1);
    ASSERT_TRUE(client.take(count[0]).contains('\x01'));
    client.send(QByteArray(1, '\x01'));
    ASSERT_EQ(client.take(4), QByteArray(4, '\0'));
    client.send(QByteArray(1, '\x01'));
    const QByteArray init = client.take(24);
    ASSERT_EQ(init.size(), 24);
    EXPECT_EQ(qFromBigEndian<quint16>(init.constData()), 640);
    EXPECT_EQ(client.take(qFromBigEndian<quint32>(init.constData() + 20)), "proxy-road");
    EXPECT_EQ(relay.delegate.closed, 0);
}

INSTANTIATE_TEST_SUITE_P(Road, ProxyTunnelTest, ::testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Encrypted" : "Clear");
                         });

// The tunnel side is encrypted, yet the proxy writes the viewer's bytes to the
// server in clear: another local user listening at the VNC port before the
// real server must get none of them. The proxy refuses that server, the
// viewer's session ends, and once the real server is there the next viewer
// is served through the same road.
TEST_F(ProxyRoad, AServerOfAnotherUserNeverReceivesTheViewer)
{
    if (!ForeignListener::available())
        GTEST_SKIP() << "needs root to run a listener as another user";
    {
        ForeignListener attacker("127.0.0.1");
        StartedProxy relay;
        relay.proxy.setServerPort(attacker.port());
        host->engine().ListenForJingleTunnelAndConnectLocallyToIPWithDelegateID("127.0.0.1", relay.port(), 1);
        const quint16 viewerPort = startViewer("VIEW0001");
        ASSERT_NE(viewerPort, 0);
        TunnelEnd client(viewerPort, true);
        client.send("RFB 003.008\n");
        ASSERT_TRUE(waitFor([&] { return relay.proxy.isExternallyConnected(); }, 90000)) << host->logText();
        relay.proxy.setUseEncryption(true);
        ASSERT_TRUE(waitFor([&] { return relay.delegate.closed == 1; }, 90000));
        EXPECT_EQ(relay.delegate.refused, 1);
        EXPECT_EQ(relay.delegate.refusedOwner, std::optional<unsigned>(attacker.uid()));
        ASSERT_TRUE(waitFor([&] { return attacker.finished().size() == 1; })) << attacker.outputText();
        EXPECT_EQ(attacker.finished()[0], 0) << "the viewer's bytes reached the other user";
        // The tunnel closes too; the viewer never saw the other user's greeting.
        ASSERT_TRUE(waitFor([&] { return client.closed == 1; }, 90000)) << viewer->outputText();
        EXPECT_TRUE(client.received.isEmpty());
    }
    viewer.reset();

    corvane::test::XvncServer xvnc(corvane::test::XvncServer::Security::None, {}, "proxy-road", 640, 480);
    ASSERT_NO_THROW(xvnc.start());
    StartedProxy relay;
    relay.proxy.setServerPort(xvnc.rfbPort());
    host->engine().ListenForJingleTunnelAndConnectLocallyToIPWithDelegateID("127.0.0.1", relay.port(), 2);
    const quint16 viewerPort = startViewer("VIEW0002");
    ASSERT_NE(viewerPort, 0);
    TunnelEnd client(viewerPort, true);
    ASSERT_TRUE(waitFor([&] { return relay.proxy.isExternallyConnected(); }, 90000)) << host->logText();
    relay.proxy.setUseEncryption(true);
    EXPECT_EQ(client.take(12), "RFB 003.008\n") << host->logText();
    EXPECT_EQ(relay.delegate.reached, 1);
    EXPECT_EQ(relay.delegate.refused, 0);
}
