// Which local VNC server the connect sequence takes: without an Avahi daemon
// it goes to the Screen Sharing fallback at once.

#include "ControllerTestSupport.h"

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

} // namespace
