// The program from start to end, as separate processes: the first run and the
// runs after it, connecting by itself with stored credentials against prosody,
// SIGTERM saving and signing out, the refusal to run from the installer's
// volume, old-named copies ended, bad settings files, a stored password that
// cannot be read, one agent per user and account, and the window and tray
// icon on a real X server with a window manager, with and without a tray host.

#include "AgentProcess.h"
#include "DesktopTestSupport.h"
#include "FixtureFiles.h"

#include "ForeignListener.h"
#include "MainWindowController.h"
#include "OptionsManager.h"
#include "PlantedPath.h"
#include "ProsodyServer.h"
#include "ScopedEnv.h"
#include "SingleInstance.h"
#include "TestCA.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>

using namespace corvane::test;
using namespace std::chrono_literals;

namespace {

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// A small viewable window of the program: its icon, embedded by the tray host.
bool trayIconShown(const XSession& x, pid_t pid)
{
    const QStringList ids = x.tool(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                               QStringLiteral("--pid"), QString::number(pid)})
                                .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& w : ids) {
        const QString info = x.tool(QStringLiteral("xwininfo"), {QStringLiteral("-id"), w});
        const int width = QRegularExpression(QStringLiteral("Width:\\s+(\\d+)")).match(info).captured(1).toInt();
        if (width > 0 && width <= 64 && info.contains(QStringLiteral("IsViewable")))
            return true;
    }
    return false;
}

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
    // prosody with alice's account, and the settings of a run that signs in
    // there by itself over STARTTLS, Screen Sharing running.
    std::unique_ptr<ProsodyServer> startServerForStoredAccount()
    {
        TestCA::instance();
        ProsodyOptions options;
        options.accounts = {{"alice", "secret"}};
        auto prosody = std::make_unique<ProsodyServer>(options);
        prosody->start();
        root.setScreenSharingRunning(true);
        root.setPasswordAccessEnabled();
        storeSettings(QStringLiteral("alice@localhost"), QStringLiteral("secret"), true);
        OptionsManager::sharedOptionsManager()->setGoogleConnectionMethod(2);
        OptionsManager::sharedOptionsManager()->saveOptions();
        return prosody;
    }
    static std::vector<std::string> serverEnv(const ProsodyServer& prosody)
    {
        return {"CORVANE_XMPP_HOST=127.0.0.1", "CORVANE_XMPP_PORT=" + std::to_string(prosody.c2sPort())};
    }

    DesktopTestRoot root;
};

TEST_F(StartupProcessTest, FirstRunWelcomesThenLaterRunsAskAboutAnalyticsOnce)
{
    XSession x;
    {
        AgentRun run(x.env());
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
        AgentRun run(x.env());
        run.start();
        ASSERT_TRUE(run.waitForOutput("done initializing.")) << run.output();
        EXPECT_TRUE(x.windows(QStringLiteral("Welcome to Corvane!")).isEmpty());
        EXPECT_TRUE(x.waitForWindow(QStringLiteral("Help improve Corvane Connect"))) << run.output();
        EXPECT_EQ(run.terminate(), 0) << run.output();
    }
    {
        AgentRun run(x.env());
        run.start();
        ASSERT_TRUE(run.waitForOutput("done initializing.")) << run.output();
        ASSERT_TRUE(x.waitForWindow(QStringLiteral("Corvane Connect")));
        EXPECT_FALSE(x.waitForWindow(QStringLiteral("Help improve Corvane Connect"), 2500ms));
        EXPECT_EQ(run.terminate(), 0) << run.output();
    }
}

