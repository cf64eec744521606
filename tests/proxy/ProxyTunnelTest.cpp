// The main road with the proxy in it: a viewer engine in its own process opens
// a tunnel through a real prosody to the host engine in this process, whose
// connector dials the proxy's loopback port (passing its this-process check),
// and the proxy relays to a real Xvnc. The viewer's client completes the RFB
// handshake to ServerInit through all of it, clear or with the tunnel side
// encrypted.
#include "ProxyTestSupport.h"

#include "ChildProcess.h"
#include "ProsodyServer.h"
#include "ScopedEnv.h"
#include "TestCA.h"
#include "TunnelEngine.h"
#include "XvncServer.h"

#include <gtest/gtest.h>

#include <QtEndian>

using namespace proxytest;
using corvane::test::ChildProcess;
using corvane::test::ScopedEnv;

namespace {

const char kPassword[] = "proxy-Pw-5t";

class ProxyTunnelTest : public ::testing::TestWithParam<bool> {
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

    ScopedEnv xmppHost{"CORVANE_XMPP_HOST", "127.0.0.1"};
    ScopedEnv local{"CORVANE_ICE_LOCAL_ADDRESSES", "127.0.0.1"};
    ScopedEnv noServers{"CORVANE_ICE_NO_SERVERS", "1"};
    std::unique_ptr<ScopedEnv> xmppPort;
    std::unique_ptr<corvane::test::ProsodyServer> prosody;
    std::unique_ptr<e2e::TunnelEngine> host;
    std::unique_ptr<ChildProcess> viewer;
};

} // namespace

TEST_P(ProxyTunnelTest, ViewerReachesServerInitThroughTunnelAndProxy)
{
    const bool encrypted = GetParam();
    corvane::test::XvncServer xvnc(corvane::test::XvncServer::Security::None, {}, "proxy-road", 640, 480);
    ASSERT_NO_THROW(xvnc.start());
    StartedProxy relay;
    relay.proxy.setServerPort(xvnc.rfbPort());
    host->engine().ListenForJingleTunnelAndConnectLocallyToIPWithDelegateID("127.0.0.1", relay.port(), 1);

    viewer = std::make_unique<ChildProcess>(std::vector<std::string>{
        CORVANE_E2E_PEER, "alice@localhost", kPassword, "VIEW0001", host->engine().GetJID().Str()});
    viewer->start();
    quint16 viewerPort = 0;
    ASSERT_TRUE(waitFor(
        [&] {
            const std::string out = viewer->outputText();
            const auto at = out.find("listening 1 ");
            if (at == std::string::npos)
                return false;
            viewerPort = quint16(std::stoi(out.substr(at + 12)));
            return true;
        },
        60000))
        << viewer->outputText();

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
