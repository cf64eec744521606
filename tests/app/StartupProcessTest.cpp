// The program from start to end, as separate processes: the first run and the
// runs after it, connecting by itself with stored credentials against prosody,
// SIGTERM saving and signing out, the refusal to run from the installer's
// volume, old-named copies ended, bad settings files, and the window and tray
// icon on a real X server with a window manager and a tray host.

#include "AgentProcess.h"
#include "DesktopTestSupport.h"

#include "MainWindowController.h"
#include "OptionsManager.h"
#include "ProsodyServer.h"
#include "TestCA.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>

using namespace corvane::test;
using namespace std::chrono_literals;

namespace {

class StartupProcessTest : public ::testing::Test {
protected:
    // The settings a previous run left: past the first run, notice shown.
    void storeSettings(const QString& user, const QString& password, bool askedAnalytics)
    {
        OptionsManager* om = OptionsManager::sharedOptionsManager();
        om->setUsername(user);
        om->setPassword(password);
        om->setFirstRun(false);
        om->setDisplayed_jingle_0_6_19_notice(true);
        om->setHasAskedForAnalyticsPermissions(askedAnalytics);
        om->saveOptions();
    }
    std::vector<std::string> xEnv(const XSession& x) const
    {
        return {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + x.display.toStdString()};
    }

