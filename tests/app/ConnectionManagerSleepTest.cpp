// Sleep and wake: logind's announcements come from a mocked logind on a
// private system bus; the wake time comes through the monitor's reader seam so
// that a resume can be simulated. The engine signs in to a real prosody, or to
// a server that never answers.

#include "ControllerTestSupport.h"

#include "JingleClient.h"
#include "LogindMock.h"
#include "SleepWakeMonitor.h"
#include "VNCService.h"
#include "Wait.h"

#include <atomic>

using namespace corvane::test;
using namespace std::chrono_literals;

namespace {

// The wake time the controller reads; -1 seconds stands for a failed read.
std::atomic<std::int64_t> fakeWakeSeconds{100};

SleepWakeMonitor::WakeTimeReading fakeReading()
{
    SleepWakeMonitor::WakeTimeReading r;
    const std::int64_t s = fakeWakeSeconds.load();
    if (s < 0)
        return r;
    r.time.seconds = std::int32_t(s);
    r.time.microseconds = 250;
    r.result = 0;
    r.size = sizeof(SleepWakeMonitor::WakeTime);
    return r;
}

class SleepWake : public testing::Test {
protected:
    void SetUp() override
    {
        // The bus before anything of the process reads the system bus address.
        logind.start();
        fakeWakeSeconds = 100;
        SleepWakeMonitor::setWakeTimeReaderForTesting(fakeReading);
        ConnectionManager::timings().sleepCheck = 20ms;
        ConnectionManager::timings().probeAfterWake = 20ms;
        world.emplace(true);
    }
    void TearDown() override
    {
        world.reset();
        SleepWakeMonitor::setWakeTimeReaderForTesting({});
    }

    bool inhibitorHeld()
    {
        for (const auto& i : logind.inhibitors())
            if (i.what.find("sleep") != std::string::npos && i.mode == "delay")
                return true;
        return false;
    }
    // connect, with the search's answer given as one VNC record at a refused port.
    void startSignIn()
    {
        cm = world->controller();
        cm->connect();
        auto vnc = std::make_shared<VNCService>();
        vnc->setIp(QStringLiteral("127.0.0.1"));
        vnc->setPort(vncPort);
        cm->discoveredServices({vnc});
    }

    LogindMock logind;
    std::optional<ControllerWorld> world;
    ConnectionManager* cm = nullptr;
    quint16 vncPort = closedTcpPort();
};

TEST_F(SleepWake, SignedInSignsOutAndOneReconnectFollowsWhenCheckAndSignalBothSeeTheWake)
{
    ControllerProsody prosody;
    startSignIn();
    ASSERT_TRUE(QTest::qWaitFor([&] { return cm->getJingleLoginState() == 1; }, 60000)) << prosody.server->logText();
    EXPECT_EQ(cm->lastWakeTime().seconds, 100);
    ASSERT_TRUE(QTest::qWaitFor([&] { return inhibitorHeld(); }, 30000));

    logind.emitPrepareForSleep(true);
    ASSERT_TRUE(world->waitForLog(QStringLiteral("Computer will sleep")));
    const QStringList sleepLines{QStringLiteral("Computer will sleep"), QStringLiteral("Disconnecting..."),
                                 QStringLiteral("Logging out")};
    EXPECT_EQ(world->logLines(sleepLines), sleepLines);
    EXPECT_EQ(world->logCount(QStringLiteral("Canceling connect...")), 0);
    EXPECT_EQ(cm->jingleClient()->getLoginTarget(), 0);
    EXPECT_TRUE(cm->wasConnectedBeforeSleep());
    EXPECT_FALSE(cm->successfullyWoken());
    // The sign-out has gone out: the system may sleep.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !inhibitorHeld(); }, 30000));
    // The sign-out report reaches the controller and drops the signed-in JID.
    ASSERT_TRUE(QTest::qWaitFor([&] { return cm->getJingleLoginState() == 0 && cm->fullJid().isNull(); }, 60000));

    // The system resumes: the next check sees the new wake time first.
    fakeWakeSeconds = 160;
    ASSERT_TRUE(world->waitForLog(QStringLiteral("Connecting after wake from sleep...")));
    EXPECT_EQ(world->logCount(QStringLiteral("Awake from sleep - Old waketime: 100  New waketime: 160")), 1);
    EXPECT_EQ(cm->lastWakeTime().seconds, 160);
    ASSERT_TRUE(world->waitForLog(QStringLiteral("Launching VNCProbe for localhost:%1").arg(vncPort)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return cm->getJingleLoginState() == 1; }, 60000)) << prosody.server->logText();
    EXPECT_EQ(world->logCount(QStringLiteral("Starting service discovery...")), 1) << "no new search after a wake";

