// The window's picture of the connection, drawn from the real connection
// controller: each case moves the controller with its own operations (connect,
// the discovery report, the probe, cancels, countdowns, a real sign-in against
// prosody) and checks what the window shows.

#include "DesktopTestSupport.h"

#include "ConnectionManager.h"
#include "ForeignListener.h"
#include "LockManager.h"
#include "MainWindowController.h"
#include "MuteServer.h"
#include "OptionsManager.h"
#include "PlantedPath.h"
#include "ProsodyServer.h"
#include "ScopedEnv.h"
#include "SilentPort.h"
#include "TestCA.h"
#include "VNCService.h"

#include "ui_ConnectHelpWindow.h"
#include "ui_MainWindow.h"
#include "ui_SettingsWindow.h"

#include <QAction>
#include <QProgressBar>
#include <QSystemTrayIcon>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <unistd.h>

using namespace corvane::test;
using Mode = MainWindowController::Mode;

namespace {

struct Picture {
    QString status;
    QString button;
    QString warning;
    Mode mode;
    QString dot;
    QString tray;
};

const char* modeName(Mode mode)
{
    return mode == Mode::Idle ? "idle" : mode == Mode::Busy ? "busy" : "connected";
}

void expectPicture(MainWindowController& mwc, const Picture& want, const char* what)
{
    SCOPED_TRACE(what);
    Ui::MainWindow& ui = mwc.mainUi();
    EXPECT_EQ(ui.connectStatusLabel->text(), want.status);
    EXPECT_EQ(ui.connectButton->text(), want.button);
    // The tray menu's connect item always reads like the button.
    EXPECT_EQ(mwc.menuConnectItem()->text(), ui.connectButton->text());
    EXPECT_EQ(ui.warningLabel->text(), want.warning);
    EXPECT_EQ(ui.warningCustomView->isVisibleTo(mwc.mainWindow()), !want.warning.isEmpty());
    EXPECT_STREQ(modeName(mwc.lastMode()), modeName(want.mode));
    EXPECT_EQ(mwc.statusDotImageName(), want.dot);
    EXPECT_EQ(mwc.statusItemImageName(), want.tray);
    EXPECT_EQ(mwc.isSpinnerRunning(), want.mode == Mode::Busy);
    // Idle leaves the inputs to the user; busy and connected lock them.
    EXPECT_EQ(ui.loginField->isEnabled(), want.mode == Mode::Idle);
    EXPECT_EQ(mwc.settingsUi().serviceCheckbox->isEnabled(), want.mode == Mode::Idle);
    EXPECT_EQ(ui.whyGmailButton->isVisibleTo(mwc.mainWindow()), want.mode == Mode::Idle);
}

std::shared_ptr<Service> vncRecord(int port)
{
    auto record = std::make_shared<VNCService>();
    record->setName(QStringLiteral("test"));
    record->setIp(QStringLiteral("127.0.0.1"));
    record->setPort(port);
    return record;
}

// prosody on loopback with alice's account ("secret"), and the engine pointed
// at its STARTTLS port.
struct AliceServer {
    static ProsodyOptions options()
    {
        TestCA::instance();
        ProsodyOptions o;
        o.accounts = {{"alice", "secret"}};
        return o;
    }
    ProsodyServer prosody{options()};
    bool started = (prosody.start(), true);
    ScopedEnv host{"CORVANE_XMPP_HOST", "127.0.0.1"};
    ScopedEnv port{"CORVANE_XMPP_PORT", std::to_string(prosody.c2sPort()).c_str()};
};

// A server on 127.0.0.1 that takes each connection and closes it at once.
class ClosingServer {
public:
    ClosingServer()
        : _listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (_listener < 0 || ::bind(_listener, reinterpret_cast<sockaddr*>(&address), length) != 0
            || ::listen(_listener, 8) != 0 || ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0
            || ::pipe2(_stop, O_CLOEXEC) != 0)
            throw std::runtime_error("ClosingServer: cannot listen");
        _port = ntohs(address.sin_port);
        _thread = std::thread([this] {
            for (;;) {
                pollfd fds[2] = {{_listener, POLLIN, 0}, {_stop[0], POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0 || fds[1].revents)
                    return;
                const int connection = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection >= 0)
                    ::close(connection);
            }
        });
    }
    ~ClosingServer()
    {
        (void)!::write(_stop[1], "", 1);
        _thread.join();
        for (int fd : {_listener, _stop[0], _stop[1]})
            ::close(fd);
    }
    ClosingServer(const ClosingServer&) = delete;
    ClosingServer& operator=(const ClosingServer&) = delete;
    quint16 port() const { return _port; }

private:
    int _listener;
    int _stop[2] = {-1, -1};
    quint16 _port = 0;
    std::thread _thread;
};

using MainWindowRenderingTest = WindowTest;