TEST_F(StartupProcessTest, StoredCredentialsConnectAtStartAndSigtermSavesAndSignsOut)
{
    const std::unique_ptr<ProsodyServer> prosody = startServerForStoredAccount();
    AgentRun run(serverEnv(*prosody));
    run.start();
    ASSERT_TRUE(run.waitForOutput("Connect button was clicked.")) << run.output();
    ASSERT_TRUE(run.waitForOutput("Signed in.")) << run.output() << prosody->logText();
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
    // libwol's messages went to the log, none bare on the console, and a host
    // without Ethernet is no error.
    EXPECT_EQ(out.find("corvane-connect: "), std::string::npos) << out;
    EXPECT_EQ(out.find("ERROR: Could not get unique ID"), std::string::npos) << out;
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

    AgentRun run(serverEnv(prosody));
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
    std::vector<std::string> env = x.env();
    env.push_back(std::string("CORVANE_BUNDLE_PATH=/media/") + me->pw_name + "/Corvane/Corvane Connect");
    AgentRun run(env);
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
    XSession x(true, true);
    AgentRun run(x.env());
    run.start();
    ASSERT_TRUE(run.waitForOutput("done initializing.")) << run.output();
    ASSERT_TRUE(x.waitForWindow(QStringLiteral("Corvane Connect"))) << run.output();
    const QString id = x.windows(QStringLiteral("Corvane Connect")).first();
    const QString geometry = x.tool(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id});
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
    EXPECT_TRUE(waitUntil([&] { return trayIconShown(x, run.process->pid()); }, 30s));

    // The picture a person would see, kept beside the build for a look.
    const QString shot = QString::fromLocal8Bit(std::getenv("CORVANE_BINARY_DIR")) +
                         QStringLiteral("/tests/app/desktop-window.png");
    QFile::remove(shot);
    x.tool(QStringLiteral("import"), {QStringLiteral("-window"), id, shot});
    EXPECT_TRUE(QFileInfo(shot).size() > 0);
    EXPECT_EQ(run.terminate(), 0) << run.output();
}

TEST_F(StartupProcessTest, AStoredPasswordThatCannotBeReadIsReportedAndNotUsed)
{
    storeSettings(QStringLiteral("alice@localhost"), QStringLiteral("Secret-Pw-1"), true);
    AgentRun run({"CORVANE_PASSWORD_PASSPHRASE=anotherphrase"});
    run.start();
    ASSERT_TRUE(run.waitForOutput("done initializing.")) << run.output();
    const std::string out = run.output();
    EXPECT_NE(out.find("ERROR: The stored password could not be read"), std::string::npos) << out;
    EXPECT_EQ(out.find("Connect button was clicked."), std::string::npos) << out;
    for (const char* secret : {"Secret-Pw-1", "anotherphrase"})
        EXPECT_EQ(out.find(secret), std::string::npos) << secret;
    EXPECT_EQ(run.terminate(), 0) << run.output();
}

// The tunnel key and the pass phrase come in the environment. Taking them out
// of the C library's list is not enough: /proc/PID/environ shows the block the
// process was started with, to this user's other programs and to root.
TEST_F(StartupProcessTest, TheSecretsOfTheEnvironmentLeaveTheProcesssEnvironmentBlock)
{
    const std::string phrase = "phrase-" + std::to_string(getpid()) + "-of-this-run";
    const std::string key = "00112233445566778899aabbccddeeff";
    {
        // The stored password is readable with this phrase alone: the agent
        // connecting by itself shows that it still has the phrase.
        ScopedEnv stored("CORVANE_PASSWORD_PASSPHRASE", phrase.c_str());
        storeSettings(QStringLiteral("alice@localhost"), QStringLiteral("Secret-Pw-1"), true);
    }
    AgentRun run({"CORVANE_PASSWORD_PASSPHRASE=" + phrase, "CORVANE_TUNNEL_KEY=" + key});
    run.start();
    ASSERT_TRUE(run.waitForOutput("Connect button was clicked.")) << run.output();
    EXPECT_EQ(run.output().find("The stored password could not be read"), std::string::npos) << run.output();

    const std::string block = readFile("/proc/" + std::to_string(run.process->pid()) + "/environ");
    ASSERT_NE(block.find("CORVANE_SYSTEM_ROOT="), std::string::npos) << "not the agent's environment block";
    EXPECT_EQ(block.find(phrase), std::string::npos);
    EXPECT_EQ(block.find(key), std::string::npos);
    EXPECT_EQ(run.terminate(), 0) << run.output();
}

