// Usage analytics on a real X display: Xvfb, the openbox window manager, real X
// clients switched with xdotool, and reports received by a loopback HTTPS server.

#include "AnalyticsManager.h"
#include "FrontApplication.h"
#include "Logger.h"
#include "OptionsManager.h"
#include "ScopedEnv.h"
#include "WebService.h"
#include "WebStub.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTest>

#include <filesystem>
#include <fstream>

// Xlib last: its macros clash with the headers above.
#include "XSession.h"

class AnalyticsManagerTestPeer {
public:
    static AnalyticsManager* create() { return new AnalyticsManager(); }
    static void destroy(AnalyticsManager* manager) { delete manager; }
};

namespace corvane::test {
namespace {

struct ManagerDeleter {
    void operator()(AnalyticsManager* manager) const { AnalyticsManagerTestPeer::destroy(manager); }
};
using ManagerPtr = std::unique_ptr<AnalyticsManager, ManagerDeleter>;

const QString user = QStringLiteral("ana\"ly\\st\t é@example.com");
// A process name with a quotation mark and a reverse solidus (kept under the
// kernel's 15-byte limit for process names).
const char oddName[] = "x\"q\\win";

QCoreApplication* app()
{
    static int argc = 1;
    static char name[] = "analytics-test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* const instance = new QCoreApplication(argc, argv);
    return instance;
}

std::string windowProgram()
{
    return std::string(std::getenv("CORVANE_BINARY_DIR")) + "/tests/app/corvane_test_window";
}

class AnalyticsManagerTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        TestCA::instance();
        app();
        // Settings in a private home; the consent and the user are set per test.
        static QTemporaryDir home;
        for (const char* sub : {"home", "config", "root/etc"})
            QDir().mkpath(home.filePath(QString::fromLatin1(sub)));
        setenv("HOME", qPrintable(home.filePath(QStringLiteral("home"))), 1);
        setenv("XDG_CONFIG_HOME", qPrintable(home.filePath(QStringLiteral("config"))), 1);
        setenv("CORVANE_SYSTEM_ROOT", qPrintable(home.filePath(QStringLiteral("root"))), 1);
        OptionsManager::sharedOptionsManager()->setUsername(user);
    }
    void SetUp() override
    {
        OptionsManager::sharedOptionsManager()->setShouldTrackAnalytics(true);
        // Sampling by hand unless a test says otherwise: the timer would add samples of its own.
        AnalyticsManager::setPollIntervalForTesting(std::chrono::hours(1));
        endpoint = std::make_unique<ScopedEnv>("CORVANE_ANALYTICS_URL", stub.url(QStringLiteral("ignored?q=1")).toUtf8().constData());
    }
    void TearDown() override { AnalyticsManager::setPollIntervalForTesting(std::chrono::milliseconds(0)); }

    // The reports received, parsed; waits until there are count of them.
    QList<QJsonObject> reports(int count)
    {
        EXPECT_TRUE(QTest::qWaitFor([&] { return stub.requests().size() >= count; }, 30000));
        QList<QJsonObject> out;
        for (const QJsonObject& request : stub.requests()) {
            EXPECT_EQ(request[QStringLiteral("path")].toString(), QStringLiteral("/poll"));
            EXPECT_EQ(request[QStringLiteral("headers")][QStringLiteral("content-type")].toString(),
                QStringLiteral("application/json"));
            const QByteArray body = request[QStringLiteral("body")].toString().toUtf8();
            EXPECT_EQ(request[QStringLiteral("headers")][QStringLiteral("content-length")].toString(),
                QString::number(body.size()));
            QJsonParseError error;
            const QJsonDocument document = QJsonDocument::fromJson(body, &error);
            EXPECT_EQ(error.error, QJsonParseError::NoError) << body.constData();
            out.append(document.object());
        }
        return out;
    }

    static QList<std::pair<QString, int>> runs(const QJsonObject& report)
    {
        QList<std::pair<QString, int>> out;
        for (const QJsonValue& run : report[QStringLiteral("data")].toArray())
            out.append({run[QStringLiteral("name")].toString(), run[QStringLiteral("count")].toInt()});
        return out;
    }

    // The same, for a display the test process does not point DISPLAY at.
    void bringToFrontOn(const XSession& x, unsigned long window, const QString& process, const QString& title)
    {
        ScopedEnv display("DISPLAY", x.name().c_str());
        bringToFront(x, window, process, title);
    }