    // logind's own wake report comes later and only logs.
    logind.emitPrepareForSleep(false);
    ASSERT_TRUE(world->waitForLog(QStringLiteral("Computer awake from sleep"), 2));
    EXPECT_EQ(world->logCount(QStringLiteral("Connecting after wake from sleep...")), 1);
    EXPECT_EQ(world->logCount(QStringLiteral("Launching VNCProbe for localhost")), 1);
    EXPECT_TRUE(cm->successfullyWoken());
}

// logind's resume report goes missing; the wake-time check sees the wake. The
// inhibitor is taken again all the same, so the next sleep still waits for
// its sign-out.
TEST_F(SleepWake, AWakeSeenOnlyByTheCheckTakesTheInhibitorForTheNextSleep)
{
    ControllerProsody prosody;
    startSignIn();
    ASSERT_TRUE(QTest::qWaitFor([&] { return cm->getJingleLoginState() == 1; }, 60000)) << prosody.server->logText();
    ASSERT_TRUE(QTest::qWaitFor([&] { return inhibitorHeld(); }, 30000));
    logind.emitPrepareForSleep(true);
    ASSERT_TRUE(world->waitForLog(QStringLiteral("Computer will sleep")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !inhibitorHeld(); }, 30000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return cm->getJingleLoginState() == 0; }, 60000));

    fakeWakeSeconds = 160;
    ASSERT_TRUE(world->waitForLog(QStringLiteral("Connecting after wake from sleep...")));
    EXPECT_EQ(world->logCount(QStringLiteral("Awake from sleep - Old waketime: 100  New waketime: 160")), 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return inhibitorHeld(); }, 30000)) << "taken again at the wake";
    ASSERT_TRUE(QTest::qWaitFor([&] { return cm->getJingleLoginState() == 1; }, 60000)) << prosody.server->logText();

    // The next sleep: signed out before the inhibitor lets the system go.
    logind.emitPrepareForSleep(true);
    ASSERT_TRUE(world->waitForLog(QStringLiteral("Computer will sleep"), 2));
    EXPECT_EQ(world->logCount(QStringLiteral("Disconnecting...")), 2);
    EXPECT_EQ(cm->jingleClient()->getLoginTarget(), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !inhibitorHeld(); }, 30000));
}

TEST_F(SleepWake, SigningInIsCancelledAndTheWakeSignalReconnects)
{
    // Checks that wait for a test's own call: the order of signal and check is the test's.
    ConnectionManager::timings().sleepCheck = std::chrono::hours(1);
    HangingXmpp xmpp;
    startSignIn();
    ASSERT_TRUE(QTest::qWaitFor([&] { return cm->getJingleLoginState() == 2; }, 60000));

    logind.emitPrepareForSleep(true);
    ASSERT_TRUE(world->waitForLog(QStringLiteral("Computer will sleep")));
    const QStringList sleepLines{QStringLiteral("Computer will sleep"), QStringLiteral("Canceling connect..."),
                                 QStringLiteral("Logging out")};
    EXPECT_EQ(world->logLines(sleepLines), sleepLines);
    EXPECT_EQ(world->logCount(QStringLiteral("Disconnecting...")), 0);
    EXPECT_TRUE(cm->wasConnectedBeforeSleep());

    // Resume: the wake time moves, then logind reports the wake before any check runs.
    fakeWakeSeconds = 200;
    logind.emitPrepareForSleep(false);
    ASSERT_TRUE(world->waitForLog(QStringLiteral("Connecting after wake from sleep...")));
    EXPECT_TRUE(cm->successfullyWoken());
    EXPECT_EQ(stepsText(*cm), QStringLiteral("YYY-u"));
    ASSERT_TRUE(world->waitForLog(QStringLiteral("Can login, setting credentials and login target"), 2));
    EXPECT_EQ(cm->jingleClient()->getLoginTarget(), 2);

    // The check that comes after the signal only takes the new wake time.
    cm->checkIfSleptTimer(std::nullopt);
    EXPECT_EQ(world->logCount(QStringLiteral("Successfully woken already.")), 1);
    EXPECT_EQ(world->logCount(QStringLiteral("Awake from sleep")), 0);
    EXPECT_EQ(cm->lastWakeTime().seconds, 200);
    EXPECT_EQ(world->logCount(QStringLiteral("Connecting after wake from sleep...")), 1);

    // A second sleep whose first check comes before the system has slept is no wake.
    logind.emitPrepareForSleep(true);
    ASSERT_TRUE(world->waitForLog(QStringLiteral("Computer will sleep"), 2));
    cm->checkIfSleptTimer(std::nullopt);
    cm->checkIfSleptTimer(1u);
    EXPECT_EQ(world->logCount(QStringLiteral("Computer awake from sleep")), 1);
    EXPECT_FALSE(cm->successfullyWoken());
}