TEST_F(MainWindowRenderingTest, MissingCredentialsAskForThemAndFocusTheEmptyField)
{
    om->setUsername(QString());
    om->setPassword(QString());
    mwc->updateUIFromSavedSettings();
    cm->connect();
    ASSERT_TRUE(cm->credentialsValidated().isKnown());
    QApplication::setActiveWindow(mwc->mainWindow());
    mwc->updateUI();
    expectPicture(*mwc, {"Not Connected", "Connect", "Please enter your Google credentials.", Mode::Idle, "DotYellow",
                         "status-red"},
                  "both empty");
    EXPECT_TRUE(mwc->mainUi().loginField->hasFocus());

    mwc->mainUi().loginField->setText(QStringLiteral("someone@localhost"));
    mwc->updateUI();
    EXPECT_TRUE(mwc->mainUi().passwordField->hasFocus());
    EXPECT_FALSE(cm->loggedInOnlyOnce().isKnown());
}

TEST_F(MainWindowRenderingTest, AnotherCopyHoldingTheAccountIsNamed)
{
    om->setUsername(QStringLiteral("alice@localhost"));
    om->setPassword(QStringLiteral("secret"));
    mwc->updateUIFromSavedSettings();
    // flock locks belong to the open file: a second open of the lock file in
    // this process competes like another copy of the agent.
    const QString lockFile = LockManager::lockPath(QStringLiteral("alice@localhost"));
    QDir().mkpath(QFileInfo(lockFile).path());
    const int fd = ::open(qPrintable(lockFile), O_CREAT | O_RDWR, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);

    cm->connect();
    ASSERT_TRUE(cm->loggedInOnlyOnce().isKnown());
    QApplication::setActiveWindow(mwc->mainWindow());
    mwc->updateUI();
    expectPicture(*mwc, {"Not Connected", "Connect", "This computer is already logged in as alice@localhost.",
                         Mode::Idle, "DotYellow", "status-red"},
                  "lock held elsewhere");
    EXPECT_TRUE(mwc->mainUi().loginField->hasFocus());
    ::close(fd);
}