    DesktopTestRoot root;
};

TEST_F(StartupProcessTest, FirstRunWelcomesThenLaterRunsAskAboutAnalyticsOnce)
{
    XSession x;
    {
        AgentRun run(xEnv(x));
        run.start();
        ASSERT_TRUE(x.waitForWindow(QStringLiteral("Welcome to Corvane!"))) << run.output();
        // Start-up waits for the panel.
        EXPECT_EQ(run.output().find("done initializing."), std::string::npos);
        x.pressReturnIn(QStringLiteral("Welcome to Corvane!"));
        ASSERT_TRUE(run.waitForOutput("done initializing.")) << run.output();
        ASSERT_TRUE(x.waitForWindow(QStringLiteral("Corvane Connect")));
        // The question would come 1 s after start-up; the first run never asks.
        EXPECT_FALSE(x.waitForWindow(QStringLiteral("Help improve Corvane Connect"), 2500ms));
        EXPECT_TRUE(x.windows(QStringLiteral("IMPORTANT UPGRADE NOTICE")).isEmpty());
        EXPECT_EQ(run.terminate(), 0) << run.output();
        EXPECT_NE(run.output().find("applicationWillTerminate"), std::string::npos);
    }
    ASSERT_TRUE(QFile::exists(root.settingsFile()));
    {
        AgentRun run(xEnv(x));
        run.start();
        ASSERT_TRUE(run.waitForOutput("done initializing.")) << run.output();
        EXPECT_TRUE(x.windows(QStringLiteral("Welcome to Corvane!")).isEmpty());
        EXPECT_TRUE(x.waitForWindow(QStringLiteral("Help improve Corvane Connect"))) << run.output();
        EXPECT_EQ(run.terminate(), 0) << run.output();
    }
    {
        AgentRun run(xEnv(x));
        run.start();
        ASSERT_TRUE(run.waitForOutput("done initializing.")) << run.output();
        ASSERT_TRUE(x.waitForWindow(QStringLiteral("Corvane Connect")));
        EXPECT_FALSE(x.waitForWindow(QStringLiteral("Help improve Corvane Connect"), 2500ms));
        EXPECT_EQ(run.terminate(), 0) << run.output();
    }
}

TEST_F(StartupProcessTest, StoredCredentialsConnectAtStartAndSigtermSavesAndSignsOut)
{
    TestCA::instance();
    ProsodyOptions options;
    options.accounts = {{"alice", "secret"}};
    ProsodyServer prosody(options);
    prosody.start();
    root.setScreenSharingRunning(true);
    root.setPasswordAccessEnabled();
    storeSettings(QStringLiteral("alice@localhost"), QStringLiteral("secret"), true);
    OptionsManager::sharedOptionsManager()->setGoogleConnectionMethod(2);
    OptionsManager::sharedOptionsManager()->saveOptions();

    AgentRun run({"CORVANE_XMPP_HOST=127.0.0.1", "CORVANE_XMPP_PORT=" + std::to_string(prosody.c2sPort())});
    run.start();
    ASSERT_TRUE(run.waitForOutput("Connect button was clicked.")) << run.output();
    ASSERT_TRUE(run.waitForOutput("Signed in.")) << run.output() << prosody.logText();
    const auto modified = QFileInfo(root.settingsFile()).lastModified();

    EXPECT_EQ(run.terminate(), 0) << run.output();
    const std::string out = run.output();
    const auto quit = out.find("applicationWillTerminate");
    ASSERT_NE(quit, std::string::npos) << out;
    EXPECT_NE(out.find("Disconnecting...", quit), std::string::npos) << out;
    EXPECT_NE(out.find("Logging out", quit), std::string::npos) << out;
    EXPECT_GE(QFileInfo(root.settingsFile()).lastModified(), modified);
    // What was saved still holds the account.
    const QByteArray saved = root.readFile(root.settingsFile());
    EXPECT_TRUE(saved.contains("alice@localhost"));
}

TEST_F(StartupProcessTest, SigtermInTheMiddleOfASignInQuitsInOrder)
{
    TestCA::instance();
    ProsodyOptions options;
    options.accounts = {{"alice", "secret"}};
    ProsodyServer prosody(options);
    prosody.start();
    prosody.pause();  // the sign-in hangs: the server keeps its socket and answers nothing
    root.setScreenSharingRunning(true);
    root.setPasswordAccessEnabled();
    storeSettings(QStringLiteral("alice@localhost"), QStringLiteral("secret"), true);

    AgentRun run({"CORVANE_XMPP_HOST=127.0.0.1", "CORVANE_XMPP_PORT=" + std::to_string(prosody.c2sPort())});
    run.start();
    ASSERT_TRUE(run.waitForOutput("Can login, setting credentials and login target")) << run.output();
    EXPECT_EQ(run.terminate(), 0) << run.output();
    EXPECT_NE(run.output().find("applicationWillTerminate"), std::string::npos) << run.output();
    EXPECT_EQ(run.output().find("Signed in."), std::string::npos);
    EXPECT_TRUE(root.readFile(root.settingsFile()).contains("alice@localhost"));
    prosody.resume();
}

TEST_F(StartupProcessTest, EitherCredentialEmptyWaitsForTheUser)
{
    storeSettings(QStringLiteral("alice@localhost"), QString(), true);
    AgentRun run({});
    run.start();
    ASSERT_TRUE(run.waitForOutput("done initializing.")) << run.output();
    EXPECT_EQ(run.output().find("Connect button was clicked."), std::string::npos);
    EXPECT_EQ(run.terminate(), 0) << run.output();
}

TEST_F(StartupProcessTest, TheInstallerVolumeIsRefused)
{
    const passwd* me = getpwuid(geteuid());
    ASSERT_NE(me, nullptr);
    XSession x;
    AgentRun run({"QT_QPA_PLATFORM=xcb", "DISPLAY=" + x.display.toStdString(),
                  std::string("CORVANE_BUNDLE_PATH=/media/") + me->pw_name + "/Corvane/Corvane Connect"});
    run.start();
    ASSERT_TRUE(x.waitForWindow(QStringLiteral("Move app to Applications folder"))) << run.output();
    EXPECT_TRUE(x.windows(QStringLiteral("Corvane Connect")).isEmpty());
    x.pressReturnIn(QStringLiteral("Move app to Applications folder"));
    EXPECT_EQ(run.process->wait(60s), 0) << run.output();
    EXPECT_EQ(run.output().find("done initializing."), std::string::npos);
    EXPECT_NE(run.output().find("applicationWillTerminate"), std::string::npos);

    // The same text further on in the path is no installer volume.
    EXPECT_FALSE(MainWindowController::isOnInstallerVolume(
        QStringLiteral("/opt/media/%1/Corvane/Corvane Connect").arg(QString::fromLocal8Bit(me->pw_name))));
    EXPECT_TRUE(MainWindowController::isOnInstallerVolume(
        QStringLiteral("/run/media/%1/Corvane 2/Corvane Connect").arg(QString::fromLocal8Bit(me->pw_name))));
}

TEST_F(StartupProcessTest, OldNamedCopiesReceiveSigtermAfterStartUp)
{
    storeSettings(QString(), QString(), true);
    const QString old = root.path("CorvaneConnect");
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), old));
    ChildProcess oldCopy({old.toStdString(), "600"});
    oldCopy.start();
    ASSERT_TRUE(oldCopy.running());

    AgentRun run({});
    run.start();
    ASSERT_TRUE(run.waitForOutput("done initializing.")) << run.output();
    EXPECT_EQ(oldCopy.wait(30s), 128 + SIGTERM);
    EXPECT_EQ(run.terminate(), 0);
}

