// The proxy and the probe against a real TigerVNC Xvnc on 127.0.0.1.
#include "ProxyTestSupport.h"
#include "VNCProbe.h"
#include "XvncServer.h"

#include <gtest/gtest.h>

#include <QtEndian>

using namespace proxytest;
using corvane::test::XvncServer;

namespace {

// Counts completion reports, so the probe test can check that each probe reports exactly once.
class CountingProbeDelegate : public VNCProbeDelegate {
public:
    void probeDidComplete(VNCProbe*) override { ++reports; }
    int reports = 0;
};

// The parameter says whether the tunnel end encrypts. TearDown drains deferred deletes, so objects
// queued for deletion in one test are gone before the next.
class XvncProxyTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { ensureApp(); }
    void TearDown() override { drainDeferredDeletes(); }
};

// Reads a big-endian 32-bit value at byte offset at, and the caller must have at least at+4 bytes.
// For example, bytes 00 00 00 0d at offset 20 give 13.
quint32 be32(const QByteArray& b, int at)
{
    return qFromBigEndian<quint32>(b.constData() + at);
}

} // namespace

// RFC 6143: version, security None, SecurityResult, ClientInit, ServerInit.
TEST_P(XvncProxyTest, HandshakeWithSecurityNoneReachesServerInit)
{
    const bool encrypted = GetParam();
    XvncServer xvnc(XvncServer::Security::None, {}, "corvane-proxy", 800, 600);
    ASSERT_NO_THROW(xvnc.start());

    StartedProxy relay;
    relay.proxy.setServerPort(xvnc.rfbPort());
    TunnelEnd tunnel(relay.port(), encrypted);
    // Encryption is set to match the tunnel end only after the proxy reports the tunnel side
    // connected.
    ASSERT_TRUE(waitFor([&] { return relay.proxy.isExternallyConnected(); }));
    relay.proxy.setUseEncryption(encrypted);

    const QByteArray version = tunnel.take(12);
    ASSERT_EQ(version, "RFB 003.008\n");
    // The wire carries the greeting in clear only when encryption is off.
    EXPECT_EQ(tunnel.wire.startsWith("RFB 003.008\n"), !encrypted);
    tunnel.send("RFB 003.008\n");

    const QByteArray count = tunnel.take(1);
    ASSERT_EQ(count.size(), 1);
    // Zero would mean the server offers no security type.
    ASSERT_GT(count[0], 0);
    const QByteArray types = tunnel.take(count[0]);
    ASSERT_TRUE(types.contains(char(1))) << types.toHex().toStdString();
    // Chooses security type 1, which is None.
    tunnel.send(QByteArray(1, char(1)));

    const QByteArray result = tunnel.take(4);
    ASSERT_EQ(result.size(), 4);
    // A SecurityResult of 0 means the handshake may go on.
    EXPECT_EQ(be32(result, 0), 0u);

    tunnel.send(QByteArray(1, char(1))); // ClientInit, shared
    // ServerInit's fixed part is 24 bytes: width, height, a 16-byte pixel format, and the name
    // length at offset 20.
    const QByteArray init = tunnel.take(24);
    ASSERT_EQ(init.size(), 24);
    EXPECT_EQ(qFromBigEndian<quint16>(init.constData()), 800);
    EXPECT_EQ(qFromBigEndian<quint16>(init.constData() + 2), 600);
    const QByteArray name = tunnel.take(be32(init, 20));
    EXPECT_EQ(name, "corvane-proxy");

    // The server going away closes the tunnel side and is reported once.
    xvnc.stop();
    // The tunnel end and the proxy's delegate each see exactly one close.
    ASSERT_TRUE(waitFor([&] { return tunnel.closed == 1 && relay.delegate.closed == 1; }));
    relay.proxy.stop();
    drainDeferredDeletes();
    // Stopping the proxy and draining deletes add no second close report.
    EXPECT_EQ(relay.delegate.closed, 1);
}

// Names the two instances Clear for false and Encrypted for true.
INSTANTIATE_TEST_SUITE_P(Tunnel, XvncProxyTest, ::testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Encrypted" : "Clear");
                         });

TEST(XvncProbe, LearnsVersionAndSecurityTypes)
{
    ensureApp();
    struct Case {
        XvncServer::Security security;
        bool vncAuth;
    };
    // A server without a password, then one with VncAuth. supportsVNCAuthentication must follow
    // which one is running.
    for (Case c : {Case{XvncServer::Security::None, false}, Case{XvncServer::Security::VncAuth, true}}) {
        SCOPED_TRACE(testing::Message() << "VncAuth " << c.vncAuth);
        XvncServer xvnc(c.security, c.vncAuth ? "secret12" : "");
        ASSERT_NO_THROW(xvnc.start());
        CountingProbeDelegate delegate;
        VNCProbe probe(QStringLiteral("127.0.0.1"), xvnc.rfbPort(), nullptr, 60000);
        probe.setDelegate(&delegate);
        ASSERT_TRUE(waitFor([&] { return delegate.reports > 0; }));
        EXPECT_TRUE(probe.didSucceed());
        EXPECT_EQ(probe.vncVersion(), QStringLiteral("RFB 003.008"));
        EXPECT_EQ(probe.osType(), 1);
        EXPECT_EQ(probe.supportsVNCAuthentication(), c.vncAuth);
        EXPECT_FALSE(probe.supportsDHAuthentication());
        EXPECT_EQ(probe.rfbHandshakeState(), 3);
        EXPECT_EQ(delegate.reports, 1);
    }
}
