// SleepWakeMonitor against a mocked logind on a private system bus, and the wake-time read.
#include <gtest/gtest.h>

#include "Logger.h"
#include "LogindMock.h"
#include "ScopedEnv.h"
#include "SleepWakeMonitor.h"
#include "services/QtTestApp.h"

#include <QSignalSpy>
#include <QTest>

#include <algorithm>

namespace {

using corvane::test::LogindMock;

constexpr int kDeadlineMs = 30000;

int logLines()
{
    const QString text = Logger::sharedLogger()->logText();
    return int(text.count(QLatin1Char('\n')));
}

bool holdsOurInhibitor(LogindMock& logind)
{
    const auto held = logind.inhibitors();
    return std::count_if(held.begin(), held.end(), [](const LogindMock::Inhibitor& i) {
               return i.what == "sleep" && i.who == "Corvane Connect" && i.mode == "delay";
           })
        == 1
        && held.size() == 1;
}

bool noInhibitors(LogindMock& logind)
{
    return logind.inhibitors().empty();
}

TEST(SleepWakeMonitor, HoldsADelayInhibitorAndForwardsSleepAndWake)
{
    LogindMock logind;
    ASSERT_NO_THROW(logind.start());
    corvane::test::qtTestApp();

    SleepWakeMonitor monitor;
    ASSERT_TRUE(monitor.isWatching());
    QSignalSpy willSleep(&monitor, &SleepWakeMonitor::willSleep);
    QSignalSpy didWake(&monitor, &SleepWakeMonitor::didWake);
    ASSERT_TRUE(QTest::qWaitFor([&] { return monitor.holdsSleepInhibitor(); }, kDeadlineMs));
    EXPECT_TRUE(holdsOurInhibitor(logind));

    logind.emitPrepareForSleep(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return willSleep.count() == 1; }, kDeadlineMs));
    EXPECT_EQ(didWake.count(), 0);
    // Held until the controller says its sign-out has gone out.
    EXPECT_TRUE(monitor.holdsSleepInhibitor());
    EXPECT_TRUE(holdsOurInhibitor(logind));
    monitor.releaseSleepInhibitor();
    EXPECT_FALSE(monitor.holdsSleepInhibitor());
    EXPECT_TRUE(QTest::qWaitFor([&] { return noInhibitors(logind); }, kDeadlineMs));
    monitor.releaseSleepInhibitor(); // twice is harmless

    logind.emitPrepareForSleep(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return didWake.count() == 1; }, kDeadlineMs));
    EXPECT_EQ(willSleep.count(), 1);
    // Awake again: a fresh inhibitor for the next sleep.
    ASSERT_TRUE(QTest::qWaitFor([&] { return monitor.holdsSleepInhibitor(); }, kDeadlineMs));
    EXPECT_TRUE(holdsOurInhibitor(logind));

    // A second round behaves the same.
    logind.emitPrepareForSleep(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return willSleep.count() == 2; }, kDeadlineMs));
    monitor.releaseSleepInhibitor();
    logind.emitPrepareForSleep(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return didWake.count() == 2; }, kDeadlineMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return monitor.holdsSleepInhibitor(); }, kDeadlineMs));
    EXPECT_TRUE(holdsOurInhibitor(logind));
}

TEST(SleepWakeMonitor, DestroyingTheMonitorDropsItsInhibitor)
{
    LogindMock logind;
    ASSERT_NO_THROW(logind.start());
    corvane::test::qtTestApp();
    {
        SleepWakeMonitor monitor;
        ASSERT_TRUE(QTest::qWaitFor([&] { return monitor.holdsSleepInhibitor(); }, kDeadlineMs));
        EXPECT_TRUE(holdsOurInhibitor(logind));
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return noInhibitors(logind); }, kDeadlineMs));
}

// A container or minimal system: a system bus without logind, or no bus at all.
TEST(SleepWakeMonitor, WithoutLogindLogsOneLineAndDoesNothingElse)
{
    LogindMock bus;
    ASSERT_NO_THROW(bus.startBus());
    corvane::test::qtTestApp();
    const int before = logLines();
    SleepWakeMonitor monitor;
    EXPECT_FALSE(monitor.isWatching());
    EXPECT_FALSE(monitor.holdsSleepInhibitor());
    EXPECT_EQ(logLines(), before + 1);
    EXPECT_TRUE(Logger::sharedLogger()->logText().contains(QStringLiteral("logind is not on the system bus")));

    // logind turning up later is not picked up, and nothing breaks.
    QSignalSpy willSleep(&monitor, &SleepWakeMonitor::willSleep);
    ASSERT_NO_THROW(bus.startLogind());
    bus.emitPrepareForSleep(true);
    QCoreApplication::processEvents();
    EXPECT_EQ(willSleep.count(), 0);
    monitor.releaseSleepInhibitor();
    EXPECT_EQ(logLines(), before + 1);
}

