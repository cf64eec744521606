// Which local VNC server the connect sequence takes: without an Avahi daemon
// it goes to the Screen Sharing fallback at once, a server of another local
// user (announced through Avahi, or at the fallback's port) is never taken
// nor probed, and an announced service that is no VNC server does not
// displace the user's own.

#include "ControllerTestSupport.h"

#include "ForeignListener.h"
#include "JingleClient.h"
#include "ScopedEnv.h"
#include "VNCService.h"
#include "XvncServer.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <optional>

using namespace corvane::test;

namespace {

const QString kFallback =
    QStringLiteral("Local VNC service not found via Bonjour, but it is running.  Applying default settings");

// The sequence in a network namespace of its own, where nothing else listens
// at the fallback's port; in this one when none can be made.
void enterOwnNetworkWhereAvailable(std::optional<NetworkNamespace>& netns)
{
    if (NetworkNamespace::available()) {
        netns.emplace();
        netns->run({"ip", "link", "set", "lo", "up"});
    }
}

class WithoutAvahi : public testing::TestWithParam<bool> {};

// The lookup timer is set far beyond the test's deadline: the fallback comes
// without it.
TEST_P(WithoutAvahi, TheFallbackComesWithoutTheLookupTimer)
{
    const bool bus = GetParam();
    std::optional<NetworkNamespace> netns;
    enterOwnNetworkWhereAvailable(netns);
    std::optional<PrivateSystemBus> systemBus;
    if (bus)
        systemBus.emplace();
    ControllerWorld world(bus);
    ServiceFinder::timings().lookupTimeout = std::chrono::hours(1);
    HangingXmpp xmpp;
    world.setScreenSharingRunning(true);
    ConnectionManager* cm = world.controller();
    cm->connect();
    ASSERT_TRUE(world.waitForLog(kFallback)) << world.log().toStdString();
    EXPECT_EQ(world.logCount(QStringLiteral("Service lookup ended without Avahi.")), 1);
    EXPECT_EQ(world.logCount(QStringLiteral("Service lookup timed out.")), 0);
    if (bus) {
        EXPECT_EQ(world.logCount(QStringLiteral("Avahi is not available: Daemon not running")), 1);
    }
    EXPECT_TRUE(cm->vncServiceFound().isKnown() && cm->vncServiceFound().value());
    ASSERT_TRUE(world.om->vncService());
    EXPECT_EQ(world.om->vncService()->port(), 5900);
    ASSERT_TRUE(world.waitForLog(QStringLiteral("Can login, setting credentials and login target")));
}

INSTANTIATE_TEST_SUITE_P(Buses, WithoutAvahi, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "ABusWithoutAvahi" : "NoBus");
                         });

// Viewers hear from the presence that the VNC password is the account's
// ("Use Gmail Password for VNC Password") only while the server at the
// Screen Sharing fallback is the one the helper started: the user's own
// keeps its own password.
class FallbackServer : public testing::TestWithParam<bool> {};

TEST_P(FallbackServer, ViewersHearThePasswordIsManagedOnlyForTheManagedServer)
{
    const bool managed = GetParam();
    std::optional<NetworkNamespace> netns;
    enterOwnNetworkWhereAvailable(netns);
    ControllerWorld world;
    ControllerProsody prosody;
    world.setScreenSharingRunning(true, managed);
    world.om->setAutoManageVNCPassword(true);
    ConnectionManager* cm = world.controller();
    cm->connect();
    ASSERT_TRUE(QTest::qWaitFor([&] { return cm->getJingleLoginState() == 1 && !cm->fullJid().isNull(); }, 90000))
        << world.log().toStdString();
    EXPECT_EQ(world.logCount(kFallback), 1);
    AccountPhone phone(prosody.server->c2sPort(), ControllerProsody::kUser, "localhost", ControllerProsody::kPassword);
    ASSERT_TRUE(phone.waitSignedIn(std::chrono::seconds(60))) << prosody.server->logText();
    const std::string hostJid = cm->fullJid().toStdString();
    const std::optional<AccountPhone::Status> heard = phone.waitForStatus(
        [&](const AccountPhone::Status& s) { return s.at("jid") == hostJid; }, std::chrono::seconds(60));
    ASSERT_TRUE(heard) << prosody.server->logText();
    EXPECT_EQ(heard->at("autoManageVNCPwd"), managed ? "1" : "0");
}

