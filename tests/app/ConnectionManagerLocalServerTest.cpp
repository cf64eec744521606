// Which local VNC server the connect sequence takes: without an Avahi daemon
// it goes to the Screen Sharing fallback at once, and a server of another
// local user (announced through Avahi, or at the fallback's port) is never
// taken nor probed.

#include "ControllerTestSupport.h"

#include "ForeignListener.h"
#include "JingleClient.h"
#include "VNCService.h"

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

// The other user listens on every address at a port of its own and announces
// it as this host's VNC server: the search passes it over, the probe never
// goes there, and the sequence takes the Screen Sharing fallback.
TEST(LocalServerOwner, AServiceAnnouncedByAnotherUserIsNotTaken)
{
    const std::optional<unsigned> nobody = ForeignListener::nobodyUid();
    if (!NetworkNamespace::available() || !nobody)
        GTEST_SKIP() << "needs root and a \"nobody\" account to play another user beside a private Avahi";
    AvahiNamespace avahi;
    ControllerWorld world(true);
    ServiceFinder::timings() = ServiceFinderTimings{};
    constexpr quint16 kPort = 5907;
    ForeignListener attacker("0.0.0.0", kPort, ForeignListener::Accept::AtOnce, nobody);
    avahi.publishService("Screen of Another User", "_rfb._tcp", kPort, nobody);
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

} // namespace