TEST(SleepWakeMonitor, WithoutASystemBusLogsOneLine)
{
    corvane::test::ScopedEnv address("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/corvane-no-bus");
    corvane::test::qtTestApp();
    const int before = logLines();
    SleepWakeMonitor monitor;
    EXPECT_FALSE(monitor.isWatching());
    EXPECT_FALSE(monitor.holdsSleepInhibitor());
    EXPECT_EQ(logLines(), before + 1);
}

TEST(SleepWakeMonitor, LogindVanishingMidSleepIsLoggedAndItsReturnWatchedAgain)
{
    LogindMock logind;
    ASSERT_NO_THROW(logind.start());
    corvane::test::qtTestApp();
    SleepWakeMonitor monitor;
    QSignalSpy willSleep(&monitor, &SleepWakeMonitor::willSleep);
    QSignalSpy didWake(&monitor, &SleepWakeMonitor::didWake);
    ASSERT_TRUE(QTest::qWaitFor([&] { return monitor.holdsSleepInhibitor(); }, kDeadlineMs));

    logind.emitPrepareForSleep(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return willSleep.count() == 1; }, kDeadlineMs));
    ASSERT_NO_THROW(logind.stopLogind());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !monitor.holdsSleepInhibitor(); }, kDeadlineMs));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return Logger::sharedLogger()->logText().contains(QStringLiteral("logind left the system bus")); },
        kDeadlineMs));
    EXPECT_EQ(didWake.count(), 0);
    monitor.releaseSleepInhibitor();

    // A restarted logind gets a fresh inhibitor and its announcements reach us.
    ASSERT_NO_THROW(logind.startLogind());
    ASSERT_TRUE(QTest::qWaitFor([&] { return monitor.holdsSleepInhibitor(); }, kDeadlineMs));
    EXPECT_TRUE(holdsOurInhibitor(logind));
    logind.emitPrepareForSleep(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return willSleep.count() == 2; }, kDeadlineMs));
    logind.emitPrepareForSleep(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return didWake.count() == 1; }, kDeadlineMs));
}

TEST(SleepWakeMonitor, WakeTimeReadsTheSuspendedTimeSteadily)
{
    const SleepWakeMonitor::WakeTimeReading first = SleepWakeMonitor::readWakeTime();
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.result, 0);
    EXPECT_EQ(first.size, sizeof(SleepWakeMonitor::WakeTime));
    EXPECT_GE(first.time.seconds, 0);
    EXPECT_GE(first.time.microseconds, 0);
    EXPECT_LT(first.time.microseconds, 1000000);
    // Between resumes the value must not wobble with the reads, or a poll would take the
    // wobble for a wake; across a resume it only grows.
    for (int i = 0; i < 1000; ++i) {
        const SleepWakeMonitor::WakeTimeReading next = SleepWakeMonitor::readWakeTime();
        ASSERT_TRUE(next.ok());
        const auto at = [](const SleepWakeMonitor::WakeTime& t) { return std::int64_t(t.seconds) * 1000000 + t.microseconds; };
        ASSERT_GE(at(next.time), at(first.time));
    }
}

TEST(SleepWakeMonitor, WakeTimeReaderCanBeReplacedAndPutBack)
{
    SleepWakeMonitor::setWakeTimeReaderForTesting([] {
        SleepWakeMonitor::WakeTimeReading r;
        r.time = {1234, 56};
        r.result = 0;
        r.size = sizeof(SleepWakeMonitor::WakeTime);
        return r;
    });
    SleepWakeMonitor::WakeTimeReading r = SleepWakeMonitor::readWakeTime();
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.time, (SleepWakeMonitor::WakeTime {1234, 56}));

    // A reader that fails: the failure result, a zero time.
    SleepWakeMonitor::setWakeTimeReaderForTesting([] { return SleepWakeMonitor::WakeTimeReading {}; });
    r = SleepWakeMonitor::readWakeTime();
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.size, 0u);
    EXPECT_EQ(r.time, SleepWakeMonitor::WakeTime {});

    SleepWakeMonitor::setWakeTimeReaderForTesting({});
    r = SleepWakeMonitor::readWakeTime();
    EXPECT_TRUE(r.ok());
    EXPECT_NE(r.time, (SleepWakeMonitor::WakeTime {1234, 56}));
}

} // namespace