INSTANTIATE_TEST_SUITE_P(Servers, FallbackServer, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "TheManagedOne" : "TheUsersOwn");
                         });

// Another local user announces services beside a private Avahi: "nobody", as
// the private bus takes clients of real accounts only.
class AnnouncedByAnotherUser : public testing::Test {
protected:
    void SetUp() override
    {
        nobody = ForeignListener::nobodyUid();
        if (!NetworkNamespace::available() || !nobody)
            GTEST_SKIP() << "needs root and a \"nobody\" account to play another user beside a private Avahi";
        avahi.emplace();
        world.emplace(true);
        ServiceFinder::timings() = ServiceFinderTimings{};
    }

    std::optional<unsigned> nobody;
    std::optional<AvahiNamespace> avahi;
    std::optional<ControllerWorld> world;
};

// The other user listens on every address at a port of its own and announces
// it as this host's VNC server: the search passes it over, the probe never
// goes there, and the sequence takes the Screen Sharing fallback.
TEST_F(AnnouncedByAnotherUser, AServiceOfTheirsIsNotTaken)
{
    ControllerWorld& world = *this->world;
    constexpr quint16 kPort = 5907;
    ForeignListener attacker("0.0.0.0", kPort, ForeignListener::Accept::AtOnce, nobody);
    avahi->publishService("Screen of Another User", "_rfb._tcp", kPort, nobody);
    HangingXmpp xmpp;
    world.setScreenSharingRunning(true);
    ConnectionManager* cm = world.controller();
    cm->connect();
    ASSERT_TRUE(world.waitForLog(QStringLiteral("Can login, setting credentials and login target")))
        << world.log().toStdString();
    EXPECT_EQ(world.logCount(QStringLiteral("Ignoring the service at %1:%2: its listener belongs to user %3")
                                 .arg(QLatin1String(AvahiNamespace::kAddressA))
                                 .arg(kPort)
                                 .arg(*nobody)),
              1);
    EXPECT_EQ(world.logCount(kFallback), 1);
    ASSERT_TRUE(world.om->vncService());
    EXPECT_EQ(world.om->vncService()->port(), 5900);
    EXPECT_EQ(world.logCount(QStringLiteral("Launching VNCProbe for 127.0.0.1:5900")), 1);
    EXPECT_EQ(world.logCount(QStringLiteral("Launching VNCProbe for %1").arg(QLatin1String(AvahiNamespace::kAddressA))),
              0);
    EXPECT_TRUE(attacker.finished().empty());
    EXPECT_EQ(cm->jingleClient()->getLoginTarget(), 2);
}

// Screen Sharing is reported running, but the fallback's port is held by the
// other user: no VNC server is taken, and none is probed.
TEST(LocalServerOwner, AnotherUserAtTheFallbackPortIsNotTaken)
{
    if (!NetworkNamespace::available() || !ForeignListener::available())
        GTEST_SKIP() << "needs root for a network namespace and to run a listener as another user";
    NetworkNamespace netns;
    netns.run({"ip", "link", "set", "lo", "up"});
    ControllerWorld world;
    ForeignListener attacker("127.0.0.1", 5900);
    world.setScreenSharingRunning(true);
    ConnectionManager* cm = world.controller();
    cm->connect();
    ASSERT_TRUE(QTest::qWaitFor([&] { return world.window->notReady > 0; }, 60000)) << world.log().toStdString();
    EXPECT_EQ(world.logCount(
                  QStringLiteral("Ignoring the service at 127.0.0.1:5900: its listener belongs to user %1, not to "
                                 "this user or root")
                      .arg(attacker.uid())),
              1);
    EXPECT_EQ(stepsText(*cm), QStringLiteral("YYN--"));
    EXPECT_EQ(world.om->vncService(), nullptr);
    EXPECT_EQ(world.logCount(QStringLiteral("Launching VNCProbe")), 0);
    EXPECT_TRUE(attacker.finished().empty());
}

