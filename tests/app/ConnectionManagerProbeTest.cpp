// The VNC probe against a real Xvnc with password security and TigerVNC's
// default black-list, which refuses an address for a while once five of its
// connections ended without authenticating. Connect sequences of every kind
// (the button, the reconnect countdown, the wake) leave a viewer welcome, and
// the presence keeps the version the probe read. Runs in a network namespace
// of its own, whose 127.0.0.1:5900 is the Xvnc that the controller assumes
// when Screen Sharing runs and nothing was announced.

#include "ControllerTestSupport.h"

#include "VNCProbe.h"
#include "VNCService.h"

#include <QNetworkProxy>

using namespace corvane::test;
using namespace std::chrono_literals;

namespace {

constexpr quint16 kScreenSharingPort = 5900;

enum class Sequence { Button, Countdown, Wake };

// One connect sequence from signed out to signed in; the version the VNC
// record then holds (what the presence publishes).
QString connectAndSignIn(ControllerWorld& world, Sequence kind)
{
    ConnectionManager* cm = world.controller();
    switch (kind) {
    case Sequence::Button: cm->userRequestedConnectionStateChange(); break;
    case Sequence::Countdown: cm->attemptReconnect(); break;
    case Sequence::Wake: cm->connectAfterWake(); break;
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return cm->getJingleLoginState() == 1 && !cm->fullJid().isNull(); }, 90000))
        << world.log().toStdString();
    const std::shared_ptr<VNCService> vnc = world.om->vncService();
    return vnc ? vnc->version() : QStringLiteral("(no record)");
}

// Connections from the probe's address that end after the version exchange
// until the server refuses that address; true once it does.
bool blackListProbeAddress(quint16 port)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        QTcpSocket socket;
        socket.setProxy(QNetworkProxy::NoProxy);
        if (!socket.bind(QHostAddress(QString::fromLatin1(VNCProbe::kSourceIPv4))))
            return false;
        socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        if (!QTest::qWaitFor([&] { return socket.bytesAvailable() >= 12; }, 30000))
            return false;
        if (socket.read(12) == "RFB 003.003\n")
            return true;
        socket.write("RFB 003.008\n");
        if (!QTest::qWaitFor([&] { return socket.bytesAvailable() >= 2; }, 30000))
            return false;
        socket.abort();
    }
    return false;
}

void signOut(ControllerWorld& world)
{
    ConnectionManager* cm = world.controller();
    cm->userRequestedConnectionStateChange();
    ASSERT_TRUE(QTest::qWaitFor([&] { return cm->getJingleLoginState() == 0 && cm->fullJid().isNull(); }, 60000));
}

TEST(VNCProbeReuse, ConnectSequencesOfEveryKindLeaveAViewerWelcome)
{
    if (!NetworkNamespace::available())
        GTEST_SKIP() << "needs root for a network namespace";
    NetworkNamespace netns;
    netns.run({"ip", "link", "set", "lo", "up"});
    ControllerWorld world;
    ConnectionManager::timings().reconnectTick = 10ms;
    ConnectionManager::timings().probeAfterWake = 10ms;
    ScopedEnv iceLocal("CORVANE_ICE_LOCAL_ADDRESSES", "127.0.0.1");
    ScopedEnv iceNoServers("CORVANE_ICE_NO_SERVERS", "1");
    ControllerProsody prosody;
    XvncServer xvnc(XvncServer::Security::VncAuth, "pw-Vnc12");
    xvnc.setRfbPort(kScreenSharingPort);
    ASSERT_NO_THROW(xvnc.start());
    world.setScreenSharingRunning(true);
    ConnectionManager* cm = world.controller();

    // Seven sequences: more than the black-list lets pass.
    const Sequence sequences[] = {Sequence::Button,    Sequence::Countdown, Sequence::Wake,  Sequence::Button,
                                  Sequence::Countdown, Sequence::Wake,      Sequence::Button};
    QStringList published;
    for (Sequence kind : sequences) {
        published.append(connectAndSignIn(world, kind));
        signOut(world);
        if (HasFatalFailure())
            return;
    }
    EXPECT_EQ(published, QStringList(int(std::size(sequences)), QStringLiteral("RFB 003.008")));
    EXPECT_EQ(world.logCount(QStringLiteral("Launching VNCProbe for ")), 1);
    EXPECT_EQ(world.logCount(QStringLiteral("Reusing the VNCProbe answer for ")), int(std::size(sequences)) - 1);
    EXPECT_FALSE(world.om->vncService()->supportsDHAuthentication());

    // A viewer through the tunnel gets the server's greeting and its security
    // types, not the refusal of a black-listed address.
    EXPECT_EQ(connectAndSignIn(world, Sequence::Button), QStringLiteral("RFB 003.008"));
    TunnelViewer viewer;
    openTunnel(viewer, prosody.server->c2sPort(), "VIEW0001", cm->fullJid(),
               [&] { return world.log().toStdString() + xvnc.outputText(); });
    if (HasFatalFailure())
        return;
    ASSERT_EQ(viewer.greeting, QByteArray("RFB 003.008\n")) << xvnc.outputText();
    QTcpSocket& client = *viewer.client;
    client.write("RFB 003.008\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return client.bytesAvailable() >= 2; }, 60000)) << xvnc.outputText();
    const QByteArray types = client.readAll();
    EXPECT_GT(types[0], 0) << "security types offered, not a refusal: " << types.mid(5).toStdString();
    EXPECT_TRUE(types.mid(1).contains('\x02')) << "VNC password authentication";
    client.abort();
    viewer.engine->terminate();
    signOut(world);

    // A restarted server listens on new sockets: the next sequence probes it.
    xvnc.stop();
    ASSERT_NO_THROW(xvnc.start());
    EXPECT_EQ(connectAndSignIn(world, Sequence::Button), QStringLiteral("RFB 003.008"));
    EXPECT_EQ(world.logCount(QStringLiteral("Launching VNCProbe for ")), 2);
    signOut(world);

    // Restarted again, with the probe's own address black-listed: the probe
    // meets the refusal ("RFB 003.003", type 0), and the sign-in keeps the
    // version known rather than the refusal's.
    xvnc.stop();
    ASSERT_NO_THROW(xvnc.start());
    ASSERT_TRUE(blackListProbeAddress(kScreenSharingPort)) << xvnc.outputText();
    EXPECT_EQ(connectAndSignIn(world, Sequence::Button), QStringLiteral("RFB 003.008"));
    EXPECT_EQ(world.logCount(QStringLiteral("Launching VNCProbe for ")), 3);
    EXPECT_EQ(world.logCount(QStringLiteral("The VNC server refused the probe")), 1);
}

} // namespace