TEST_F(StartupProcessTest, ASecondStartShowsTheRunningCopysWindowAndEnds)
{
    storeSettings(QString(), QString(), true);
    XSession x;
    AgentRun first(x.env());
    first.start();
    ASSERT_TRUE(first.waitForOutput("done initializing.")) << first.output();
    ASSERT_TRUE(x.waitForWindow(QStringLiteral("Corvane Connect"))) << first.output();
    x.tool(QStringLiteral("xdotool"),
           {QStringLiteral("windowminimize"), QStringLiteral("--sync"), x.windows(QStringLiteral("Corvane Connect")).first()});
    ASSERT_TRUE(waitUntil([&] { return x.windows(QStringLiteral("Corvane Connect")).isEmpty(); }, 30s));

    // A second click on the menu entry, say.
    AgentRun second(x.env());
    second.start();
    EXPECT_EQ(second.process->wait(60s), 0) << second.output();
    EXPECT_NE(second.output().find("already running: its window was brought forward"), std::string::npos)
        << second.output();
    EXPECT_EQ(second.output().find("starting..."), std::string::npos) << "no second agent";
    EXPECT_TRUE(x.waitForWindow(QStringLiteral("Corvane Connect"))) << first.output();
    EXPECT_NE(first.output().find("was started again: showing the window"), std::string::npos) << first.output();

    // A copy that died leaves its socket behind; the next start runs all the same.
    first.process->signalGroup(SIGKILL);
    EXPECT_EQ(first.process->wait(30s), 128 + SIGKILL);
    AgentRun third({});
    third.start();
    ASSERT_TRUE(third.waitForOutput("done initializing.")) << third.output();
    EXPECT_EQ(third.terminate(), 0) << third.output();
}

TEST_F(StartupProcessTest, AnotherSessionOfTheSameUserDoesNotSignInTheAccountAgain)
{
    const std::unique_ptr<ProsodyServer> prosody = startServerForStoredAccount();
    const std::vector<std::string> server = serverEnv(*prosody);

    AgentRun first(server);
    first.start();
    ASSERT_TRUE(first.waitForOutput("Signed in.")) << first.output();
    // Another session: a runtime folder of its own, so the first copy is not found there.
    std::vector<std::string> elsewhere = server;
    elsewhere.push_back("XDG_RUNTIME_DIR=" + root.privateFolder("run-2").toStdString());
    AgentRun second(elsewhere);
    second.start();
    const std::string lock = root.path("root/tmp/alice@localhost.CorvaneLock").toStdString();
    ASSERT_TRUE(second.waitForOutput("INFO: LockManager: " + lock + " is held by another copy of yours, process "
                                     + std::to_string(first.process->pid()) + " (corvane-connect)\n"))
        << second.output();
    EXPECT_EQ(second.output().find("Can login, setting credentials and login target"), std::string::npos)
        << second.output();
    EXPECT_EQ(second.output().find("Signed in."), std::string::npos);
    EXPECT_EQ(count(first.output(), "Signed in."), 1u) << first.output();
    EXPECT_EQ(second.terminate(), 0) << second.output();
    EXPECT_EQ(first.terminate(), 0) << first.output();
}

// Another local user, knowing only the account name, plants something at its
// lock path in the shared /tmp before the agent starts with stored
// credentials. The agent names the file and why it does not connect, and it
// still ends on SIGTERM (opening a named pipe for writing would wait for a
// reader that never comes, and no signal would end the wait).
TEST_F(StartupProcessTest, WhatAnotherUserPlantedAtTheLockPathIsNamedAndSigtermStillQuits)
{
    if (!ForeignListener::available())
        GTEST_SKIP() << "acting as another user needs root";
    storeSettings(QStringLiteral("alice@localhost"), QStringLiteral("secret"), true);
    const std::string shared = root.path("root/tmp").toStdString();
    PlantedPath::shareLikeTmp(shared, root.dir.path().toStdString());
    const std::string lock = shared + "/alice@localhost.CorvaneLock";
    const std::string precious = root.path("home/precious").toStdString();
    root.writeFile("home/precious", "keep me");

    using Kind = PlantedPath::Kind;
    for (const Kind kind : {Kind::NamedPipe, Kind::Folder, Kind::SymbolicLink}) {
        SCOPED_TRACE(PlantedPath::name(kind));
        const PlantedPath planted(kind, lock, precious);
        AgentRun run({});
        run.start();
        ASSERT_TRUE(run.waitForOutput("Validating credentials.")) << run.output();
        EXPECT_TRUE(run.waitForOutput("ERROR: LockManager: The lock file " + lock + " is " + PlantedPath::name(kind)))
            << run.output();
        EXPECT_NE(run.output().find("not a regular file: another user may have put it there."), std::string::npos)
            << run.output();
        EXPECT_EQ(run.terminate(), 0) << run.output();
        EXPECT_NE(run.output().find("applicationWillTerminate"), std::string::npos) << run.output();
        std::filesystem::remove_all(lock);
    }
    EXPECT_EQ(root.readFile(QString::fromStdString(precious)), QByteArray("keep me"));
}