// A service of root's on every address that greets as sshd does.
class SshLikeService {
public:
    SshLikeService()
    {
        EXPECT_TRUE(_server.listen(QHostAddress::AnyIPv4, 0));
        QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
            while (QTcpSocket* s = _server.nextPendingConnection()) {
                ++_accepted;
                s->write("SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n");
            }
        });
    }
    quint16 port() const { return _server.serverPort(); }
    int accepted() const { return _accepted; }

private:
    QTcpServer _server;
    int _accepted = 0;
};

// The attack as another local user plays it: "nobody" announces the port of
// a root-owned service that is no VNC server (standing in for sshd) as this
// host's VNC server, while the user's own Xvnc holds 127.0.0.1:5900 and the
// Screen Sharing helper is the real one. The announcement is probed once and
// passed over; the agent signs in with the user's own server, and a viewer of
// the account gets its greeting.
TEST_F(AnnouncedByAnotherUser, OneOfRootsServicesThatIsNoVncServerDoesNotDisplaceTheUsersOwn)
{
    ControllerWorld& world = *this->world;
    ScopedEnv helpers("CORVANE_HELPERS_DIR", (std::string(std::getenv("CORVANE_BINARY_DIR")) + "/libexec").c_str());
    ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv iceLocal("CORVANE_ICE_LOCAL_ADDRESSES", "127.0.0.1");
    ScopedEnv iceNoServers("CORVANE_ICE_NO_SERVERS", "1");
    ControllerProsody prosody;
    XvncServer xvnc(XvncServer::Security::VncAuth, "pw-Vnc12");
    xvnc.setRfbPort(5900);
    ASSERT_NO_THROW(xvnc.start());
    SshLikeService sshd;
    avahi->publishService("Screen of Another User", "_rfb._tcp", sshd.port(), nobody);

    ConnectionManager* cm = world.controller();
    cm->connect();
    ASSERT_TRUE(QTest::qWaitFor([&] { return cm->getJingleLoginState() == 1 && !cm->fullJid().isNull(); }, 90000))
        << world.log().toStdString();
    const QString announced = QStringLiteral("%1:%2").arg(QLatin1String(AvahiNamespace::kAddressA)).arg(sshd.port());
    EXPECT_EQ(world.logCount(QStringLiteral("Launching VNCProbe for ") + announced), 1);
    EXPECT_EQ(sshd.accepted(), 1);
    EXPECT_EQ(world.logCount(QStringLiteral("The service announced at %1 does not answer as a VNC server; passing it over")
                                 .arg(announced)),
              1);
    EXPECT_EQ(world.logCount(QStringLiteral("Launching VNCProbe for 127.0.0.1:5900")), 1);
    ASSERT_TRUE(world.om->vncService());
    EXPECT_EQ(world.om->vncService()->port(), 5900);
    EXPECT_EQ(world.om->vncService()->version(), QStringLiteral("RFB 003.008"));

    TunnelViewer viewer;
    openTunnel(viewer, prosody.server->c2sPort(), "VIEW0001", cm->fullJid(),
               [&] { return world.log().toStdString() + xvnc.outputText(); });
    if (HasFatalFailure())
        return;
    EXPECT_EQ(viewer.greeting, QByteArray("RFB 003.008\n"));
    viewer.client->abort();
    viewer.engine->terminate();
}

} // namespace
