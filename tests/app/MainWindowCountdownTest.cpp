// The retry countdown as the user meets it: the window redraws at every tick
// of the countdown, and the Connection method menu, the one control left to
// the user between attempts, must stay as the user holds it through those
// redraws (its list open, the keyboard focus on it).

#include "DesktopTestSupport.h"

#include "ConnectionManager.h"
#include "MainWindowController.h"
#include "OptionsManager.h"
#include "ScopedEnv.h"
#include "VNCService.h"

#include "ui_MainWindow.h"
#include "ui_SettingsWindow.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QTest>

#include <gtest/gtest.h>

using namespace corvane::test;
using namespace std::chrono_literals;

namespace {

// What a discovery that found a VNC server at port on 127.0.0.1 reports.
ServiceList foundVncServer(int port)
{
    auto record = std::make_shared<VNCService>();
    record->setName(QStringLiteral("test"));
    record->setIp(QStringLiteral("127.0.0.1"));
    record->setPort(port);
    return {record};
}

// The controller's timings as the test sets them, put back at the end.
struct TimingsForThisTest {
    TimingsForThisTest()
    {
        // The test ends the attempt and ticks the countdown itself.
        ConnectionManager::timings().loginTimeout = std::chrono::hours(1);
        ConnectionManager::timings().reconnectTick = std::chrono::hours(1);
    }
    ~TimingsForThisTest() { ConnectionManager::timings() = saved; }
    const ConnectionManagerTimings saved = ConnectionManager::timings();
};

using MainWindowCountdownTest = WindowTest;

// The failure says to choose another Connection method. The user opens the
// menu's list during the countdown and takes a moment: the list is still open
// after two ticks, the pick is taken, the menu keeps the keyboard focus
// through the next tick, and the next attempt uses the method picked.
TEST_F(MainWindowCountdownTest, TheMethodListStaysOpenThroughTheTicksAndThePickIsUsed)
{
    AgentAccount account;
    ScopedEnv host("CORVANE_XMPP_HOST", "127.0.0.1");
    ScopedEnv port("CORVANE_XMPP_PORT", std::to_string(account.prosody->c2sPort()).c_str());
    TimingsForThisTest timings;
    // Direct TLS against the STARTTLS port: the failure's advice names the chat port.
    om->setGoogleConnectionMethod(0);
    mwc->updateUIFromSavedSettings();
    Ui::MainWindow& window = mwc->mainUi();
    QComboBox* method = mwc->settingsUi().googleConnectionDropdown;

    cm->connect();
    cm->discoveredServices(foundVncServer(freeTcpPort()));
    ASSERT_TRUE(waitForQt([&] { return !cm->getFailureCause().isEmpty(); })) << account.prosody->logText();
    cm->checkJingleLoginTimeout(cm->currentLoginAttempt());
    ASSERT_TRUE(waitForQt([&] { return cm->getJingleLoginState() == 0 && cm->timeLeftUntilReconnect() > 0; }));
    QTimer* countdown = cm->reconnectTimer();
    ASSERT_NE(countdown, nullptr);
    // One tick of the countdown's timer, and the window's redraw after it.
    const auto tick = [&] {
        const int left = cm->timeLeftUntilReconnect() - 1;
        cm->reconnectCountdown(countdown);
        ASSERT_TRUE(waitForQt([&] {
            return window.warningLabel->text().endsWith(QStringLiteral("Retrying in %1 seconds...").arg(left));
        })) << window.warningLabel->text().toStdString();
    };
    tick();

    QTest::mouseClick(window.settingsButton, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitForWindowActive(mwc->settingsWindow()));
    QTest::mouseClick(method, Qt::LeftButton);
    ASSERT_TRUE(waitForQt([&] { return method->view()->isVisible(); })) << "the list opens";

    tick();
    tick();
    EXPECT_TRUE(method->view()->isVisible()) << "the list is still open after two ticks";
    EXPECT_TRUE(method->isEnabled());

    // "Chat port (XMPP, 5222)", two down from "Secure web port (HTTPS, 443)".
    QTest::keyClick(method->view(), Qt::Key_Down);
    QTest::keyClick(method->view(), Qt::Key_Down);
    QTest::keyClick(method->view(), Qt::Key_Return);
    ASSERT_TRUE(waitForQt([&] { return !method->view()->isVisible(); }));
    EXPECT_EQ(om->googleConnectionMethod(), 2);
    ASSERT_TRUE(waitForQt([&] { return method->hasFocus(); }));
    tick();
    EXPECT_TRUE(method->hasFocus()) << "a tick leaves the keyboard focus on the menu";
    // Only the method: the rest waits for the countdown to end or be cancelled.
    EXPECT_FALSE(mwc->settingsUi().serviceCheckbox->isEnabled());
    EXPECT_FALSE(window.loginField->isEnabled());

    // The countdown's last tick starts the next attempt (with the test's
    // discovery), which signs in over the chat port.
    while (cm->timeLeftUntilReconnect() > 1)
        tick();
    cm->reconnectCountdown(countdown);
    ASSERT_TRUE(cm->vncServiceFound().isUpdating()) << "the last tick connects";
    cm->discoveredServices(foundVncServer(freeTcpPort()));
    ASSERT_TRUE(waitForQt([&] { return cm->getJingleLoginState() == 1; })) << root.logSinceStart().toStdString();
    EXPECT_TRUE(root.logSinceStart().contains(QStringLiteral("Logging in using JingleConnectionXMPP")));
    mwc->settingsWindow()->hide();
}

} // namespace