TEST_F(SleepWake, SignedOutNothingIsSignedOutAndTheWakeDoesNotConnect)
{
    ConnectionManager::timings().reconnectTick = std::chrono::hours(1);
    cm = world->controller();
    cm->attemptReconnect();
    ASSERT_TRUE(QTest::qWaitFor([&] { return inhibitorHeld(); }, 30000));
    logind.emitPrepareForSleep(true);
    ASSERT_TRUE(world->waitForLog(QStringLiteral("Computer will sleep")));
    EXPECT_FALSE(cm->wasConnectedBeforeSleep());
    EXPECT_EQ(world->logCount(QStringLiteral("Disconnecting...")), 0);
    EXPECT_EQ(world->logCount(QStringLiteral("Canceling connect...")), 0);
    EXPECT_EQ(cm->timeLeftUntilReconnect(), 10) << "a running countdown is left alone";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !inhibitorHeld(); }, 30000));

    fakeWakeSeconds = 130;
    ASSERT_TRUE(world->waitForLog(QStringLiteral("Computer awake from sleep")));
    logind.emitPrepareForSleep(false);
    ASSERT_TRUE(world->waitForLog(QStringLiteral("Computer awake from sleep"), 2));
    EXPECT_EQ(world->logCount(QStringLiteral("Connecting after wake from sleep...")), 0);
    EXPECT_EQ(world->logCount(QStringLiteral("Connecting...")), 0);
}

TEST_F(SleepWake, GivesUpAfterThreeHundredChecksAndReconnects)
{
    ConnectionManager::timings().sleepCheck = 1ms;
    HangingXmpp xmpp;
    startSignIn();
    ASSERT_TRUE(QTest::qWaitFor([&] { return cm->getJingleLoginState() == 2; }, 60000));
    logind.emitPrepareForSleep(true);
    ASSERT_TRUE(world->waitForLog(QStringLiteral("Giving up waiting for OS to sleep; re-logging into Jingle")));
    EXPECT_EQ(world->logCount(QStringLiteral("OS still not asleep after")), 30);
    QStringList expected;
    for (int k = 10; k <= 300; k += 10)
        expected.append(QStringLiteral("OS still not asleep after %1 seconds").arg(k));
    expected.append(QStringLiteral("Giving up waiting for OS to sleep; re-logging into Jingle"));
    expected.append(QStringLiteral("Computer awake from sleep"));
    expected.append(QStringLiteral("Connecting after wake from sleep..."));
    QStringList wanted = expected;
    EXPECT_EQ(world->logLines(wanted), expected);
    EXPECT_TRUE(cm->successfullyWoken());
    EXPECT_EQ(cm->lastWakeTime().seconds, 100);
    ASSERT_TRUE(world->waitForLog(QStringLiteral("Launching VNCProbe for localhost:%1").arg(vncPort)));
    EXPECT_TRUE(QTest::qWaitFor([&] { return inhibitorHeld(); }, 30000)) << "the next sleep is held again";
}

TEST_F(SleepWake, AnUnreadableWakeTimeCountsAsUnchangedAndIsLoggedOnce)
{
    fakeWakeSeconds = -1;
    cm = world->controller();
    EXPECT_EQ(world->logCount(QStringLiteral("Could not read the system wake time")), 1);
    EXPECT_EQ(cm->lastWakeTime().seconds, 0);
    logind.emitPrepareForSleep(true);
    ASSERT_TRUE(world->waitForLog(QStringLiteral("OS still not asleep after 10 seconds")));
    EXPECT_EQ(world->logCount(QStringLiteral("Could not read the system wake time; waiting for the wake report")), 1);
    logind.emitPrepareForSleep(false);
    ASSERT_TRUE(world->waitForLog(QStringLiteral("Successfully woken already.")));
    EXPECT_EQ(world->logCount(QStringLiteral("Computer awake from sleep")), 1);
    EXPECT_EQ(world->logCount(QStringLiteral("Awake from sleep")), 0);
}

} // namespace