TEST_F(StartupProcessTest, BadSettingsFileStartsCleanlyAndLosesNothingElse)
{
    storeSettings(QStringLiteral("keep@localhost"), QString(), true);
    // Wrong types for some keys and a huge string for another.
    QByteArray text = root.readFile(root.settingsFile());
    const QByteArray huge(4 << 20, 'x');
    text.replace("<key>googleConnectionMethod</key>", "<key>unusedKey</key>");
    text.replace("</dict>", "<key>googleConnectionMethod</key><string>not a number</string>"
                            "<key>updateKey</key><string>yes please</string>"
                            "<key>hostnameKey</key><string>" + huge + "</string></dict>");
    root.writeFile(QFileInfo(root.settingsFile()).absoluteFilePath().mid(root.dir.path().size() + 1), text);

    AgentRun run({});
    run.start();
    ASSERT_TRUE(run.waitForOutput("done initializing.")) << run.output().substr(0, 4000);
    EXPECT_EQ(run.terminate(), 0);
    EXPECT_TRUE(root.readFile(root.settingsFile()).contains("keep@localhost"));
}

TEST_F(StartupProcessTest, WindowAndTrayIconAppearOnARealDesktop)
{
    storeSettings(QString(), QString(), true);
    XSession x(true);
    AgentRun run(xEnv(x));
    run.start();
    ASSERT_TRUE(run.waitForOutput("done initializing.")) << run.output();
    ASSERT_TRUE(x.waitForWindow(QStringLiteral("Corvane Connect"))) << run.output();
    const QString id = x.windows(QStringLiteral("Corvane Connect")).first();
    const QString geometry = runTool(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id}, x.display);
    const auto number = [&](const char* label) {
        const QRegularExpressionMatch m =
            QRegularExpression(QLatin1String(label) + QStringLiteral(":\\s+(\\d+)")).match(geometry);
        return m.hasMatch() ? m.captured(1).toInt() : -1;
    };
    EXPECT_GE(number("Width"), 300) << qPrintable(geometry);
    EXPECT_LE(number("Width"), 1280);
    EXPECT_GE(number("Height"), 250);
    EXPECT_LE(number("Height"), 800);
    EXPECT_TRUE(geometry.contains(QStringLiteral("IsViewable")));

    // The tray host embeds a small window of ours (also when it took the tray
    // a moment after the program looked for one).
    const auto trayIconShown = [&] {
        const QStringList ids = runTool(QStringLiteral("xdotool"),
                                        {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                                         QString::number(run.process->pid())},
                                        x.display)
                                    .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (const QString& w : ids) {
            const QString info = runTool(QStringLiteral("xwininfo"), {QStringLiteral("-id"), w}, x.display);
            const int width = QRegularExpression(QStringLiteral("Width:\\s+(\\d+)")).match(info).captured(1).toInt();
            if (width > 0 && width <= 64 && info.contains(QStringLiteral("IsViewable")))
                return true;
        }
        return false;
    };
    EXPECT_TRUE(waitUntil(trayIconShown, 30s));

    // The picture a person would see, kept beside the build for a look.
    const QString shot = QString::fromLocal8Bit(std::getenv("CORVANE_BINARY_DIR")) +
                         QStringLiteral("/tests/app/desktop-window.png");
    QFile::remove(shot);
    runTool(QStringLiteral("import"), {QStringLiteral("-window"), id, shot}, x.display);
    EXPECT_TRUE(QFileInfo(shot).size() > 0);
    EXPECT_EQ(run.terminate(), 0) << run.output();
}

} // namespace
