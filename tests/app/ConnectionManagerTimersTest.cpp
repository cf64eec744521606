// The login time-out and the reconnect countdown, with shortened intervals:
// a sign-in to a service that accepts and never answers is cancelled and
// retried after a countdown.

#include "ControllerTestSupport.h"

#include "JingleClient.h"
#include "ScopedEnv.h"
#include "VNCService.h"
#include "Wait.h"

#include <QPointer>
#include <QTimer>

using namespace corvane::test;
using namespace std::chrono_literals;

namespace {

TEST(ReconnectCountdown, AfterAutoStartCountsThreeAndConnectsKeepingTheMark)
{
    ControllerWorld world;
    // Without a password the connect the countdown starts stops at the credentials.
    world.om->setPassword(QString());
    ConnectionManager::timings().reconnectTick = 20ms;
    ConnectionManager* cm = world.controller();
    cm->attemptReconnectAfterAutoStart();
    EXPECT_TRUE(cm->reconnectAfterAutoStart());
    EXPECT_EQ(cm->timeLeftUntilReconnect(), 3);
    ASSERT_TRUE(world.waitForLog(QStringLiteral("Connecting...")));
    EXPECT_EQ(world.window->countdownHistory(), (QList<int>{3, 2, 1}));
    EXPECT_EQ(cm->timeLeftUntilReconnect(), 0);
    EXPECT_TRUE(cm->reconnectAfterAutoStart()) << "the mark stays through the connect it started";
    ASSERT_NE(cm->reconnectTimer(), nullptr);
    EXPECT_FALSE(cm->reconnectTimer()->isActive());
    EXPECT_EQ(world.logLines({QStringLiteral("Attempting reconnect..."), QStringLiteral("Connecting...")}),
              (QStringList{QStringLiteral("Attempting reconnect..."), QStringLiteral("Connecting...")}));

    cm->cancelConnect();
    EXPECT_FALSE(cm->reconnectAfterAutoStart());
    EXPECT_EQ(cm->timeLeftUntilReconnect(), 0);
    EXPECT_EQ(cm->reconnectTimer(), nullptr);
    EXPECT_EQ(world.logCount(QStringLiteral("Connecting...")), 1);
}

TEST(ReconnectCountdown, ARestartRunsOneTimerFromTen)
{
    ControllerWorld world;
    world.om->setPassword(QString());
    ConnectionManager::timings().reconnectTick = 20ms;
    ConnectionManager* cm = world.controller();
    cm->attemptReconnectAfterAutoStart();
    QPointer<QTimer> first = cm->reconnectTimer();
    ASSERT_TRUE(first);
    cm->attemptReconnect();
    EXPECT_FALSE(cm->reconnectAfterAutoStart());
    EXPECT_EQ(cm->timeLeftUntilReconnect(), 10);
    ASSERT_NE(cm->reconnectTimer(), first.data());
    EXPECT_FALSE(first->isActive());
    ASSERT_TRUE(world.waitForLog(QStringLiteral("Connecting...")));
    EXPECT_TRUE(first.isNull()) << "the replaced timer is gone";
    EXPECT_EQ(world.window->countdownHistory(), (QList<int>{3, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
    // One tick per second of the countdown: ten notifications after the restart's own.
    int afterRestart = 0;
    bool restarted = false;
    for (const Snapshot& s : world.window->snapshots) {
        restarted = restarted || s.timeLeft == 10;
        afterRestart += restarted && s.timeLeft > 0;
    }
    EXPECT_EQ(afterRestart, 10);
    EXPECT_EQ(world.logCount(QStringLiteral("Connecting...")), 1);
}

// The engine signs in to a server that accepts TCP and never answers.
TEST(LoginTimeout, AHangingSignInIsCancelledAndRetriedAfterTheCountdown)
{
    ControllerWorld world;
    HangingXmpp xmpp;
    // The arms made during the sign-in itself never expire within the test.
    ConnectionManager::timings().loginTimeout = std::chrono::hours(1);
    ConnectionManager* cm = world.controller();
    cm->connect();
    auto vnc = std::make_shared<VNCService>();
    vnc->setIp(QStringLiteral("127.0.0.1"));
    vnc->setPort(closedTcpPort()); // refused: the probe fails and the sign-in goes on
    cm->discoveredServices({vnc});
    ASSERT_TRUE(world.waitForLog(QStringLiteral("Starting Jingle Login Timeout timer 2, state 2")));
    EXPECT_EQ(world.logCount(QStringLiteral("Starting Jingle Login Timeout timer 1, state")), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return xmpp.server.accepted() > 0; }, 60000));
    EXPECT_EQ(cm->getJingleLoginState(), 2);

    // Two more arms in one go: the older one fires first and only logs.
    ConnectionManager::timings().loginTimeout = 50ms;
    ConnectionManager::timings().reconnectTick = 20ms;
    cm->startJingleLoginTimeoutTimer();
    cm->startJingleLoginTimeoutTimer();
    EXPECT_EQ(cm->currentLoginAttempt(), 4);
    ASSERT_TRUE(world.waitForLog(QStringLiteral("Attempting reconnect...")));
    const QStringList wanted{QStringLiteral("Checking Jingle Login Timeout me 3 vs global 4, state 2"),
                             QStringLiteral("Checking Jingle Login Timeout me 4 vs global 4, state 2"),
                             QStringLiteral("Canceling connect..."), QStringLiteral("Logging out"),
                             QStringLiteral("Attempting reconnect...")};
    EXPECT_EQ(world.logLines(wanted), wanted);
    EXPECT_EQ(cm->jingleClient()->getLoginTarget(), 0);

    // The countdown from 10, then a new connect and search.
    ASSERT_TRUE(world.waitForLog(QStringLiteral("Connecting..."), 2));
    QList<int> countdown = world.window->countdownHistory();
    EXPECT_EQ(countdown, (QList<int>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(world.logCount(QStringLiteral("Starting service discovery...")), 2);
    // The cancelled sign-in has signed the engine out.
    ASSERT_TRUE(QTest::qWaitFor([&] { return cm->getJingleLoginState() == 0; }, 60000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return world.window->notReady > 0; }, 60000));
}

TEST(LoginTimeout, DoesNothingOnceTheSignInHasEnded)
{
    ControllerWorld world;
    ConnectionManager::timings().loginTimeout = 20ms;
    ConnectionManager* cm = world.controller();
    cm->startJingleLoginTimeoutTimer();
    ASSERT_TRUE(world.waitForLog(QStringLiteral("Checking Jingle Login Timeout me 1 vs global 1, state 0")));
    EXPECT_EQ(world.logCount(QStringLiteral("Canceling connect...")), 0);
    EXPECT_EQ(cm->timeLeftUntilReconnect(), 0);
    EXPECT_EQ(world.logLines({QStringLiteral("Starting Jingle Login Timeout timer 1, state 0")}).size(), 1);
}

} // namespace
