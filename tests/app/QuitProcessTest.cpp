// Quitting where no tray host runs, on a real X server: the real program,
// signed in on prosody, quits in order on a real Ctrl+Q, also while a web
// request is under way; and the window's Quit link comes and goes as a tray
// host (tint2) starts and ends.

#include "AgentProcess.h"
#include "DesktopTestSupport.h"

#include "MainWindowController.h"
#include "MuteServer.h"
#include "OptionsManager.h"
#include "ProsodyServer.h"

#include "ui_MainWindow.h"

#include <QPushButton>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>

using namespace corvane::test;
using namespace std::chrono_literals;

namespace {

TEST(QuitProcessTest, CtrlQWithoutATrayQuitsInOrder)
{
    DesktopTestRoot root;
    AgentAccount account;
    root.setScreenSharingRunning(true);
    root.setPasswordAccessEnabled();
    XSession x(true, false);
    std::vector<std::string> env = x.env();
    const std::vector<std::string> server = account.env();
    env.insert(env.end(), server.begin(), server.end());

    AgentRun run(env);
    run.start();
    ASSERT_TRUE(run.waitForOutput("Signed in.", 90s)) << run.output() << account.prosody->logText();
    ASSERT_TRUE(x.waitForWindow(QStringLiteral("Corvane Connect"))) << run.output();
    ASSERT_NE(run.output().find("No system tray on this desktop"), std::string::npos) << run.output();
    // Only the quit writes the settings from here on.
    ASSERT_TRUE(QFile::remove(root.settingsFile()));

    x.activate(x.windowTitled("Corvane Connect"));
    x.run({"xdotool", "key", "--clearmodifiers", "ctrl+q"});
    expectOrderlyQuit(*run.process, root.settingsFile());
    // The server heard the agent end its stream before the connection went, not
    // a connection that just went away.
    expectStreamClosedByAgent(*account.prosody);
}

// The host's registration with the server registry is under way at a registry
// that takes the connection and never answers when the program is told to quit,
// a few times by SIGTERM and a few by Ctrl+Q: each time the quit ends the request
// before the program ends (no library is torn down beside a network thread still
// at work), and the program exits with status 0.
TEST(QuitProcessTest, AQuitWithTheRegistrationUnderWayEndsItAndExitsCleanly)
{
    DesktopTestRoot root;
    AgentAccount account;
    root.setScreenSharingRunning(true);
    root.setPasswordAccessEnabled();
    MuteServer registry;
    XSession x(true, false);
    std::vector<std::string> env = x.env();
    const std::vector<std::string> server = account.env();
    env.insert(env.end(), server.begin(), server.end());
    env.push_back("CORVANE_SERVER_REGISTRY_URL=https://127.0.0.1:" + std::to_string(registry.port()) + "/");

    const struct {
        const char* way;
        std::function<std::optional<int>(AgentRun&)> quit;
    } ways[] = {
        {"SIGTERM", [](AgentRun& run) { return run.terminate(); }},
        {"Ctrl+Q",
         [&x](AgentRun& run) {
             x.activate(x.windowTitled("Corvane Connect"));
             x.run({"xdotool", "key", "--clearmodifiers", "ctrl+q"});
             return run.process->wait(60s);
         }},
    };
    constexpr int kQuitsEach = 3;
    int requests = 0;
    for (const auto& w : ways) {
        for (int quit = 1; quit <= kQuitsEach; ++quit) {
            SCOPED_TRACE(testing::Message() << w.way << ", quit " << quit);
            AgentRun run(env);
            run.start();
            ASSERT_TRUE(run.waitForOutput("Signed in.", 90s)) << run.output() << account.prosody->logText();
            ++requests;
            ASSERT_TRUE(waitUntil([&] { return registry.taken() == requests; }, 60s)) << run.output();
            ASSERT_TRUE(x.waitForWindow(QStringLiteral("Corvane Connect"))) << run.output();

            EXPECT_EQ(w.quit(run), std::optional<int>(0)) << run.output();
            const std::string out = run.output();
            const auto terminating = out.find("applicationWillTerminate");
            ASSERT_NE(terminating, std::string::npos) << out;
            EXPECT_NE(out.find("web API request \"add_server\" failed: Operation canceled", terminating),
                      std::string::npos)
                << out;
            EXPECT_TRUE(waitUntil([&] { return registry.closed() == requests; }, 60s))
                << "the registration's connection stayed open";
        }
    }
}

// The program's QApplication on the X server of this test. It must be the
// process's first: a test run alone, as ctest runs each.
QApplication* applicationOn(const XSession& x)
{
    if (QCoreApplication::instance())
        return QGuiApplication::platformName() == QLatin1String("xcb") ? qApp : nullptr;
    for (const std::string& entry : x.env()) {
        const auto equals = entry.find('=');
        setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
    // Until the settings world gives it its own: a folder of this user's alone.
    setenv("XDG_RUNTIME_DIR", qPrintable(x.dir.path()), 1);
    static int argc = 1;
    static char name[] = "corvane-quit-test";
    static char* argv[] = {name, nullptr};
    static QApplication* const app = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return app;
}

TEST(QuitLinkTest, FollowsTheTrayHostAsItStartsAndEnds)
{
    // A window manager, as tint2 waits for one, and no tray host yet.
    XSession x(true, false);
    if (!applicationOn(x))
        GTEST_SKIP() << "needs a process of its own, with no QApplication yet";
    DesktopTestRoot root;
    ConnectionManager* cm = ConnectionManager::sharedConnectionManager();
    {
        MainWindowController mwc;
        mwc.setUpWindow();
        mwc.mainWindow()->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(mwc.mainWindow()));
        QPushButton* link = mwc.mainUi().quitButton;
        const auto shown = [&] { return link->isVisibleTo(mwc.mainWindow()); };
        EXPECT_TRUE(shown()) << "no tray host yet";

        ChildProcess tray({"tint2"}, x.env());
        tray.start();
        ASSERT_TRUE(waitUntil([&] { return tray.outputText().find("systray started") != std::string::npos; }, 30s))
            << tray.outputText();
        EXPECT_TRUE(waitForQt([&] { return !shown(); }, 60s)) << "a tray host started: its menu has Quit";
        EXPECT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());

        tray.terminate();
        EXPECT_TRUE(waitForQt([&] { return shown(); }, 60s)) << "the tray host ended";
        EXPECT_TRUE(root.logSinceStart().contains(QStringLiteral("The system tray has gone")));

        // The link is the tray's Quit: the account fields go to the settings first.
        mwc.mainUi().loginField->setText(QStringLiteral("bob@localhost"));
        QSignalSpy quit(&mwc, &MainWindowController::terminateRequested);
        QTest::mouseClick(link, Qt::LeftButton);
        EXPECT_EQ(quit.count(), 1);
        EXPECT_EQ(OptionsManager::sharedOptionsManager()->username(), QStringLiteral("bob@localhost"));
    }
    signOutEngine(cm);
}

} // namespace