    // Makes window the active one and waits until the X server says so.
    void bringToFront(const XSession& x, unsigned long window, const QString& process, const QString& title)
    {
        x.activate(window);
        ASSERT_TRUE(waitUntil(
            [&] {
                const FrontApplication::Sample s = FrontApplication::sample();
                return s.processName == process && s.windowName == title;
            },
            std::chrono::seconds(30)))
            << FrontApplication::sample().processName.toStdString() << " / "
            << FrontApplication::sample().windowName.toStdString();
    }

    static void pollTimes(AnalyticsManager* manager, int n)
    {
        for (int i = 0; i < n; ++i)
            manager->poll();
    }

    WebStub stub;
    std::unique_ptr<ScopedEnv> endpoint;
};

// Two applications, one of them with two windows and a name that needs escaping.
struct Desktop {
    explicit Desktop(const XSession& x)
    {
        const std::filesystem::path odd = std::filesystem::path(x.dir.path().toStdString()) / oddName;
        std::filesystem::copy_file(windowProgram(), odd);
        alpha = std::make_unique<ChildProcess>(std::vector<std::string>{windowProgram(), "alpha one", "alpha two"}, x.env());
        beta = std::make_unique<ChildProcess>(std::vector<std::string>{odd.string(), "beta \"b\""}, x.env());
        alpha->start();
        beta->start();
        alphaOne = x.windowTitled("alpha one");
        alphaTwo = x.windowTitled("alpha two");
        betaWindow = x.windowTitled("beta \"b\"");
        EXPECT_TRUE(alphaOne && alphaTwo && betaWindow)
            << alpha->outputText() << beta->outputText() << x.describe();
    }
    const QString alphaName = QStringLiteral("corvane_test_window");  // longer than the kernel's 15 bytes
    const QString betaName = QString::fromUtf8(oddName);
    std::unique_ptr<ChildProcess> alpha;
    std::unique_ptr<ChildProcess> beta;
    unsigned long alphaOne = 0;
    unsigned long alphaTwo = 0;
    unsigned long betaWindow = 0;
};

TEST_F(AnalyticsManagerTest, FrontApplicationReadsTheActiveWindowOfARealDesktop)
{
    XSession x;
    ScopedEnv display("DISPLAY", x.name().c_str());
    Desktop desktop(x);
    bringToFront(x, desktop.alphaTwo, desktop.alphaName, QStringLiteral("alpha two"));
    const FrontApplication::Sample s = FrontApplication::sample();
    EXPECT_EQ(s.processId, desktop.alpha->pid());
    EXPECT_EQ(s.windowBounds.size(), QSizeF(240, 120));
    bringToFront(x, desktop.betaWindow, desktop.betaName, QStringLiteral("beta \"b\""));
    EXPECT_EQ(FrontApplication::sample().processId, desktop.beta->pid());

    // A title far longer than any real one is cut, not copied whole.
    x.run({"xprop", "-id", std::to_string(desktop.betaWindow), "-f", "_NET_WM_NAME", "8u", "-set", "_NET_WM_NAME",
        std::string(20000, 'w')});
    ASSERT_TRUE(waitUntil([] { return FrontApplication::sample().windowName.startsWith(QLatin1String("www")); },
        std::chrono::seconds(30)));
    EXPECT_EQ(FrontApplication::sample().windowName.size(), FrontApplication::maxTitleBytes);

    // An X client that names its window only by WM_NAME and gives no process id.
    ChildProcess xlogo({"xlogo"}, x.env());
    xlogo.start();
    x.activate(x.windowTitled("xlogo"));
    ASSERT_TRUE(waitUntil([] { return FrontApplication::sample().windowName == QLatin1String("xlogo"); },
        std::chrono::seconds(30)));
    EXPECT_EQ(FrontApplication::sample().processId, 0);
    EXPECT_EQ(FrontApplication::sample().processName, QString());
}

