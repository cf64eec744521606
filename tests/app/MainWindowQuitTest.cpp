// Quitting from the window, on the real widgets: Ctrl+Q in each of the
// agent's windows is the application's quit, and the Quit link that shows
// where no tray exists (the offscreen platform has none) is the tray's Quit.

#include "DesktopTestSupport.h"

#include "MainWindowController.h"
#include "OptionsManager.h"

#include "ui_MainWindow.h"

#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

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