// What another local user left at the account's lock path, which this user
// cannot remove from the sticky folder: a named pipe nobody reads (opening it
// to write would wait for ever), named with its owner, or a file of theirs
// that a program of theirs holds locked, named with that process and its
// user. The window connects once an administrator has removed it, even while
// that holder runs on.
TEST_F(MainWindowRenderingTest, WhatAnotherUserLeftAtTheLockPathIsNamed)
{
    if (!ForeignListener::available() || !ForeignListener::nobodyUid())
        GTEST_SKIP() << "acting as another user needs root, and the account nobody";
    const unsigned nobody = *ForeignListener::nobodyUid();
    om->setUsername(QStringLiteral("alice@localhost"));
    om->setPassword(QStringLiteral("secret"));
    mwc->updateUIFromSavedSettings();
    const QString lockFile = LockManager::lockPath(QStringLiteral("alice@localhost"));
    PlantedPath::shareLikeTmp(QFileInfo(lockFile).path().toStdString(), root.dir.path().toStdString());
    const struct {
        PlantedPath::Kind kind;
        unsigned uid;
        QString warning; // <pid>: the holder's
    } cases[] = {
        {PlantedPath::Kind::NamedPipe, ForeignListener::unusedUid(),
         QStringLiteral("The lock file %1 is a named pipe owned by user %2, not a regular file: another user may have "
                        "put it there. Remove it (or ask an administrator to) and connect again.")
             .arg(lockFile)
             .arg(ForeignListener::unusedUid())},
        {PlantedPath::Kind::HeldFile, nobody,
         QStringLiteral("The lock file ") + lockFile
             + QStringLiteral(" is held by process <pid> (perl) of the user nobody (uid %1). Ask them to quit it, "
                              "then connect again.")
                   .arg(nobody)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(PlantedPath::name(c.kind));
        const PlantedPath planted(c.kind, lockFile.toStdString(), c.uid, {});
        cm->connect();
        ASSERT_TRUE(cm->loggedInOnlyOnce().isKnown());
        mwc->updateUI();
        const QString warning = QString(c.warning).replace(QStringLiteral("<pid>"), QString::number(planted.pid()));
        expectPicture(*mwc, {"Not Connected", "Connect", warning, Mode::Idle, "DotYellow", "status-red"},
                      PlantedPath::name(c.kind));

        // Removed by an administrator: the next connect takes the lock and goes on.
        ASSERT_EQ(::unlink(qPrintable(lockFile)), 0);
        cm->connect();
        ASSERT_TRUE(cm->loggedInOnlyOnce().isKnown());
        EXPECT_TRUE(cm->loggedInOnlyOnce().value());
        mwc->updateUI();
        EXPECT_FALSE(mwc->mainUi().warningLabel->text().contains(QStringLiteral("lock file")));
        // Ready for the next case: the lock given up and its file gone.
        cm->cancelServiceDiscovery();
        LockManager::sharedLockManager()->releaseLock();
        ASSERT_EQ(::unlink(qPrintable(lockFile)), 0);
    }
}

TEST_F(MainWindowRenderingTest, AStoredPasswordThatCannotBeReadIsAskedForAgain)
{
    om->setUsername(QStringLiteral("alice@localhost"));
    om->setPassword(QStringLiteral("Secret-Pw-1"));
    om->saveOptions();
    // Read back under another pass phrase, as a start without the right one does.
    ScopedEnv phrase("CORVANE_PASSWORD_PASSPHRASE", "anotherphrase");
    om->optionsSerializer()->reload();
    om->setInitialOptionState();
    om->loadOptions();
    EXPECT_TRUE(om->storedPasswordUnreadable());
    EXPECT_EQ(om->password(), QString());
    const QString log = root.logSinceStart();
    EXPECT_TRUE(log.contains(QStringLiteral("The stored password could not be read"))) << log.toStdString();
    for (const char* secret : {"Secret-Pw-1", "anotherphrase", "corvanesalt"})
        EXPECT_FALSE(log.contains(QLatin1String(secret))) << secret;

    mwc->updateUIFromSavedSettings();
    QApplication::setActiveWindow(mwc->mainWindow());
    mwc->updateUI();
    expectPicture(*mwc, {"Not Connected", "Connect", MainWindowController::storedPasswordUnreadableWarning(), Mode::Idle,
                         "DotYellow", "status-red"},
                  "unreadable");
    EXPECT_TRUE(mwc->mainUi().passwordField->hasFocus());

    // Typed again, there is nothing more to say.
    QTest::keyClicks(mwc->mainUi().passwordField, QStringLiteral("Secret-Pw-1"));
    mwc->updateUI();
    expectPicture(*mwc, {"Not Connected", "Connect", "", Mode::Idle, "DotYellow", "status-blank"}, "typed again");
    // And once it reaches the settings, the note goes for good.
    om->setPassword(mwc->mainUi().passwordField->text());
    EXPECT_FALSE(om->storedPasswordUnreadable());
}

TEST_F(MainWindowRenderingTest, DiscoveryProbeAndCountdownRows)
{
    om->setUsername(QStringLiteral("alice@localhost"));
    om->setPassword(QStringLiteral("secret"));
    mwc->updateUIFromSavedSettings();

    cm->connect();
    ASSERT_TRUE(cm->vncServiceFound().isUpdating());
    mwc->updateUI();
    expectPicture(*mwc, {"Connecting...", "Cancel", "", Mode::Busy, "DotYellow", "status-blank"}, "searching");

    // No VNC server and Screen Sharing off: the window asks, the user declines,
    // and a 10 s countdown follows the warning.
    panels.answer(QStringLiteral("I'll do it myself"));
    cm->discoveredServices({});
    ASSERT_EQ(panels.seen().size(), 1);
    EXPECT_EQ(panels.seen()[0].title, QStringLiteral("Screen Sharing Not Running"));
    EXPECT_EQ(panels.seen()[0].buttons,
              QStringList({QStringLiteral("Manage Screen Sharing for me"), QStringLiteral("I'll do it myself")}));
    ASSERT_GT(cm->timeLeftUntilReconnect(), 0);
    const QString countdown = QStringLiteral("Retrying in %1 seconds...").arg(cm->timeLeftUntilReconnect());
    mwc->updateUI();
    expectPicture(*mwc, {"Connecting...", "Cancel",
                         QStringLiteral("VNC Server not found. Please enable Screen Sharing.\n\n") + countdown,
                         Mode::Busy, "DotYellow", "status-red"},
                  "not found, then a countdown");

    cm->cancelConnect();
    mwc->updateUI();
    expectPicture(*mwc, {"Not Connected", "Connect", "VNC Server not found. Please enable Screen Sharing.",
                         Mode::Busy, "DotYellow", "status-red"},
                  "not found");

    cm->cancelServiceDiscovery();
    mwc->updateUI();
    expectPicture(*mwc, {"Not Connected", "Connect", "", Mode::Idle, "DotYellow", "status-blank"}, "search cancelled");

    // A countdown alone, as after the window started Screen Sharing.
    cm->attemptReconnectAfterAutoStart();
    const QString autoStart = QStringLiteral("Starting Screen Sharing...\n\nRetrying in %1 seconds...")
                                  .arg(cm->timeLeftUntilReconnect());
    mwc->updateUI();
    expectPicture(*mwc, {"Connecting...", "Cancel", autoStart, Mode::Busy, "DotYellow", "status-red"},
                  "starting Screen Sharing");
    cm->cancelConnect();

    // With SSH on and only a VNC server found.
    om->setIsSSHEnabled(true);
    cm->connect();
    ASSERT_TRUE(cm->sshServiceFound().isUpdating());
    root.setScreenSharingRunning(true);  // the window answers with a 3 s countdown, no panel
    cm->discoveredServices({vncRecord(1)});
    root.setScreenSharingRunning(false);
    cm->cancelConnect();
    mwc->updateUI();
    expectPicture(*mwc, {"Not Connected", "Connect", "SSH Server not found. Please enable Remote Login.", Mode::Idle,
                         "DotYellow", "status-red"},
                  "no SSH server");
    om->setIsSSHEnabled(false);

    // The probe runs against a port nobody listens on.
    cm->connect();
    const uint16_t closedPort = closedTcpPort();
    cm->discoveredServices({vncRecord(closedPort)});
    ASSERT_TRUE(cm->vncServiceProbed().isUpdating());
    mwc->updateUI();
    expectPicture(*mwc, {"Connecting...", "Cancel", "", Mode::Busy, "DotYellow", "status-blank"}, "probing");
    cm->cancelVNCServiceProbe();
    mwc->updateUI();
    expectPicture(*mwc, {"Not Connected", "Connect", "", Mode::Idle, "DotYellow", "status-blank"}, "probe cancelled");
    EXPECT_TRUE(panels.allAnswered());
}

// Another user's program on the port: the window names it in place of
// asking for Screen Sharing (the panel says why nothing can be managed, and
// asks nothing), and asks again once the port is free.
TEST_F(MainWindowRenderingTest, AnotherUsersProgramOnThePortIsNamed)
{
    om->setUsername(QStringLiteral("alice@localhost"));
    om->setPassword(QStringLiteral("secret"));
    mwc->updateUIFromSavedSettings();
    const QString held = QStringLiteral("127.0.0.1 port 5900 is held by another user's program (user bob, uid 1001), "
                                        "so your own VNC server cannot listen there");
    struct Row {
        const char* what;
        QByteArray status;
        QString warning;
        QString message;
        QStringList buttons;  // the first is pressed
    };
    const Row rows[] = {
        {"held by another user", "disabled: " + held.toUtf8() + "\n", QStringLiteral("VNC Server not found: ") + held + '.',
         QStringLiteral("Corvane Connect cannot manage Screen Sharing now: ") + held
             + QStringLiteral(".  Once that program has ended, Corvane Connect will ask again whether to manage Screen "
                              "Sharing for you."),
         {QStringLiteral("Okay")}},
        {"free again", "disabled\n", QStringLiteral("VNC Server not found. Please enable Screen Sharing."),
         QStringLiteral("Do you want to allow Corvane Connect to automatically manage Screen Sharing?  This will "
                        "simplify your setup process.  You can change this setting at any time by going to Advanced "
                        "Settings."),
         {QStringLiteral("I'll do it myself"), QStringLiteral("Manage Screen Sharing for me")}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        root.setScreenSharingNotRunning(row.status);
        cm->connect();
        panels.answer(row.buttons.first());
        cm->discoveredServices({});
        ASSERT_TRUE(panels.allAnswered());
        const PanelAnswerer::Seen& panel = panels.seen().last();
        EXPECT_EQ(panel.title, QStringLiteral("Screen Sharing Not Running"));
        EXPECT_EQ(panel.informativeText.toStdString(), row.message.toStdString());
        QStringList offered = panel.buttons;
        QStringList wanted = row.buttons;
        offered.sort();
        wanted.sort();
        EXPECT_EQ(offered, wanted);
        EXPECT_GT(cm->timeLeftUntilReconnect(), 0) << "the attempt goes on";
        EXPECT_FALSE(om->alwaysAllowAutoVNCStart());
        cm->cancelConnect();
        mwc->updateUI();
        expectPicture(*mwc, {"Not Connected", "Connect", row.warning, Mode::Busy, "DotYellow", "status-red"}, row.what);
        cm->cancelServiceDiscovery();
    }
    EXPECT_EQ(panels.seen().size(), 2);
}

TEST_F(MainWindowRenderingTest, EngineStatesAfterARealSignIn)
{
    AliceServer server;
    ProsodyServer& prosody = server.prosody;
    om->setGoogleConnectionMethod(2);
    om->setUsername(QStringLiteral("alice@localhost"));
    om->setPassword(QStringLiteral("secret"));
    om->setFirstRun(true);
    mwc->updateUIFromSavedSettings();

    cm->connect();
    cm->discoveredServices({vncRecord(closedTcpPort())});
    ASSERT_TRUE(waitForQt([&] { return cm->getJingleLoginState() == 1; })) << prosody.logText();
    mwc->updateUI();
    expectPicture(*mwc, {"Connected", "Disconnect", "", Mode::Connected, "DotGreen", "status-normal"}, "signed in");
    EXPECT_FALSE(mwc->mainUi().passwordField->isEnabled());
    EXPECT_FALSE(mwc->settingsUi().vncPasswordField->isEnabled());
    // The first connection of the first run explains what to do next, once.
    EXPECT_TRUE(mwc->connectHelpWindow()->isVisible());
    EXPECT_EQ(mwc->connectHelpUi().connectHelpWindowUsernameLabel->text(), QStringLiteral("alice@localhost"));
    EXPECT_EQ(mwc->connectHelpUi().connectHelpWindowComputerNameLabel->text(), om->friendlyHostname());
    mwc->clickConnectHelpDialogOk();
    mwc->updateUI();
    EXPECT_FALSE(mwc->connectHelpWindow()->isVisible());

    // A viewer refused because another user holds the VNC port: said while
    // signed in, until a relay reaches a server of this user or root.
    cm->serverProxyDidRefuseServer(nullptr, 5999, 64000u);
    mwc->updateUI();
    expectPicture(*mwc,
                  {"Connected", "Disconnect",
                   "A program of another user is listening at the VNC port 5999; the viewer was not connected to it.",
                   Mode::Connected, "DotGreen", "status-normal"},
                  "another user's server refused");
    cm->serverProxyDidReachServer(nullptr);
    mwc->updateUI();
    expectPicture(*mwc, {"Connected", "Disconnect", "", Mode::Connected, "DotGreen", "status-normal"},
                  "a server of this user reached");

    // A sign-in asked for and not yet begun keeps the account from another
    // copy of the agent; an idle window gives it up.
    const auto accountLockFree = [] {
        const int fd = ::open(qPrintable(LockManager::lockPath(QStringLiteral("alice@localhost"))), O_RDWR);
        const bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0)
            ::close(fd);
        return free;
    };
    ASSERT_FALSE(accountLockFree());
    for (const int target : {2, 0}) {
        mwc->setEngineStateReaderForTesting([target] { return MainWindowController::EngineState{0, 0, target}; });
        mwc->updateUI();
        EXPECT_EQ(accountLockFree(), target == 0) << "target " << target;
    }

    // Every engine state and error with the steps done; the states the engine
    // never enters, or passes too quickly, come through the reader.
    struct Row {
        int state, error, target;
        Picture want;
    };
    const QString badPassword = QStringLiteral("Your email and/or password is incorrect.");
    const Row rows[] = {
        {0, 0, 0, {"Not Connected", "Connect", "", Mode::Idle, "DotYellow", "status-blank"}},
        // Asked for and not begun on the engine thread yet: no idle moment.
        {0, 0, 2, {"Connecting...", "Cancel", "", Mode::Busy, "DotYellow", "status-blank"}},
        {0, 13, 0, {"Not Connected", "Connect", badPassword, Mode::Idle, "DotYellow", "status-red"}},
        // The engine gave up with the target still set: idle again.
        {0, 13, 2, {"Not Connected", "Connect", badPassword, Mode::Idle, "DotYellow", "status-red"}},
        {1, 0, 2, {"Connected", "Disconnect", "", Mode::Connected, "DotGreen", "status-normal"}},
        {2, 0, 2, {"Connecting...", "Cancel", "", Mode::Busy, "DotYellow", "status-blank"}},
        {3, 0, 0, {"Disconnecting...", "Cancel", "", Mode::Busy, "DotYellow", "status-blank"}},
        {4, 15, 2,
         {"Connecting...", "Cancel", "The server stopped responding, possibly due to a bad Internet connection.",
          Mode::Busy, "DotYellow", "status-red"}},
        {7, 0, 2, {"Not Connected", "Connect", "", Mode::Busy, "DotYellow", "status-blank"}},
        {-1, 5, 2,
         {"Not Connected", "Connect", "Could not connect. Please check internet connection and network settings",
          Mode::Busy, "DotYellow", "status-red"}},
    };
    for (const Row& row : rows) {
        mwc->setEngineStateReaderForTesting(
            [&row] { return MainWindowController::EngineState{row.state, row.error, row.target}; });
        mwc->updateUI();
        expectPicture(*mwc, row.want,
                      qPrintable(QStringLiteral("state %1 error %2 target %3").arg(row.state).arg(row.error).arg(row.target)));
    }
    mwc->setEngineStateReaderForTesting({});
    EXPECT_FALSE(mwc->connectHelpWindow()->isVisible());  // shown once per run

    // The button signs out; the redraws come from the controller's reports.
    mwc->mainUi().connectButton->setEnabled(true);
    QTest::mouseClick(mwc->mainUi().connectButton, Qt::LeftButton);
    ASSERT_TRUE(waitForQt([&] { return mwc->mainUi().connectStatusLabel->text() == QLatin1String("Not Connected"); }));
    EXPECT_EQ(cm->getJingleLoginState(), 0);
    // A sign-out of one's own is no failure.
    EXPECT_EQ(mwc->mainUi().warningLabel->text(), QString());
    EXPECT_FALSE(root.logSinceStart().contains(QStringLiteral("Connection to the server failed")));
}

TEST_F(MainWindowRenderingTest, AFailedSignInNamesItsCauseInTheWarningAndOnTheConsole)
{
    // Direct TLS (method 0) against the port that expects STARTTLS.
    AliceServer server;
    ProsodyServer& prosody = server.prosody;
    // The test ends the attempt itself, as the login time-out would.
    const auto loginTimeout = ConnectionManager::timings().loginTimeout;
    ConnectionManager::timings().loginTimeout = std::chrono::hours(1);
    om->setGoogleConnectionMethod(0);
    om->setUsername(QStringLiteral("alice@localhost"));
    om->setPassword(QStringLiteral("secret"));
    mwc->updateUIFromSavedSettings();

    cm->connect();
    cm->discoveredServices({vncRecord(closedTcpPort())});
    ASSERT_TRUE(waitForQt([&] { return !cm->getFailureCause().isEmpty(); })) << prosody.logText();
    const QString cause = cm->getFailureCause();
    EXPECT_EQ(cause, QStringLiteral("The server \"127.0.0.1\" did not answer with TLS on port %1, so it takes no "
                                    "direct TLS there; an ordinary XMPP server expects STARTTLS. Choose the "
                                    "Connection method \"Chat port (XMPP, 5222)\" in Advanced Settings.")
                         .arg(prosody.c2sPort()));
    // Nothing reports the loss as a state: the controller still waits for the sign-in.
    EXPECT_EQ(cm->getJingleLoginState(), 2);
    const QString line = QStringLiteral("Connection to the server failed: ") + cause;
    ASSERT_TRUE(waitForQt([&] { return root.logSinceStart().contains(line); }));

    cm->checkJingleLoginTimeout(cm->currentLoginAttempt());
    ASSERT_TRUE(waitForQt([&] { return cm->getJingleLoginState() == 0; }));
    ASSERT_GT(cm->timeLeftUntilReconnect(), 0);
    mwc->updateUI();
    mwc->updateUI();
    expectPicture(*mwc,
                  {"Connecting...", "Cancel",
                   QStringLiteral("%1\n\nRetrying in %2 seconds...").arg(cause).arg(cm->timeLeftUntilReconnect()),
                   Mode::Busy, "DotYellow", "status-red"},
                  "counting down after the failure");
    // Told once on the console, however often the window redraws.
    EXPECT_EQ(root.logSinceStart().count(line), 1);

    // Cancelled, the window still says why the last attempt failed.
    cm->cancelConnect();
    EXPECT_EQ(cm->getWarning(), cause);

    // An error with a warning of its own: that warning, then the server's reason.
    om->setGoogleConnectionMethod(2);
    om->setPassword(QStringLiteral("wrong"));
    cm->connect();
    cm->discoveredServices({vncRecord(closedTcpPort())});
    ASSERT_TRUE(waitForQt([&] { return cm->getJingleLoginState() == 0 && cm->getJingleError() == 13; }))
        << prosody.logText();
    EXPECT_EQ(cm->getWarning(),
              QStringLiteral("Your email and/or password is incorrect.\n(authentication failed: not-authorized)"));
    EXPECT_TRUE(root.logSinceStart().contains(
        QStringLiteral("Connection to the server failed: authentication failed: not-authorized")));
    ConnectionManager::timings().loginTimeout = loginTimeout;
}

// The not-TLS advice says to choose another Connection method in Advanced Settings.
// During the countdown after the failed attempt the user can: the link reads as a link
// and opens the settings, the menu takes the choice, and the next attempt uses it.
TEST_F(MainWindowRenderingTest, TheAdviceOfAFailureCanBeFollowedDuringTheCountdown)
{
    AliceServer server;
    const ConnectionManagerTimings timings = ConnectionManager::timings();
    // The test ends the attempt and starts the next one itself.
    ConnectionManager::timings().loginTimeout = std::chrono::hours(1);
    ConnectionManager::timings().reconnectTick = std::chrono::hours(1);
    om->setGoogleConnectionMethod(0);
    om->setUsername(QStringLiteral("alice@localhost"));
    om->setPassword(QStringLiteral("secret"));
    mwc->updateUIFromSavedSettings();
    Ui::SettingsWindow& settings = mwc->settingsUi();

    cm->connect();
    cm->discoveredServices({vncRecord(freeTcpPort())});
    const QString advice = QStringLiteral("Choose the Connection method \"Chat port (XMPP, 5222)\" in Advanced Settings.");
    ASSERT_TRUE(waitForQt([&] { return mwc->mainUi().warningLabel->text().contains(advice); }))
        << mwc->mainUi().warningLabel->text().toStdString();
    // While the attempt runs, the method stays as it is.
    EXPECT_FALSE(settings.googleConnectionDropdown->isEnabled());

    cm->checkJingleLoginTimeout(cm->currentLoginAttempt());
    ASSERT_TRUE(waitForQt([&] { return cm->getJingleLoginState() == 0 && cm->timeLeftUntilReconnect() > 0; }));
    mwc->updateUI();
    EXPECT_TRUE(mwc->mainUi().warningLabel->text().contains(advice));
    EXPECT_EQ(mwc->mainUi().settingsButton->palette().color(QPalette::ButtonText), QColor(0, 0, 238));
    QTest::mouseClick(mwc->mainUi().settingsButton, Qt::LeftButton);
    ASSERT_TRUE(mwc->settingsWindow()->isVisible());
    ASSERT_TRUE(settings.googleConnectionDropdown->isEnabled());
    // Down twice from "Direct TLS" (0) is the chat port (2), as the keyboard chooses it.
    settings.googleConnectionDropdown->setFocus();
    QTest::keyClick(settings.googleConnectionDropdown, Qt::Key_Down);
    QTest::keyClick(settings.googleConnectionDropdown, Qt::Key_Down);
    EXPECT_EQ(om->googleConnectionMethod(), 2);
    // Only the method: the rest waits for the countdown to end or be cancelled.
    EXPECT_FALSE(settings.serviceCheckbox->isEnabled());
    EXPECT_FALSE(mwc->mainUi().loginField->isEnabled());

    // The next attempt, as the countdown's end starts it (with the test's discovery),
    // signs in over the chat port.
    cm->connect();
    cm->discoveredServices({vncRecord(freeTcpPort())});
    ASSERT_TRUE(waitForQt([&] { return cm->getJingleLoginState() == 1; })) << root.logSinceStart().toStdString();
    EXPECT_TRUE(root.logSinceStart().contains(QStringLiteral("Logging in using JingleConnectionXMPP")));
    mwc->settingsWindow()->hide();
    ConnectionManager::timings() = timings;
}

// Each way a sign-in cannot reach or trust its server, as a user meets it: the window
// and the console name the cause in its own words, with the next step, while the attempt
// still counts as signing in (the login time-out, an hour here, has not ended it).
TEST_F(MainWindowRenderingTest, AConnectionFailureIsShownAtOnceInItsOwnWords)
{
    const auto loginTimeout = ConnectionManager::timings().loginTimeout;
    ConnectionManager::timings().loginTimeout = std::chrono::hours(1);
    const TestCA& ca = TestCA::instance();
    auto withCertificate = [](const std::string& certificate, const std::string& key) {
        ProsodyOptions o = AliceServer::options();
        o.certificate = certificate;
        o.key = key;
        return o;
    };
    ProsodyServer ordinary(AliceServer::options());
    ProsodyServer untrusted(withCertificate(ca.untrustedCert, ca.untrustedKey));
    ProsodyServer otherName(withCertificate(ca.wrongHostCert, ca.wrongHostKey));
    for (ProsodyServer* server : {&ordinary, &untrusted, &otherName})
        server->start();
    SilentPort silent;
    ClosingServer closing;
    const quint16 closed = closedTcpPort();

    struct Case {
        const char* what;
        const char* user;
        // 0: the server is found from the account's domain.
        quint16 port;
        int method;
        QString want;
    };
    const QString chatPort = QStringLiteral(" Choose the Connection method \"Chat port (XMPP, 5222)\" in Advanced Settings.");
    const Case cases[] = {
        {"closed port", "alice@localhost", closed, 2,
         QStringLiteral("The server \"127.0.0.1\" refused the connection on port %1: nothing takes connections there. "
                        "Check that the XMPP server is running, and that the part of the account name after \"@\" "
                        "and the Connection method in Advanced Settings (which sets the port) are right.")
             .arg(closed)},
        {"no answer", "alice@localhost", silent.port(), 2,
         QStringLiteral("The server \"127.0.0.1\" did not answer on port %1 in time. Check the network connection "
                        "(a firewall may drop the connection), and that the XMPP server is running.")
             .arg(silent.port())},
        {"server that closes the connection", "alice@localhost", closing.port(), 2,
         QStringLiteral("The server \"127.0.0.1\" closed the connection on port %1. Check that the Connection "
                        "method in Advanced Settings is one the server takes; if it is, the server may be busy: the "
                        "next attempt may get through.")
             .arg(closing.port())},
        {"name that does not exist", "alice@nosuch.invalid", 0, 2,
         QStringLiteral("The server name \"nosuch.invalid\" could not be found. Check the part of the account name "
                        "after \"@\".")},
        {"direct TLS to the STARTTLS port", "alice@localhost", ordinary.c2sPort(), 0,
         QStringLiteral("The server \"127.0.0.1\" did not answer with TLS on port %1, so it takes no direct TLS "
                        "there; an ordinary XMPP server expects STARTTLS.")
                 .arg(ordinary.c2sPort())
             + chatPort},
        {"certificate of an unknown authority", "alice@localhost", untrusted.directTlsPort(), 0,
         QStringLiteral("The certificate of the server \"127.0.0.1\" is not signed by an authority this computer "
                        "trusts. Add the authority's certificate to the system's trust store, or, for a test server, "
                        "point SSL_CERT_FILE at it.")},
        {"certificate for another name", "alice@localhost", otherName.directTlsPort(), 0,
         QStringLiteral("The certificate of the server \"127.0.0.1\" is issued to another name than \"localhost\", "
                        "the domain of the account. The server needs a certificate for \"localhost\"; check the "
                        "part of the account name after \"@\".")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string port = std::to_string(c.port);
        ScopedEnv host("CORVANE_XMPP_HOST", c.port ? "127.0.0.1" : nullptr);
        ScopedEnv portEnv("CORVANE_XMPP_PORT", c.port ? port.c_str() : nullptr);
        om->setUsername(QString::fromLatin1(c.user));
        om->setPassword(QStringLiteral("secret"));
        om->setGoogleConnectionMethod(c.method);
        mwc->updateUIFromSavedSettings();

        cm->connect();
        cm->discoveredServices({vncRecord(closedTcpPort())});
        ASSERT_TRUE(waitForQt([&] { return mwc->mainUi().warningLabel->text() == c.want; }))
            << mwc->mainUi().warningLabel->text().toStdString() << "\n"
            << root.logSinceStart().toStdString();
        EXPECT_EQ(cm->getJingleLoginState(), 2);
        expectPicture(*mwc, {"Connecting...", "Cancel", c.want, Mode::Busy, "DotYellow", "status-red"}, c.what);
        EXPECT_EQ(root.logSinceStart().count(QStringLiteral("Connection to the server failed: ") + c.want), 1);

        cm->cancelConnect();
        ASSERT_TRUE(waitForQt([&] { return cm->getJingleLoginState() == 0; }));
        ASSERT_TRUE(engineThreadBarrier(*cm->jingleClient()));
    }
    ConnectionManager::timings().loginTimeout = loginTimeout;
}

// A server that takes the connection and never says a word, as a hung one
// does: the attempt waits for its first answer (the stream's header, or the
// TLS handshake with direct TLS) until the login time-out ends it, and only
// then, before the countdown, the window and the console name it.
TEST_F(MainWindowRenderingTest, AServerThatNeverAnswersIsNamedByTheLoginTimeout)
{
    const ConnectionManagerTimings timings = ConnectionManager::timings();
    // The test ends the attempt itself.
    ConnectionManager::timings().loginTimeout = std::chrono::hours(1);
    ConnectionManager::timings().reconnectTick = std::chrono::hours(1);
    MuteServer mute;
    const std::string port = std::to_string(mute.port());
    ScopedEnv host("CORVANE_XMPP_HOST", "127.0.0.1");
    ScopedEnv portEnv("CORVANE_XMPP_PORT", port.c_str());
    const QString cause = QStringLiteral(
                              "The server \"127.0.0.1\" took the connection on port %1 but did not answer the sign-in "
                              "before the login time-out. Check that the XMPP server is working and that the "
                              "Connection method in Advanced Settings (which sets the port) is right; if they are, the "
                              "server may be busy: the next attempt may get through.")
                              .arg(mute.port());
    for (const int method : {0, 2}) {
        SCOPED_TRACE(method == 0 ? "direct TLS" : "STARTTLS");
        om->setUsername(QStringLiteral("alice@localhost"));
        om->setPassword(QStringLiteral("secret"));
        om->setGoogleConnectionMethod(method);
        mwc->updateUIFromSavedSettings();
        const qsizetype mark = root.logSinceStart().size();

        cm->connect();
        cm->discoveredServices({vncRecord(closedTcpPort())});
        // The engine has the connection (it logs so once it waits for the answer).
        const QString connected = QStringLiteral("Connected to 127.0.0.1 at 127.0.0.1:%1").arg(mute.port());
        ASSERT_TRUE(waitForQt([&] { return root.logSinceStart().mid(mark).contains(connected); }))
            << root.logSinceStart().mid(mark).toStdString();
        mwc->updateUI();
        expectPicture(*mwc, {"Connecting...", "Cancel", "", Mode::Busy, "DotYellow", "status-blank"}, "waiting");

        cm->checkJingleLoginTimeout(cm->currentLoginAttempt());
        ASSERT_GT(cm->timeLeftUntilReconnect(), 0);
        mwc->updateUI();
        const QString shown = cause + QStringLiteral("\n\nRetrying in %1 seconds...").arg(cm->timeLeftUntilReconnect());
        expectPicture(*mwc, {"Connecting...", "Cancel", shown, Mode::Busy, "DotYellow", "status-red"}, "timed out");
        EXPECT_EQ(root.logSinceStart().mid(mark).count(QStringLiteral("Connection to the server failed: ") + cause), 1);

        cm->cancelAttempt();
        ASSERT_TRUE(waitForQt([&] { return cm->getJingleLoginState() == 0; }));
        ASSERT_TRUE(engineThreadBarrier(*cm->jingleClient()));
    }
    ConnectionManager::timings() = timings;
}

} // namespace