TEST_F(AnalyticsManagerTest, RunsAreCountedPerApplicationAndWindowAndReportedAsJson)
{
    XSession x;
    ScopedEnv display("DISPLAY", x.name().c_str());
    Desktop desktop(x);
    ManagerPtr manager(AnalyticsManagerTestPeer::create());

    manager->start();
    const QDateTime started = manager->startTime();
    bringToFront(x, desktop.alphaOne, desktop.alphaName, QStringLiteral("alpha one"));
    pollTimes(manager.get(), 5);
    manager->start();  // a second client changes nothing
    EXPECT_EQ(manager->startTime(), started);
    EXPECT_EQ(manager->currentCount(), 5);
    bringToFront(x, desktop.alphaTwo, desktop.alphaName, QStringLiteral("alpha two"));
    pollTimes(manager.get(), 2);
    bringToFront(x, desktop.betaWindow, desktop.betaName, QStringLiteral("beta \"b\""));
    pollTimes(manager.get(), 3);
    manager->stop();
    EXPECT_FALSE(manager->isSampling());
    EXPECT_TRUE(manager->processStoreArray().isEmpty());

    const QList<QJsonObject> received = reports(1);
    ASSERT_EQ(received.size(), 1);
    const QJsonObject report = received[0];
    EXPECT_EQ(report.keys(), (QStringList{QStringLiteral("data"), QStringLiteral("os"), QStringLiteral("starttime"),
                                 QStringLiteral("user")}));
    EXPECT_EQ(report[QStringLiteral("user")].toString(), user);
    EXPECT_EQ(report[QStringLiteral("os")].toString(), QStringLiteral("mac"));
    EXPECT_EQ(report[QStringLiteral("starttime")].toString(), started.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    EXPECT_EQ(runs(report), (QList<std::pair<QString, int>>{
                                {desktop.alphaName, 5}, {desktop.alphaName, 2}, {desktop.betaName, 3}}));
    // The members come in the fixed order, and no title is sent.
    const QString body = stub.requests()[0][QStringLiteral("body")].toString();
    EXPECT_TRUE(body.startsWith(QStringLiteral("{ \"user\": \""))) << body.toStdString();
    EXPECT_TRUE(body.contains(QStringLiteral("\"name\": \"x\\\"q\\\\win\"")));
    EXPECT_FALSE(body.contains(QStringLiteral("alpha one")));

    // stop() while idle sends nothing more.
    manager->stop();
    manager->start();
    manager->stop();  // a period without samples has nothing to send
    EXPECT_EQ(stub.requests().size(), 1);
}

TEST_F(AnalyticsManagerTest, WithoutConsentRunsWaitForTheFirstAllowedReport)
{
    XSession x;
    ScopedEnv display("DISPLAY", x.name().c_str());
    Desktop desktop(x);
    ManagerPtr manager(AnalyticsManagerTestPeer::create());
    OptionsManager::sharedOptionsManager()->setShouldTrackAnalytics(false);

    manager->start();
    bringToFront(x, desktop.betaWindow, desktop.betaName, QStringLiteral("beta \"b\""));
    pollTimes(manager.get(), 2);
    manager->stop();
    EXPECT_EQ(manager->processStoreArray().size(), 1);

    OptionsManager::sharedOptionsManager()->setShouldTrackAnalytics(true);
    manager->start();
    bringToFront(x, desktop.alphaOne, desktop.alphaName, QStringLiteral("alpha one"));
    pollTimes(manager.get(), 4);
    manager->stop();

    const QList<QJsonObject> received = reports(1);
    ASSERT_EQ(received.size(), 1);  // the first stop sent nothing
    EXPECT_EQ(runs(received[0]), (QList<std::pair<QString, int>>{{desktop.betaName, 2}, {desktop.alphaName, 4}}));
}

TEST_F(AnalyticsManagerTest, RunsWaitingForConsentAreBounded)
{
    XSession x;
    Desktop desktop(x);
    bringToFrontOn(x, desktop.alphaOne, desktop.alphaName, QStringLiteral("alpha one"));
    OptionsManager::sharedOptionsManager()->setShouldTrackAnalytics(false);
    ManagerPtr manager(AnalyticsManagerTestPeer::create());
    manager->start();
    // With and without a display in turn: every sample ends a run.
    for (int i = 0; i < AnalyticsManager::maxStoredRuns + 3; ++i) {
        ScopedEnv display("DISPLAY", i % 2 ? nullptr : x.name().c_str());
        manager->poll();
    }
    const QList<QVariantMap> stored = manager->processStoreArray();
    ASSERT_EQ(stored.size(), AnalyticsManager::maxStoredRuns);
    // The oldest went: the first kept run is the third sample's (with a display).
    EXPECT_EQ(stored.first().value(AnalyticsManager::processNameKey).toString(), desktop.alphaName);
    EXPECT_EQ(stored.last().value(AnalyticsManager::processNameKey).toString(), QString());
    EXPECT_TRUE(Logger::sharedLogger()->logText().contains(QStringLiteral("runs wait for consent; dropping the oldest")));

    OptionsManager::sharedOptionsManager()->setShouldTrackAnalytics(true);
    manager->stop();
    const QList<QJsonObject> received = reports(1);
    ASSERT_EQ(received.size(), 1);
    // stop() stored the open run in the same way.
    EXPECT_EQ(received[0][QStringLiteral("data")].toArray().size(), AnalyticsManager::maxStoredRuns);
}

// Real processes, each kept running until checked: the kernel keeps 15 bytes of a
// name, the statistics want the whole one, as the user knows it.
TEST(FrontApplicationProcessName, TheWholeNameOfProgramsAndScripts)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Case {
        const char* file;
        bool script; // run by /bin/sh, which stays the executable
        bool removed; // the file goes while the process runs
    } cases[] = {
        {"short-name", false, false},
        {"exactly15-bytes", false, false},
        {"a-program-with-a-long-name", false, false},
        {"a-removed-program-with-a-long-name", false, true},
        {"abcdefghijklmn\xc3\xb1-cut-inside-a-character", false, false},
        {"a-short-script", true, false},
        {"a-script-with-a-long-name", true, false},
    };
    for (const Case& c : cases) {
        const QString expected = QString::fromUtf8(c.file);
        const std::string path = dir.filePath(expected).toStdString();
        if (c.script) {
            std::ofstream(path) << "#!/bin/sh\nsleep 600\n";
            std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        } else {
            std::filesystem::copy_file("/bin/sleep", path);
        }
        ChildProcess process(c.script ? std::vector<std::string>{path} : std::vector<std::string>{path, "600"});
        process.start();
        const QByteArray kernelName = expected.toUtf8().left(FrontApplication::kernelNameBytes);
        ASSERT_TRUE(waitUntil(
            [&] {
                QFile comm(QStringLiteral("/proc/%1/comm").arg(process.pid()));
                return comm.open(QIODevice::ReadOnly) && comm.readAll() == kernelName + '\n';
            },
            std::chrono::seconds(30)))
            << c.file;
        if (c.removed)
            std::filesystem::remove(path);
        EXPECT_EQ(FrontApplication::processName(process.pid()), expected) << c.file;
        process.terminate();
        EXPECT_EQ(FrontApplication::processName(process.pid()), QString()) << "gone: " << c.file;
    }
}

