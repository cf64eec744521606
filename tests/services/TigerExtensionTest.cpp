/*
 * Tests the TigerExtension helpers: performTigerSafeSelector, which runs a member call on a chosen
 * thread either queued or waiting, plus a string replacer and servicePort. The thread tests share
 * a Recorder that notes each call's number and the thread it ran on. They use the shared test
 * application and spin its event loop with QTest::qWaitFor, because queued calls aimed at the main
 * thread run only while that loop is processing events.
 */
#include "TigerExtension.h"

#include "Logger.h"
#include "QtTestApp.h"

#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QTest>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <memory>
#include <cstring>
#include <mutex>
#include <vector>

using namespace TigerExtension;

namespace {

// Notes each call's argument and running thread. The mutex is needed because one thread records
// while another may read count().
struct Recorder {
    std::mutex lock;
    std::vector<int> order;
    std::vector<QThread*> threads;
    void record(int n)
    {
        std::lock_guard<std::mutex> guard(lock);
        order.push_back(n);
        threads.push_back(QThread::currentThread());
    }
    size_t count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return order.size();
    }
};

// Calls 1 and 2 are queued and 3 waits. Queued calls run in posting order on the main thread, so
// by the time 3 returns, 1 and 2 have also run, giving a count of exactly 3. Call 4 is queued
// after that.
TEST(TigerExtension, CallsFromAnotherThreadRunInOrderAndTheWaitingOneReturnsAfterItRan)
{
    QCoreApplication* app = corvane::test::qtTestApp();
    QThread* mainThread = app->thread();
    Recorder recorder;
    std::atomic<bool> waitReturned{false};
    size_t countWhenWaitReturned = 0;

    std::unique_ptr<QThread> worker(QThread::create([&] {
        performTigerSafeSelector(&recorder, &Recorder::record, mainThread, false, 1);
        performTigerSafeSelector(&recorder, &Recorder::record, mainThread, false, 2);
        performTigerSafeSelector(&recorder, &Recorder::record, mainThread, true, 3);
        countWhenWaitReturned = recorder.count();
        waitReturned = true;
        performTigerSafeSelector(&recorder, &Recorder::record, mainThread, false, 4);
    }));
    worker->start();
    // The worker's waiting call 3 can only return once this loop, running on the main thread,
    // executes it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.count() == 4; }, 30000));
    // Joining the worker orders its writes to countWhenWaitReturned and waitReturned before the
    // checks below.
    ASSERT_TRUE(worker->wait(30000));

    EXPECT_EQ(recorder.order, (std::vector<int>{1, 2, 3, 4}));
    for (QThread* t : recorder.threads)
        EXPECT_EQ(t, mainThread);
    EXPECT_TRUE(waitReturned);
    EXPECT_EQ(countWhenWaitReturned, 3u);
}

TEST(TigerExtension, OnTheTargetThreadWaitingRunsAtOnceAndNotWaitingRunsLater)
{
    QCoreApplication* app = corvane::test::qtTestApp();
    Recorder recorder;

    // Even though the target is the current thread, the call without waiting is queued and only
    // runs once events are processed.
    performTigerSafeSelector(&recorder, &Recorder::record, app->thread(), false, 1);
    EXPECT_EQ(recorder.count(), 0u) << "a call that does not wait is queued even on its own thread";
    // The waiting call runs directly instead of waiting on a loop that is blocked by this very
    // wait.
    performTigerSafeSelector(&recorder, &Recorder::record, app->thread(), true, 2);
    EXPECT_EQ(recorder.order, (std::vector<int>{2})) << "waiting on the own thread must not deadlock";

    // Call 1 runs only once qWaitFor processes events, so the final order is 2 then 1.
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder.count() == 2; }, 30000));
    EXPECT_EQ(recorder.order, (std::vector<int>{2, 1}));
}

TEST(TigerExtension, RunsOnAWorkerThreadLoop)
{
    corvane::test::qtTestApp();
    QThread worker;
    worker.start();
    // A QThread has an event dispatcher only after its run() has started the loop. Without one,
    // the call is dropped, as the next test shows.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QAbstractEventDispatcher::instance(&worker) != nullptr; }, 30000));
    Recorder recorder;
    performTigerSafeSelector(&recorder, &Recorder::record, &worker, true, 7);
    // No events are processed on this thread, so the waiting call must already have run on the
    // worker's loop.
    ASSERT_EQ(recorder.count(), 1u);
    EXPECT_EQ(recorder.threads[0], &worker);
    // The loop must be stopped and joined before the QThread object is destroyed.
    worker.quit();
    worker.wait();
}

