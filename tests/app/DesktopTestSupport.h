#pragma once

// What the desktop application's widget tests share: the one QApplication on
// the offscreen platform, a private settings world whose Screen Sharing
// stand-in can be told that the VNC server runs, and a helper that answers
// the modal panels the window opens, recording what each one said.

#include "services/SettingsTestRoot.h"

#include "AvahiNamespace.h"
#include "ConnectionManager.h"
#include "ControllerTestSupport.h"
#include "JingleClient.h"
#include "MainWindowController.h"
#include "OptionsManager.h"
#include "OptionsSerializer.h"
#include "ServiceFinder.h"
#include "Wait.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

namespace corvane::test {

inline QApplication* desktopTestApp()
{
    static int argc = 1;
    static char name[] = "corvane-desktop-test";
    static char* argv[] = {name, nullptr};
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance()))
        return existing;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication* const app = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return app;
}

// Runs the Qt loop until pred holds or the deadline passes.
inline bool waitForQt(const std::function<bool()>& pred,
                      std::chrono::milliseconds deadline = std::chrono::seconds(30))
{
    return waitUntil(
        [&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            return pred();
        },
        deadline);
}

class DesktopTestRoot : public SettingsTestRoot {
public:
    DesktopTestRoot()
    {
        // No session bus for this process or the programs it starts: under a
        // display, a client would otherwise autolaunch a dbus-daemon that
        // outlives the test.
        setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
        // The user's private runtime folder, where a running agent answers later starts.
        setenv("XDG_RUNTIME_DIR", qPrintable(privateFolder("run")), 1);
        // Before anything that makes timers (the panel answerer among them).
        desktopTestApp();
        // Discovery finds no Avahi there and answers "not found" at its lookup timer.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", AvahiNamespace::systemBusAddress().c_str(), 1);
        ServiceFinder::timings().lookupTimeout = std::chrono::milliseconds(300);
        // No web services beyond this machine (also for the programs the tests start).
        const std::string nowhere = "127.0.0.1:" + std::to_string(closedTcpPort());
        setenv("CORVANE_SERVER_REGISTRY_URL", ("https://" + nowhere + "/").c_str(), 1);
        setenv("CORVANE_WEB_API_URL", ("https://" + nowhere + "/").c_str(), 1);
        setenv("CORVANE_ANALYTICS_URL", ("https://" + nowhere).c_str(), 1);
        // The stand-in answers "status" with "enabled" while the marker file
        // exists (else with what setScreenSharingNotRunning gave), and
        // "managed" with "yes" unless the server is the user's own.
        writeFile("helpers/mac_screen_sharing_control.pl", R"PERL(#!/usr/bin/perl
use strict; use warnings;
my $root = $ENV{CORVANE_SYSTEM_ROOT};
my $input = '';
if (@ARGV && $ARGV[0] eq 'setpwd') { local $/; $input = <STDIN> // ''; chomp $input; }
open(my $log, '>>', "$root/screensharing-calls") or die;
print $log join(' ', @ARGV), ($input ne '' ? "|$input" : ''), "\n";
close $log;
print "enabled\n" if (@ARGV && $ARGV[0] eq 'status' && -e "$root/screensharing-running");
if (@ARGV && $ARGV[0] eq 'status' && !-e "$root/screensharing-running"
    && open(my $why, '<', "$root/screensharing-not-running")) { print <$why>; }
print -e "$root/screensharing-running" && !-e "$root/screensharing-users-own" ? "yes\n" : "no\n"
    if (@ARGV && $ARGV[0] eq 'managed');
if (@ARGV && $ARGV[0] eq 'getpwd' && open(my $pw, '<', "$root/vnc-password")) { print <$pw>; }
exit 0;
)PERL");
        QFile::setPermissions(path("helpers/mac_screen_sharing_control.pl"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    // A folder only this user may enter, as a runtime folder must be.
    QString privateFolder(const char* relative) const
    {
        QDir().mkpath(path(relative));
        QFile::setPermissions(path(relative), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return path(relative);
    }

    // The server the helper started runs, or none.
    void setScreenSharingRunning(bool running)
    {
        QFile::remove(path("root/screensharing-users-own"));
        if (running)
            writeFile("root/screensharing-running", "1");
        else
            QFile::remove(path("root/screensharing-running"));
    }
    // What "status" prints while no server runs; empty: nothing.
    void setScreenSharingNotRunning(const QByteArray& said)
    {
        if (said.isEmpty())
            QFile::remove(path("root/screensharing-not-running"));
        else
            writeFile("root/screensharing-not-running", said);
    }
    // A VNC server of the user's own runs, which the helper did not start.
    void setUsersOwnServerRunning()
    {
        writeFile("root/screensharing-running", "1");
        writeFile("root/screensharing-users-own", "1");
    }

    // Screen Sharing's preference that allows password (VNC) connections.
    void setPasswordAccessEnabled()
    {
        writeFile("root/Library/Preferences/com.apple.RemoteManagement.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                  "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                  "<plist version=\"1.0\"><dict><key>VNCLegacyConnectionsEnabled</key><true/></dict></plist>\n");
    }
};

// alice's account on a prosody of the test's, and the settings with which a
// run of the program signs in there by itself: STARTTLS on the c2s port, past
// the first run and its questions. ICE stays on loopback, for the program and
// a viewer alike. env() is what a run needs to reach the server.
struct AgentAccount {
    AgentAccount()
    {
        TestCA::instance();
        ProsodyOptions options;
        options.accounts = {{"alice", ControllerProsody::kPassword}};
        prosody = std::make_unique<ProsodyServer>(options);
        prosody->start();
        OptionsManager* om = OptionsManager::sharedOptionsManager();
        om->setUsername(QStringLiteral("alice@localhost"));
        om->setPassword(QString::fromLatin1(ControllerProsody::kPassword));
        om->setFirstRun(false);
        om->setDisplayed_jingle_0_6_19_notice(true);
        om->setHasAskedForAnalyticsPermissions(true);
        om->setGoogleConnectionMethod(2);
        om->saveOptions();
    }
    std::vector<std::string> env() const
    {
        return {"CORVANE_XMPP_HOST=127.0.0.1", "CORVANE_XMPP_PORT=" + std::to_string(prosody->c2sPort())};
    }

    ScopedEnv iceLocal{"CORVANE_ICE_LOCAL_ADDRESSES", "127.0.0.1"};
    ScopedEnv iceNoServers{"CORVANE_ICE_NO_SERVERS", "1"};
    std::unique_ptr<ProsodyServer> prosody;
};

// Leaves the engine signed out and idle before the process tears its
// libraries down (the engine thread lives until the process ends).
inline void signOutEngine(ConnectionManager* cm)
{
    cm->setDelegate(nullptr);
    cm->jingleClient()->setLoginTarget(0);
    if (engineThreadBarrier(*cm->jingleClient())) {
        EXPECT_TRUE(waitForQt([&] { return cm->getJingleLoginState() == 0; }));
    }
}

// Answers the modal panels in order: each answer names the button to press
// (or, for a file panel, the file to choose; an empty text cancels it).
class PanelAnswerer {
public:
    struct Seen {
        QString title;
        QString text;
        QString informativeText;
        QStringList buttons;
        QString defaultButton;
        bool filePanel = false;
        QString proposedFile;
        QString folder;
        int width = 0;  // as shown
    };

    PanelAnswerer()
    {
        _timer.setInterval(10);
        QObject::connect(&_timer, &QTimer::timeout, [this] { poll(); });
        _timer.start();
    }

    void answer(const QString& buttonOrFile) { _answers.push_back(buttonOrFile); }
    const QList<Seen>& seen() const { return _seen; }
    bool allAnswered() const { return _answers.empty(); }

private:
    void poll()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || modal == _last)
            return;
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            Seen s;
            s.title = box->windowTitle();
            s.text = box->text();
            s.informativeText = box->informativeText();
            for (QAbstractButton* b : box->buttons())
                s.buttons.append(b->text());
            if (box->defaultButton())
                s.defaultButton = box->defaultButton()->text();
            s.width = box->width();
            _seen.append(s);
            _last = modal;
            const QString wanted = _answers.empty() ? QString() : _answers.front();
            if (!_answers.empty())
                _answers.pop_front();
            for (QAbstractButton* b : box->buttons()) {
                if (b->text() == wanted) {
                    b->click();
                    return;
                }
            }
            box->reject();
        } else if (auto* panel = qobject_cast<QFileDialog*>(modal)) {
            // A file panel is answered again at each poll until it has gone:
            // right after it opens it may not take the answer yet.
            if (panel != _filePanel) {
                Seen s;
                s.filePanel = true;
                s.title = panel->windowTitle();
                s.folder = panel->directory().absolutePath();
                const QStringList chosen = panel->selectedFiles();
                s.proposedFile = chosen.isEmpty() ? QString() : QFileInfo(chosen.first()).fileName();
                _seen.append(s);
                _filePanel = panel;
                _fileAnswer = _answers.empty() ? QString() : _answers.front();
                if (!_answers.empty())
                    _answers.pop_front();
            }
            if (_fileAnswer.isEmpty()) {
                panel->reject();
            } else {
                // selectFile leaves the name field alone while it has the focus, and the
                // panel would then save under the name it proposed: take the focus away
                // first, and accept only once the panel holds the answer.
                if (QWidget* focused = panel->focusWidget())
                    focused->clearFocus();
                panel->selectFile(_fileAnswer);
                const QStringList chosen = panel->selectedFiles();
                if (chosen.size() == 1
                    && QFileInfo(chosen.first()).absoluteFilePath() == QFileInfo(_fileAnswer).absoluteFilePath())
                    static_cast<QDialog*>(panel)->accept();
            }
        }
    }

    QTimer _timer;
    std::deque<QString> _answers;
    QList<Seen> _seen;
    QPointer<QWidget> _last;
    QPointer<QFileDialog> _filePanel;
    QString _fileAnswer;
};

// A fresh window on the real controller in a private settings world, its
// main window shown (showSettings: the settings window too), with the window
// as the controller's delegate; the engine is left signed out after.
class WindowTest : public ::testing::Test {
protected:
    explicit WindowTest(bool showSettings = false) : _showSettings(showSettings) {}
    void SetUp() override
    {
        om = OptionsManager::sharedOptionsManager();
        // The settings singleton outlives a case: each case starts from the
        // settings of its own fresh root, as a new process would.
        om->optionsSerializer()->reload();
        om->setInitialOptionState();
        om->loadOptions();
        cm = ConnectionManager::sharedConnectionManager();
        mwc = std::make_unique<MainWindowController>();
        mwc->setUpWindow();
        if (_showSettings) {
            mwc->updateUIFromSavedSettings();
            mwc->settingsWindow()->show();
        }
        mwc->mainWindow()->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(mwc->mainWindow()));
        cm->setDelegate(mwc.get());
    }
    void TearDown() override
    {
        cm->cancelConnect();
        signOutEngine(cm);
        mwc.reset();
    }

    DesktopTestRoot root;
    PanelAnswerer panels;
    OptionsManager* om = nullptr;
    ConnectionManager* cm = nullptr;
    std::unique_ptr<MainWindowController> mwc;

private:
    bool _showSettings;
};

} // namespace corvane::test