TEST_F(AnalyticsManagerTest, AWindowOfAnotherMachineHasNoLocalProcess)
{
    XSession x;
    ScopedEnv display("DISPLAY", x.name().c_str());
    Desktop desktop(x);
    bringToFront(x, desktop.alphaOne, desktop.alphaName, QStringLiteral("alpha one"));
    x.run({"xprop", "-id", std::to_string(desktop.alphaOne), "-f", "WM_CLIENT_MACHINE", "8s", "-set",
        "WM_CLIENT_MACHINE", "elsewhere.invalid"});
    ASSERT_TRUE(waitUntil([] { return FrontApplication::sample().processName.isEmpty(); }, std::chrono::seconds(30)));
    const FrontApplication::Sample s = FrontApplication::sample();
    EXPECT_EQ(s.processId, 0);
    EXPECT_EQ(s.windowName, QStringLiteral("alpha one"));
}

TEST_F(AnalyticsManagerTest, TheTimerSamplesWhileAClientIsConnected)
{
    XSession x;
    ScopedEnv display("DISPLAY", x.name().c_str());
    Desktop desktop(x);
    bringToFront(x, desktop.alphaOne, desktop.alphaName, QStringLiteral("alpha one"));
    AnalyticsManager::setPollIntervalForTesting(std::chrono::milliseconds(20));
    ManagerPtr manager(AnalyticsManagerTestPeer::create());
    manager->start();
    EXPECT_TRUE(manager->isSampling());
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager->currentCount() >= 3; }, 30000));
    EXPECT_EQ(manager->currentProcessName(), desktop.alphaName);
    manager->stop();
    const int samples = manager->totalPollCount();
    const QList<QJsonObject> received = reports(1);
    ASSERT_EQ(received.size(), 1);
    EXPECT_EQ(runs(received[0]), (QList<std::pair<QString, int>>{{desktop.alphaName, samples}}));
    // No more samples once stopped.
    QCoreApplication::processEvents();
    EXPECT_EQ(manager->totalPollCount(), samples);
}

