// Quitting from the window, on the real widgets: Ctrl+Q in each of the
// agent's windows is the application's quit, and the Quit link that shows
// where no tray exists (the offscreen platform has none) is the tray's Quit.

#include "DesktopTestSupport.h"

#include "MainWindowController.h"
#include "OptionsManager.h"

#include "ui_MainWindow.h"

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <functional>

#include <gtest/gtest.h>

using namespace corvane::test;

namespace {

using MainWindowQuitTest = WindowTest;

TEST_F(MainWindowQuitTest, CtrlQInEveryWindowAndTheQuitLinkAskTheApplicationToEnd)
{
    Ui::MainWindow& window = mwc->mainUi();
    QPushButton* link = window.quitButton;
    ASSERT_TRUE(link->isVisibleTo(mwc->mainWindow())) << "no tray here: the window offers Quit";
    EXPECT_EQ(link->text(), QStringLiteral("Quit"));
    EXPECT_TRUE(link->isFlat());
    EXPECT_EQ(link->palette().color(QPalette::ButtonText), QColor(0, 0, 238)) << "it reads as a link";
    EXPECT_TRUE(link->toolTip().contains(QStringLiteral("Ctrl+Q"))) << link->toolTip().toStdString();

    om->setUsername(QStringLiteral("alice@localhost"));
    const struct {
        const char* what;
        QWidget* window;
        // The tray's Quit takes the account fields along; the application's quit does not.
        bool takesTheFields;
    } cases[] = {
        {"Ctrl+Q in the main window", mwc->mainWindow(), false},
        {"Ctrl+Q in Advanced Settings", mwc->settingsWindow(), false},
        {"Ctrl+Q in the analytics question", mwc->analyticsPermissionWindow(), false},
        {"Ctrl+Q in the connect help", mwc->connectHelpWindow(), false},
        {"the Quit link", nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        window.loginField->setText(QStringLiteral("bob@localhost"));
        QSignalSpy quit(mwc.get(), &MainWindowController::terminateRequested);
        if (c.window) {
            c.window->show();
            c.window->activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(c.window));
            QTest::keyClick(c.window, Qt::Key_Q, Qt::ControlModifier);
            if (c.window != mwc->mainWindow())
                c.window->hide();
        } else {
            QTest::mouseClick(link, Qt::LeftButton);
        }
        EXPECT_EQ(quit.count(), 1);
        EXPECT_EQ(om->username(), QLatin1String(c.takesTheFields ? "bob@localhost" : "alice@localhost"));
        om->setUsername(QStringLiteral("alice@localhost"));
    }
}

// Ctrl+Q in each of the agent's panels (modal alerts, the log's save panel,
// the upgrade notice) is the application's quit as well. No panel answerer
// here: the key goes to the panel while it waits for the user.
TEST(MainWindowPanelQuitTest, CtrlQInEveryPanelAsksTheApplicationToEnd)
{
    DesktopTestRoot root;
    OptionsManager* om = OptionsManager::sharedOptionsManager();
    om->setInitialOptionState();
    om->loadOptions();
    ConnectionManager* cm = ConnectionManager::sharedConnectionManager();
    {
        MainWindowController mwc;
        mwc.setUpWindow();
        mwc.mainWindow()->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(mwc.mainWindow()));
        const struct {
            const char* what;
            std::function<void()> open;
        } cases[] = {
            {"the account help", [&] { mwc.clickWhyGmailButton(); }},
            {"the clean settings question", [&] { mwc.clickCleanSettingsButton(); }},
            {"the log's save panel", [&] { mwc.clickSaveLogButton(); }},
            {"the upgrade notice", [&] { mwc.showJingle0619Notice(); }},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            QSignalSpy quit(&mwc, &MainWindowController::terminateRequested);
            // A modal panel runs its own loop until it is answered: the key is
            // pressed from that loop, once the panel is the active window.
            int quitsAtTheKey = -1;
            QTimer poll;
            poll.setInterval(10);
            QObject::connect(&poll, &QTimer::timeout, [&] {
                QWidget* panel = QApplication::activeModalWidget();
                if (!panel || !panel->isActiveWindow())
                    return;
                poll.stop();
                QTest::keyClick(panel, Qt::Key_Q, Qt::ControlModifier);
                quitsAtTheKey = int(quit.count());
                qobject_cast<QDialog*>(panel)->reject();
            });
            poll.start();
            c.open();
            ASSERT_TRUE(waitForQt([&] { return quitsAtTheKey >= 0; }));
            EXPECT_EQ(quitsAtTheKey, 1);
        }
    }
    signOutEngine(cm);
}

// The footer at the window's least width, with the link and the longer of its
// two notes: every part whole, nothing cut short.
TEST_F(MainWindowQuitTest, TheFooterHoldsTheLinkBesideTheSettingsNote)
{
    Ui::MainWindow& window = mwc->mainUi();
    QTest::keyClicks(window.loginField, QStringLiteral("bob"));
    ASSERT_TRUE(window.settingsWarningLabel->isVisible());
    mwc->mainWindow()->resize(1, mwc->mainWindow()->height());
    ASSERT_TRUE(waitForQt([&] { return mwc->mainWindow()->width() == mwc->mainWindow()->minimumWidth(); }));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    for (QWidget* part : std::initializer_list<QWidget*>{window.settingsButton, window.saveLogButton,
                                                          window.settingsWarningLabel, window.quitButton}) {
        SCOPED_TRACE(part->objectName().toStdString());
        EXPECT_TRUE(part->isVisible());
        EXPECT_GE(part->width(), part->sizeHint().width());
    }
}

} // namespace