TEST_F(StartupProcessTest, ALoginItemShowsItsWindowWhereNoTrayHostCouldShowItsIcon)
{
    storeSettings(QString(), QString(), true);
    for (const bool trayHost : {false, true}) {
        SCOPED_TRACE(trayHost ? "with a tray host" : "without a tray host");
        XSession x(true, trayHost);
        std::vector<std::string> env = x.env();
        env.push_back("DESKTOP_AUTOSTART_ID=corvane-test-" + std::to_string(getpid()));
        AgentRun run(env);
        run.start();
        ASSERT_TRUE(run.waitForOutput("done initializing.")) << run.output();
        if (trayHost) {
            // Hidden in the tray, as a login item starts.
            EXPECT_TRUE(waitUntil([&] { return trayIconShown(x, run.process->pid()); }, 30s));
            EXPECT_TRUE(x.windows(QStringLiteral("Corvane Connect")).isEmpty()) << run.output();
        } else {
            EXPECT_TRUE(x.waitForWindow(QStringLiteral("Corvane Connect"))) << run.output();
            EXPECT_NE(run.output().find("without a system tray: showing the window"), std::string::npos);
        }
        EXPECT_EQ(run.terminate(), 0) << run.output();
    }
}

TEST_F(StartupProcessTest, OnlyAFolderOfThisUserAloneServesAsTheRuntimeFolder)
{
    const QString mine = root.privateFolder("run");
    QDir().mkpath(root.path("open"));
    QFile::setPermissions(root.path("open"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                 | QFileDevice::ReadOther | QFileDevice::ExeOther);
    ASSERT_TRUE(QFile::link(mine, root.path("link")));
    const QString theirs = root.privateFolder("theirs");
    const passwd* nobody = getpwnam("nobody");
    const bool canChown = SettingsTestRoot::isRoot() && nobody;
    if (canChown) {
        ASSERT_EQ(::chown(qPrintable(theirs), nobody->pw_uid, nobody->pw_gid), 0);
    }
    // Our own folder under the temporary folder is the fallback.
    ScopedEnv tmp("TMPDIR", qPrintable(root.privateFolder("tmp")));
    const QString fallback = root.path("tmp") + QStringLiteral("/corvane-connect-%1").arg(geteuid());

    const struct {
        const char* runtime;
        QString expected;
    } cases[] = {
        {"run", mine},
        {"open", fallback},           // others may enter
        {"link", fallback},           // a link to a private folder is not one
        {"theirs", canChown ? fallback : theirs},
        {nullptr, fallback},          // unset
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.runtime ? c.runtime : "(unset)");
        ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime ? qPrintable(root.path(c.runtime)) : nullptr);
        EXPECT_EQ(SingleInstance::privateFolder(), c.expected);
    }
    struct stat st {};
    ASSERT_EQ(::stat(qPrintable(fallback), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode_t(0700));

    // Another user who made the fallback first gets no say: no folder at all,
    // and the agent runs unguarded.
    if (canChown) {
        ASSERT_EQ(::chown(qPrintable(fallback), nobody->pw_uid, nobody->pw_gid), 0);
        ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
        EXPECT_EQ(SingleInstance::privateFolder(), QString());
        SingleInstance instance;
        EXPECT_EQ(instance.claim(), SingleInstance::Claim::Unguarded);
        EXPECT_TRUE(QDir(fallback).isEmpty());
    }
}

} // namespace