TEST_F(AnalyticsManagerTest, TheReportAfter86401SamplesCarriesTheStoredRunsWhileSamplingGoesOn)
{
    XSession x;
    ScopedEnv display("DISPLAY", x.name().c_str());
    Desktop desktop(x);
    ManagerPtr manager(AnalyticsManagerTestPeer::create());
    manager->start();
    bringToFront(x, desktop.alphaOne, desktop.alphaName, QStringLiteral("alpha one"));
    pollTimes(manager.get(), 2);
    bringToFront(x, desktop.betaWindow, desktop.betaName, QStringLiteral("beta \"b\""));
    pollTimes(manager.get(), 1);
    {
        // The rest without a display: quick samples with empty names.
        ScopedEnv noDisplay("DISPLAY", nullptr);
        pollTimes(manager.get(), 86400 - 3);
        EXPECT_TRUE(stub.requests().isEmpty());
        EXPECT_EQ(manager->totalPollCount(), 86400);
        manager->poll();
    }
    EXPECT_EQ(manager->totalPollCount(), 0);
    EXPECT_TRUE(manager->isSampling());
    const QList<QJsonObject> received = reports(1);
    ASSERT_EQ(received.size(), 1);
    EXPECT_EQ(runs(received[0]), (QList<std::pair<QString, int>>{{desktop.alphaName, 2}, {desktop.betaName, 1}}));
    // The open run (no display) stays open and goes out with the next report.
    EXPECT_EQ(manager->currentProcessName(), QString());
    EXPECT_EQ(manager->currentCount(), 86400 - 3 + 1);
    manager->stop();
    const QList<QJsonObject> after = reports(2);
    ASSERT_EQ(after.size(), 2);
    EXPECT_EQ(runs(after[1]), (QList<std::pair<QString, int>>{{QString(), 86400 - 3 + 1}}));
}

TEST_F(AnalyticsManagerTest, WithoutADisplayOrAWindowManagerTheNamesAreEmpty)
{
    {
        ScopedEnv noDisplay("DISPLAY", nullptr);
        EXPECT_EQ(FrontApplication::sample().processName, QString());
    }
    {
        ScopedEnv gone("DISPLAY", ":4095");
        const FrontApplication::Sample s = FrontApplication::sample();
        EXPECT_TRUE(s.processName.isEmpty() && s.windowName.isEmpty());
    }
    XSession bare(false);
    ScopedEnv display("DISPLAY", bare.name().c_str());
    ChildProcess client({windowProgram(), "lonely"}, bare.env());
    client.start();
    ASSERT_NE(bare.windowTitled("lonely"), 0ul);
    const FrontApplication::Sample s = FrontApplication::sample();
    EXPECT_TRUE(s.processName.isEmpty() && s.windowName.isEmpty() && s.processId == 0);

    // Sampling and reporting go on with empty names.
    ManagerPtr manager(AnalyticsManagerTestPeer::create());
    manager->start();
    pollTimes(manager.get(), 2);
    manager->stop();
    const QList<QJsonObject> received = reports(1);
    ASSERT_EQ(received.size(), 1);
    EXPECT_EQ(runs(received[0]), (QList<std::pair<QString, int>>{{QString(), 2}}));
}

TEST_F(AnalyticsManagerTest, APlainHttpEndpointGetsTheReportToo)
{
    WebStub plain(WebStub::Certificate::PlainHttp);
    endpoint.reset();
    endpoint = std::make_unique<ScopedEnv>("CORVANE_ANALYTICS_URL", plain.url().toUtf8().constData());
    ScopedEnv noDisplay("DISPLAY", nullptr);
    ManagerPtr manager(AnalyticsManagerTestPeer::create());
    manager->start();
    manager->poll();
    manager->stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return plain.requests().size() == 1; }, 30000));
    const QJsonObject request = plain.requests()[0];
    EXPECT_EQ(request[QStringLiteral("path")].toString(), QStringLiteral("/poll"));
    EXPECT_EQ(QJsonDocument::fromJson(request[QStringLiteral("body")].toString().toUtf8())
                  .object()[QStringLiteral("user")]
                  .toString(),
        user);
}

} // namespace
} // namespace corvane::test