TEST(TigerExtension, AThreadWithoutALoopDropsTheCallInsteadOfBlockingForever)
{
    corvane::test::qtTestApp();
    QThread neverStarted;
    Recorder recorder;
    // Records the log's current length, so the check below looks only at text written by this
    // call.
    const qsizetype before = Logger::sharedLogger()->logText().size();
    performTigerSafeSelector(&recorder, &Recorder::record, &neverStarted, true, 1);
    // This makes sure the dropped call was not queued to run later.
    QCoreApplication::processEvents();
    EXPECT_EQ(recorder.count(), 0u);
    EXPECT_TRUE(Logger::sharedLogger()->logText().mid(before).contains(QStringLiteral("call dropped")));
}

TEST(TigerExtension, NoReceiverDoesNothing)
{
    corvane::test::qtTestApp();
    Recorder* none = nullptr;
    // A null receiver is ignored in both modes. The test passes as long as nothing crashes.
    performTigerSafeSelector(none, &Recorder::record, QThread::currentThread(), true, 1);
    performTigerSafeSelector(none, &Recorder::record, QThread::currentThread(), false, 1);
    QCoreApplication::processEvents();
    SUCCEED();
}

TEST(TigerExtension, ReplacesEveryOccurrenceOnce)
{
    struct Case {
        const char* text;
        const char* target;
        const char* replacement;
        const char* expected;
    } cases[] = {
        {"user@example.com/res/part", "/", "|", "user@example.com|res|part"},
        {"a b  c", " ", "%20", "a%20b%20%20c"},
        {"x", "x", "xx", "xx"},
        {"xxxx", "xx", "x", "xx"},
        {"xxx", "xx", "x", "xx"},
        {"abc", "", "z", "abc"},
        {"", "a", "b", ""},
        {"abc", "d", "e", "abc"},
        {"aXbXc", "X", "", "abc"},
    };
    // Matches are found left to right without overlap, and replacements are never rescanned. For
    // example, "xxxx" with "xx" becomes "x" twice, giving "xx". "xxx" replaces only the first
    // pair, leaving "x" plus the last "x", giving "xx". An empty target leaves the text unchanged.
    for (const Case& c : cases) {
        EXPECT_EQ(stringByReplacingOccurrencesOfString(QString::fromUtf8(c.text), QString::fromUtf8(c.target),
                                                       QString::fromUtf8(c.replacement)),
                  QString::fromUtf8(c.expected))
            << c.text << " / " << c.target << " -> " << c.replacement;
    }
    // The result is returned as a new string, and the argument keeps its value.
    const QString original = QStringLiteral("a/b");
    stringByReplacingOccurrencesOfString(original, QStringLiteral("/"), QStringLiteral("|"));
    EXPECT_EQ(original, QStringLiteral("a/b"));
}

// Builds the raw bytes of a sockaddr_in with the port in network order, which is the form
// servicePort reads.
QByteArray inet4(const char* ip, uint16_t port)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    inet_pton(AF_INET, ip, &sin.sin_addr);
    return QByteArray(reinterpret_cast<const char*>(&sin), sizeof sin);
}

QByteArray inet6(const char* ip, uint16_t port)
{
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &sin6.sin6_addr);
    return QByteArray(reinterpret_cast<const char*>(&sin6), sizeof sin6);
}

// IPv6 entries are skipped even when they come first, and a list without IPv4 gives 0. A one-byte
// entry is not taken as IPv4, and 65535 shows that the full port range survives the byte-order
// conversion.
TEST(TigerExtension, ServicePortIsThatOfTheFirstIPv4Address)
{
    EXPECT_EQ(servicePort({inet6("fe80::1", 5901), inet4("192.168.1.5", 5900), inet4("10.0.0.1", 5902)}), 5900);
    EXPECT_EQ(servicePort({inet6("fe80::1", 5900), inet6("::1", 5900)}), 0);
    EXPECT_EQ(servicePort({}), 0);
    EXPECT_EQ(servicePort({QByteArray("\x02", 1), inet4("127.0.0.1", 65535)}), 65535);
}

} // namespace
