// The user's side of the window, clicked and typed on the real widgets: the
// three-state checkboxes, login completion, password mirroring, the tray's
// Quit, cleaning the settings, the log export, the help panels and the
// connect button's Screen Sharing branch.

#include "DesktopTestSupport.h"

#include "AppMetadataManager.h"
#include "CommandExecutor.h"
#include "ConnectionManager.h"
#include "Logger.h"
#include "MainWindowController.h"
#include "OptionsManager.h"
#include "ScopedEnv.h"

#include "ui_MainWindow.h"
#include "ui_SettingsWindow.h"

#include "talk/base/logging.h"

#include <QAction>
#include <QDesktopServices>
#include <QFontMetrics>
#include <QMenu>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

using namespace corvane::test;

namespace {

class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls.append(url); }
};

// A click on the box's indicator, where a person clicks.
void clickBox(QCheckBox* box)
{
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
}

// The root work an action started has ended: the window never waits for it.
bool rootWorkEnded()
{
    return waitForQt([] { return !CommandExecutor::sharedCommandExecutor()->isBusy(); });
}

// The Screen Sharing helper's runs as root: all but "status" and "managed",
// which run as the user.
QStringList rootRuns(const DesktopTestRoot& root)
{
    QStringList runs;
    for (const QString& call : root.screenSharingCalls()) {
        if (!call.startsWith(QLatin1String("status")) && !call.startsWith(QLatin1String("managed")))
            runs.append(call);
    }
    return runs;
}

class MainWindowActionsTest : public WindowTest {
protected:
    MainWindowActionsTest() : WindowTest(true) {}
    Ui::MainWindow& main() { return mwc->mainUi(); }
    Ui::SettingsWindow& settings() { return mwc->settingsUi(); }
};

TEST_F(MainWindowActionsTest, CombinedScreenSharingBoxTurnsBothOptionsOnAndOff)
{
    QCheckBox* both = settings().autoManageScreenSharingCheckbox;
    main().passwordField->setText(QStringLiteral("account-pw"));
    om->setPrevSetVNCPwd(QStringLiteral("old-vnc"));
    ASSERT_EQ(both->checkState(), Qt::Unchecked);

    clickBox(both);  // off -> mixed: a request for on
    EXPECT_TRUE(om->autoManageVNCPassword());
    EXPECT_TRUE(om->alwaysAllowAutoVNCStart());
    EXPECT_EQ(both->checkState(), Qt::Checked);
    EXPECT_EQ(settings().vncPasswordField->text(), QStringLiteral("account-pw"));
    EXPECT_FALSE(settings().vncPasswordField->isEnabled());

    clickBox(both);  // on -> off
    EXPECT_FALSE(om->autoManageVNCPassword());
    EXPECT_FALSE(om->alwaysAllowAutoVNCStart());
    EXPECT_EQ(both->checkState(), Qt::Unchecked);
    EXPECT_EQ(settings().vncPasswordField->text(), QStringLiteral("old-vnc"));
    EXPECT_TRUE(settings().vncPasswordField->isEnabled());
    EXPECT_EQ(main().settingsWarningLabel->text(), QStringLiteral("Settings will be saved on connect"));
    EXPECT_TRUE(main().settingsWarningLabel->isVisibleTo(mwc->mainWindow()));
    EXPECT_FALSE(main().versionLabel->isVisibleTo(mwc->mainWindow()));

    // The VNC password option alone: on copies the account password, off
    // brings the old one back and says so.
    clickBox(settings().autoManageVNCPasswordCheckbox);
    EXPECT_TRUE(om->autoManageVNCPassword());
    EXPECT_EQ(both->checkState(), Qt::PartiallyChecked);
    EXPECT_EQ(settings().vncPasswordField->text(), QStringLiteral("account-pw"));
    clickBox(settings().autoManageVNCPasswordCheckbox);
    EXPECT_FALSE(om->autoManageVNCPassword());
    EXPECT_EQ(settings().vncPasswordField->text(), QStringLiteral("old-vnc"));
    EXPECT_EQ(main().settingsWarningLabel->text(), QStringLiteral("If previously set, password will be reverted"));

    // One option on shows mixed; a click (mixed -> on) is a request for off.
    om->setAlwaysAllowAutoVNCStart(true);
    mwc->updateUIFromSavedSettings();
    ASSERT_EQ(both->checkState(), Qt::PartiallyChecked);
    clickBox(both);
    EXPECT_FALSE(om->alwaysAllowAutoVNCStart());
    EXPECT_FALSE(om->autoManageVNCPassword());
    EXPECT_EQ(both->checkState(), Qt::Unchecked);
    EXPECT_TRUE(panels.seen().isEmpty());
}

TEST_F(MainWindowActionsTest, LaunchOnRebootBoxEnablesAndDisablesBoth)
{
    QCheckBox* box = settings().serviceCheckbox;
    ASSERT_EQ(box->checkState(), Qt::Unchecked);

    // Only the agent on (as a start may find it): mixed, and the panel names the login item.
    om->setIsAgentEnabled(true);
    panels.answer(QStringLiteral("Okay"));
    mwc->updateServiceCheckboxState();
    EXPECT_EQ(box->checkState(), Qt::PartiallyChecked);
    EXPECT_EQ(panels.seen().last().title, QStringLiteral("Could not change Launch on Reboot settings."));
    EXPECT_TRUE(panels.seen().last().informativeText.startsWith(QStringLiteral("Service could not be enabled.")));
    EXPECT_TRUE(root.logSinceStart().contains(
        QStringLiteral("updateServiceCheckboxState: could not change Launch on Reboot settings")));
    om->setIsAgentEnabled(false);
    mwc->updateServiceCheckboxState();
    const qsizetype panelsBefore = panels.seen().size();

    // The agent helper runs as root and installs only a program root alone can change.
    TrustedTree trusted;
    if (!SettingsTestRoot::isRoot() || !trusted.usable())
        GTEST_SKIP() << "the agent helper runs as root, for a program in a tree only root can change";
    root.setBundle(trusted.makeBundle(QStringLiteral("apps/Corvane Connect")));
    om->setApplicationBundlePath(root.bundlePath);

    clickBox(box);  // off -> mixed: enable both
    ASSERT_TRUE(rootWorkEnded());
    EXPECT_TRUE(root.logSinceStart().contains(QStringLiteral("Adding Corvane Connect to Login Items...")));
    EXPECT_TRUE(root.logSinceStart().contains(QStringLiteral("Registering service...")));
    EXPECT_TRUE(om->isServiceEnabled());
    EXPECT_TRUE(om->isAgentEnabled());
    EXPECT_EQ(box->checkState(), Qt::Checked);
    EXPECT_EQ(panels.seen().size(), panelsBefore);
    EXPECT_TRUE(QFileInfo::exists(root.agentFile()));
    EXPECT_EQ(QDir(root.path("config/autostart")).entryList(QDir::Files).size(), 1);

    clickBox(box);  // on -> a request for off: disable both
    ASSERT_TRUE(rootWorkEnded());
    EXPECT_FALSE(om->isServiceEnabled());
    EXPECT_FALSE(om->isAgentEnabled());
    EXPECT_EQ(box->checkState(), Qt::Unchecked);
    EXPECT_FALSE(QFileInfo::exists(root.agentFile()));
    EXPECT_TRUE(QDir(root.path("config/autostart")).entryList(QDir::Files).isEmpty());
    EXPECT_EQ(panels.seen().size(), panelsBefore);
}

// Launch on reboot is all or nothing: when the agent cannot follow, what was
// done is undone (no autostart entry is left to start the program at login),
// the box shows what is set up, and the panel says which part failed and why.
TEST_F(MainWindowActionsTest, LaunchOnRebootThatCannotChangeLeavesEverythingAsItWas)
{
    if (!SettingsTestRoot::isRoot())
        GTEST_SKIP() << "the agent helper runs as root here; another user's run goes through pkexec";
    const QString helper = root.path("helpers/agent_control.pl");
    const QString realHelper = QString::fromLocal8Bit(qgetenv("CORVANE_SOURCE_DIR")) + QStringLiteral("/libexec/agent_control.pl");
    const QString program = LaunchAgent::programPath(root.bundlePath);
    struct Case {
        const char* what;
        bool startOn;               // the login item and the agent both on before the click
        QByteArray standIn;         // the helper's text; empty: the real helper; "-": none at all
        QString message;            // the panel's whole message
    };
    const Case cases[] = {
        {"no helper", false, "-",
         QStringLiteral("Agent could not be enabled.  The program's helper %1 is missing.").arg(helper)},
        // The real helper refuses a program that is not the installed one.
        {"a refusing helper", false, {},
         QStringLiteral("Agent could not be enabled.  The program's helper failed: agent_control.pl ended with "
                        "status 1 (agent_control: the program %1 does not exist).").arg(program)},
        {"a helper that cannot remove the agent", true,
         "#!/usr/bin/perl\nprint STDERR qq(agent_control: could not remove the agent\\n);\nexit 1;\n",
         QStringLiteral("Agent could not be disabled.  The program's helper failed: agent_control.pl ended with "
                        "status 1 (agent_control: could not remove the agent).")},
    };
    // As main() does: Qt's own warnings go through the log too.
    Logger::installQtMessageHandler();
    QCheckBox* box = settings().serviceCheckbox;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(helper);
        if (c.standIn.isEmpty()) {
            ASSERT_TRUE(QFile::link(realHelper, helper));
        } else if (c.standIn != "-") {
            root.writeFile("helpers/agent_control.pl", c.standIn);
            QFile::setPermissions(helper, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        if (c.startOn) {
            om->enableService(true);
            root.writeFile("root/Library/LaunchAgents/com.corvane.connect.plist", "installed before");
            om->setIsAgentEnabled(true);
        }
        mwc->updateServiceCheckboxState();
        const QStringList entriesBefore = QDir(root.path("config/autostart")).entryList(QDir::Files);
        const qsizetype panelsBefore = panels.seen().size();
        const qsizetype logBefore = Logger::sharedLogger()->logText().size();

        panels.answer(QStringLiteral("Okay"));
        testing::internal::CaptureStderr();
        clickBox(box);
        const bool panelShown = waitForQt([&] { return panels.seen().size() == panelsBefore + 1; });
        const std::string console = testing::internal::GetCapturedStderr();

        ASSERT_TRUE(panelShown);
        EXPECT_EQ(panels.seen().last().title, QStringLiteral("Could not change Launch on Reboot settings."));
        EXPECT_EQ(panels.seen().last().informativeText, c.message);
        EXPECT_EQ(panels.seen().last().buttons, QStringList{QStringLiteral("Okay")});
        // As it was: the box, the settings and the autostart folder.
        EXPECT_EQ(box->checkState(), c.startOn ? Qt::Checked : Qt::Unchecked);
        EXPECT_EQ(om->isServiceEnabled(), c.startOn);
        EXPECT_EQ(om->isAgentEnabled(), c.startOn);
        EXPECT_EQ(QDir(root.path("config/autostart")).entryList(QDir::Files), entriesBefore);
        // Said on the console through the log, with its cause.
        const QString failed = QStringLiteral("enableAgent:%1 failed: ").arg(c.startOn ? "NO" : "YES");
        EXPECT_TRUE(Logger::sharedLogger()->logText().mid(logBefore).contains(failed));
        EXPECT_NE(console.find(("ERROR: " + failed).toStdString()), std::string::npos) << console;
        for (const QString& line : QString::fromStdString(console).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            EXPECT_TRUE(line.contains(QStringLiteral("] INFO: ")) || line.contains(QStringLiteral("] ERROR: "))
                        || line.contains(QStringLiteral("] WARNING: ")))
                << line.toStdString();

        // The next case starts from nothing set up.
        om->setLaunchOnReboot(false);
        QFile::remove(root.agentFile());
        om->setIsAgentEnabled(false);
        om->enableService(false);
    }
    qInstallMessageHandler(nullptr);
    EXPECT_TRUE(panels.allAnswered());
}

TEST_F(MainWindowActionsTest, PlainCheckboxesAndTheMethodMenuChangeTheirSettings)
{
    om->setIsSSHEnabled(false);
    clickBox(settings().encryptionCheckbox);
    EXPECT_TRUE(om->isSSHEnabled());
    clickBox(main().rememberCheckbox);
    EXPECT_FALSE(om->shouldRememberPassword());
    clickBox(settings().trackAnalyticsCheckbox);
    EXPECT_TRUE(om->shouldTrackAnalytics());
    // The analytics choice is saved at once: a fresh load sees it.
    EXPECT_TRUE(QFile::exists(root.settingsFile()));

    om->setGoogleConnectionMethod(0);
    settings().googleConnectionDropdown->setCurrentIndex(2);
    emit settings().googleConnectionDropdown->activated(2);
    EXPECT_EQ(om->googleConnectionMethod(), 2);
    EXPECT_TRUE(root.logSinceStart().contains(QStringLiteral("Google connect method changed from: 0 to: 2")));
}

TEST_F(MainWindowActionsTest, LoginCompletionAddsTheDefaultDomainToBareNames)
{
    const struct {
        const char* typed;
        QString expected;
    } cases[] = {
        {"bob", QStringLiteral("bob@") + MainWindowController::defaultMailDomain()},
        {"bo", QStringLiteral("bo")},
        {"b", QStringLiteral("b")},
        {"bob@example.org", QStringLiteral("bob@example.org")},
        {"@x", QStringLiteral("@x")},
    };
    om->setUsername(QStringLiteral("stored@localhost"));
    QApplication::setActiveWindow(mwc->mainWindow());
    for (const auto& c : cases) {
        main().loginField->clear();
        main().loginField->setFocus();
        QTest::keyClicks(main().loginField, QString::fromUtf8(c.typed));
        // Leaving the field ends the editing (Return would also connect).
        QTest::keyClick(main().loginField, Qt::Key_Tab);
        ASSERT_FALSE(main().loginField->hasFocus());
        EXPECT_EQ(main().loginField->text(), c.expected) << c.typed;
    }
    EXPECT_EQ(om->username(), QStringLiteral("stored@localhost"));  // only the field changes
}

TEST_F(MainWindowActionsTest, ReturnInTheUserOrPasswordFieldPressesConnect)
{
    root.setScreenSharingRunning(true);
    root.setPasswordAccessEnabled();
    QApplication::setActiveWindow(mwc->mainWindow());
    for (QLineEdit* field : {main().loginField, main().passwordField}) {
        SCOPED_TRACE(field->objectName().toStdString());
        // An idle window with a bare name and a password typed.
        cm->cancelServiceDiscovery();
        mwc->updateUI();
        ASSERT_TRUE(field->isEnabled());
        main().loginField->setText(QStringLiteral("gina"));
        main().passwordField->setText(QStringLiteral("pw-") + field->objectName());
        const qsizetype clicks = root.logSinceStart().count(QStringLiteral("Connect button was clicked."));

        field->setFocus();
        QTest::keyClick(field, Qt::Key_Return);
        EXPECT_EQ(root.logSinceStart().count(QStringLiteral("Connect button was clicked.")), clicks + 1);
        // Completed before Connect copied the fields.
        EXPECT_EQ(om->username(), QStringLiteral("gina@") + MainWindowController::defaultMailDomain());
        EXPECT_EQ(om->password(), QStringLiteral("pw-") + field->objectName());
        EXPECT_TRUE(cm->vncServiceFound().isUpdating());
    }

    // Return elsewhere (the settings window's VNC password) connects nothing.
    cm->cancelServiceDiscovery();
    mwc->updateUI();
    const qsizetype clicks = root.logSinceStart().count(QStringLiteral("Connect button was clicked."));
    settings().vncPasswordField->setEnabled(true);
    settings().vncPasswordField->setFocus();
    QTest::keyClick(settings().vncPasswordField, Qt::Key_Return);
    EXPECT_EQ(root.logSinceStart().count(QStringLiteral("Connect button was clicked.")), clicks);
    EXPECT_FALSE(cm->vncServiceFound().isUpdating());
}

TEST_F(MainWindowActionsTest, PasswordIsMirroredOnlyWhileTheVncPasswordIsManaged)
{
    om->setAutoManageVNCPassword(true);
    mwc->updateUIFromSavedSettings();
    main().passwordField->clear();
    QTest::keyClicks(main().passwordField, QStringLiteral("s3cret"));
    EXPECT_EQ(settings().vncPasswordField->text(), QStringLiteral("s3cret"));
    EXPECT_TRUE(main().settingsWarningLabel->isVisibleTo(mwc->mainWindow()));
    EXPECT_EQ(main().settingsWarningLabel->text(), QStringLiteral("Settings will be saved on connect"));

    om->setAutoManageVNCPassword(false);
    mwc->updateUIFromSavedSettings();
    settings().vncPasswordField->setText(QStringLiteral("own"));
    QTest::keyClicks(main().passwordField, QStringLiteral("x"));
    EXPECT_EQ(settings().vncPasswordField->text(), QStringLiteral("own"));
}

TEST_F(MainWindowActionsTest, TrayQuitCopiesTheFieldsAndAsksToEnd)
{
    QSignalSpy quit(mwc.get(), &MainWindowController::terminateRequested);
    main().loginField->setText(QStringLiteral("carol@localhost"));
    main().passwordField->setText(QStringLiteral("pw1"));
    settings().vncPasswordField->setText(QStringLiteral("vnc1"));
    ASSERT_EQ(mwc->statusMenu()->actions().size(), 3);
    EXPECT_EQ(mwc->statusMenu()->actions()[0]->text(), QStringLiteral("Show Corvane Connect"));
    EXPECT_EQ(mwc->statusMenu()->actions()[1]->text(), QStringLiteral("Connect"));
    EXPECT_EQ(mwc->statusMenu()->actions()[2]->text(), QStringLiteral("Quit"));
    mwc->statusMenu()->actions()[2]->trigger();
    EXPECT_EQ(quit.count(), 1);
    EXPECT_EQ(om->username(), QStringLiteral("carol@localhost"));
    EXPECT_EQ(om->password(), QStringLiteral("pw1"));
    EXPECT_EQ(om->vncPassword(), QStringLiteral("vnc1"));
}

TEST_F(MainWindowActionsTest, CleanSettingsAsksFirst)
{
    om->setUsername(QStringLiteral("dave@localhost"));
    om->setPassword(QStringLiteral("pw"));
    om->saveOptions();
    mwc->updateUIFromSavedSettings();

    panels.answer(QStringLiteral("Cancel"));
    QTest::mouseClick(settings().cleanSettingsButton, Qt::LeftButton);
    ASSERT_EQ(panels.seen().size(), 1);
    EXPECT_EQ(panels.seen()[0].title, QStringLiteral("Clean all settings?"));
    EXPECT_EQ(panels.seen()[0].informativeText,
              QStringLiteral("Are you sure you want to clear all settings for Corvane Connect?"));
    EXPECT_EQ(panels.seen()[0].defaultButton, QStringLiteral("Yes"));
    EXPECT_EQ(om->username(), QStringLiteral("dave@localhost"));
    EXPECT_TRUE(root.logSinceStart().contains(QStringLiteral("cancel clean settings")));

    panels.answer(QStringLiteral("Yes"));
    QTest::mouseClick(settings().cleanSettingsButton, Qt::LeftButton);
    ASSERT_TRUE(rootWorkEnded());
    EXPECT_TRUE(root.logSinceStart().contains(QStringLiteral("User chose to clean all settings")));
    EXPECT_EQ(om->username(), QString());
    EXPECT_EQ(main().loginField->text(), QString());
}

TEST_F(MainWindowActionsTest, LogExportWritesTheWholeLogOrNothing)
{
    Logger::sharedLogger()->info(QStringLiteral("first line of this run"));
    Logger::sharedLogger()->info(QStringLiteral("second line, with ünïcödé"));
    // A line of the XMPP library, which comes through the engine with its own line end.
    LOG(LS_INFO) << "library line for the saved log";
    ASSERT_TRUE(waitForQt([&] { return root.logSinceStart().contains(QStringLiteral("library line for the saved log")); }));
    QDir().mkpath(root.path("home/Desktop"));
    const QString target = root.path("home/Desktop/exported.txt");

    panels.answer(QString());  // cancel
    QTest::mouseClick(main().saveLogButton, Qt::LeftButton);
    ASSERT_EQ(panels.seen().size(), 1);
    EXPECT_TRUE(panels.seen()[0].filePanel);
    EXPECT_EQ(panels.seen()[0].proposedFile, QStringLiteral("Corvane Connect v%1 for Mac Logfile.txt")
                                                 .arg(AppMetadataManager::sharedAppMetadataManager()->version()));
    EXPECT_EQ(panels.seen()[0].folder, QDir(root.path("home/Desktop")).absolutePath());
    EXPECT_TRUE(QDir(root.path("home/Desktop")).entryList(QDir::Files).isEmpty());

    panels.answer(target);
    QTest::mouseClick(main().saveLogButton, Qt::LeftButton);
    const QString written = QString::fromUtf8(root.readFile(target));
    EXPECT_TRUE(written.contains(QStringLiteral("first line of this run")));
    EXPECT_TRUE(written.contains(QStringLiteral("second line, with ünïcödé")));
    EXPECT_TRUE(Logger::sharedLogger()->logText().startsWith(written));
    // One line each, and no blank line after the library's.
    EXPECT_TRUE(written.contains(QStringLiteral("library line for the saved log\n"))) << written.toStdString();
    EXPECT_FALSE(written.contains(QStringLiteral("library line for the saved log\n\n"))) << written.toStdString();

    // A folder that cannot hold the file: a log line, nothing else.
    root.writeFile("home/not-a-folder", "x");
    panels.answer(root.path("home/not-a-folder/log.txt"));
    QTest::mouseClick(main().saveLogButton, Qt::LeftButton);
    EXPECT_TRUE(root.logSinceStart().contains(QStringLiteral("Could not save the log to")));
    EXPECT_TRUE(panels.allAnswered());
}

// A title bar as a window manager draws it (openbox, say): the title in bold,
// beside a window icon and three buttons that take about seven lines of text
// in width. A panel narrower than that shows its title cut ("Clean…ings?").
bool titleFitsItsBar(const PanelAnswerer::Seen& seen)
{
    QFont bold = QApplication::font();
    bold.setBold(true);
    const int decorations = 7 * QFontMetrics(QApplication::font()).height();
    return QFontMetrics(bold).horizontalAdvance(seen.title) + decorations <= seen.width;
}

TEST_F(MainWindowActionsTest, PanelTitlesAreNotCutShort)
{
    panels.answer(QStringLiteral("Cancel"));
    QTest::mouseClick(settings().cleanSettingsButton, Qt::LeftButton);
    panels.answer(QStringLiteral("Okay"));
    QTest::mouseClick(main().whyGmailButton, Qt::LeftButton);
    panels.answer(QStringLiteral("Ok"));
    mwc->clickAdvancedSettingsHelp(1004);
    om->setIsAgentEnabled(true);
    panels.answer(QStringLiteral("Okay"));
    mwc->updateServiceCheckboxState();
    // The upgrade notice waits on the window without blocking.
    panels.answer(QStringLiteral("Ok"));
    mwc->showJingle0619Notice();
    ASSERT_TRUE(waitForQt([&] { return panels.seen().size() == 5 && panels.allAnswered(); }));
    EXPECT_EQ(panels.seen()[4].title, QStringLiteral("IMPORTANT UPGRADE NOTICE"));
    {
        // The refusal to run from the installer's volume.
        const QString onTheVolume = MainWindowController::installerVolumePrefixes().first() + QStringLiteral("/app");
        ScopedEnv bundle("CORVANE_BUNDLE_PATH", onTheVolume.toLocal8Bit().constData());
        panels.answer(QStringLiteral("Okay"));
        EXPECT_FALSE(mwc->awakeFromNib());
    }
    ASSERT_EQ(panels.seen().size(), 6);
    EXPECT_EQ(panels.seen()[5].title, QStringLiteral("Move app to Applications folder"));
    EXPECT_EQ(panels.seen()[0].title, QStringLiteral("Clean all settings?"));
    for (const PanelAnswerer::Seen& seen : panels.seen())
        EXPECT_TRUE(titleFitsItsBar(seen)) << seen.title.toStdString() << " in a panel " << seen.width << " wide";
    // The texts stay as they are.
    EXPECT_EQ(panels.seen()[0].text, QStringLiteral("Clean all settings?"));
    EXPECT_EQ(panels.seen()[0].informativeText,
              QStringLiteral("Are you sure you want to clear all settings for Corvane Connect?"));
}

TEST_F(MainWindowActionsTest, HelpPanelsCarryTheirTexts)
{
    const struct {
        int tag;
        QString title;
        QString start;
    } cases[] = {
        {1001, QStringLiteral("Auto Manage Screen Sharing"),
         QStringLiteral("If this option is enabled, Corvane Connect will automatically manage Screen Sharing for you.")},
        {1002, QStringLiteral("Use Gmail Password for VNC Password"),
         QStringLiteral("If this option is enabled, Corvane Connect will set your VNC password (i.e., Screen Sharing "
                        "password)")},
        {1003, QStringLiteral("Auto Start Screen Sharing"),
         QStringLiteral("If this option is enabled, Corvane Connect will automatically start Screen Sharing")},
        {1004, QStringLiteral("Launch on reboot"),
         QStringLiteral("If this option is enabled, Corvane Connect will automatically launch every time")},
        {42, QString(), QString()},
    };
    for (const auto& c : cases) {
        panels.answer(QStringLiteral("Ok"));
        mwc->clickAdvancedSettingsHelp(c.tag);
        const auto& seen = panels.seen().last();
        EXPECT_EQ(seen.title, c.title) << c.tag;
        EXPECT_TRUE(seen.informativeText.startsWith(c.start)) << c.tag;
        EXPECT_EQ(seen.buttons, QStringList{QStringLiteral("Ok")});
    }
    EXPECT_TRUE(panels.seen()[0].informativeText.contains(MainWindowController::supportPageURL()));
    // The settings window's help buttons carry the tags.
    panels.answer(QStringLiteral("Ok"));
    QTest::mouseClick(settings().serviceHelpButton, Qt::LeftButton);
    EXPECT_EQ(panels.seen().last().title, QStringLiteral("Launch on reboot"));

    panels.answer(QStringLiteral("Okay"));
    QTest::mouseClick(main().whyGmailButton, Qt::LeftButton);
    EXPECT_EQ(panels.seen().last().title, QStringLiteral("Why do I need a Gmail account?"));
}

TEST_F(MainWindowActionsTest, AnalyticsWindowAnswersAndItsPage)
{
    UrlCatcher catcher;
    const QString scheme = QUrl(MainWindowController::analyticsInfoURL()).scheme();
    QDesktopServices::setUrlHandler(scheme, &catcher, "open");
    om->setHasAskedForAnalyticsPermissions(false);
    mwc->windowDidAppear();
    EXPECT_TRUE(om->hasAskedForAnalyticsPermissions());
    ASSERT_TRUE(mwc->analyticsPermissionWindow()->isVisible());
    mwc->clickTrackAnalyticsDialogTellMeMore();
    ASSERT_EQ(catcher.urls.size(), 1);
    EXPECT_EQ(catcher.urls[0].path(), QStringLiteral("/improve"));
    EXPECT_TRUE(mwc->analyticsPermissionWindow()->isVisible());
    mwc->clickTrackAnalyticsDialogYes();
    EXPECT_TRUE(om->shouldTrackAnalytics());
    EXPECT_TRUE(settings().trackAnalyticsCheckbox->isChecked());
    EXPECT_FALSE(mwc->analyticsPermissionWindow()->isVisible());

    // Asked once: never again, whatever the answer.
    mwc->windowDidAppear();
    EXPECT_FALSE(mwc->analyticsPermissionWindow()->isVisible());
    QDesktopServices::unsetUrlHandler(scheme);
}

TEST_F(MainWindowActionsTest, ConnectButtonRestartsScreenSharingWithoutPasswordAccess)
{
    om->setUsername(QStringLiteral("erin@localhost"));
    main().loginField->setText(QStringLiteral("typed@localhost"));
    main().passwordField->setText(QStringLiteral("typed"));
    root.setScreenSharingRunning(true);

    QTest::mouseClick(main().connectButton, Qt::LeftButton);
    EXPECT_TRUE(root.logSinceStart().contains(QStringLiteral("Screen sharing password access flag not set.")));
    // The window stays live while the helper runs, and says what runs.
    EXPECT_TRUE(mwc->isScreenSharingWorkUnderWay());
    mwc->updateUI();
    EXPECT_EQ(main().connectButton->text(), QStringLiteral("Cancel"));
    EXPECT_EQ(main().connectStatusLabel->text(), QStringLiteral("Connecting..."));
    ASSERT_TRUE(rootWorkEnded());
    EXPECT_FALSE(mwc->isScreenSharingWorkUnderWay());
    EXPECT_TRUE(root.screenSharingCalls().contains(QStringLiteral("stop")));
    EXPECT_TRUE(root.screenSharingCalls().contains(QStringLiteral("start")));
    EXPECT_EQ(cm->timeLeftUntilReconnect(), 3);
    EXPECT_TRUE(cm->reconnectAfterAutoStart());
    EXPECT_EQ(om->username(), QStringLiteral("erin@localhost"));  // not copied
    EXPECT_FALSE(root.logSinceStart().contains(QStringLiteral("Validating credentials.")));
    cm->cancelConnect();

    // With password access on, the button copies the fields and connects.
    root.setPasswordAccessEnabled();
    QTest::mouseClick(main().connectButton, Qt::LeftButton);
    EXPECT_EQ(om->username(), QStringLiteral("typed@localhost"));
    EXPECT_EQ(om->password(), QStringLiteral("typed"));
    EXPECT_TRUE(root.logSinceStart().contains(QStringLiteral("Validating credentials.")));
    EXPECT_FALSE(main().settingsWarningLabel->isVisibleTo(mwc->mainWindow()));
}

// A VNC server of the user's own has its own authentication: with password
// access off, the button neither restarts it nor turns password access on,
// and connects at once.
TEST_F(MainWindowActionsTest, ConnectButtonLeavesTheUsersOwnServerAlone)
{
    main().loginField->setText(QStringLiteral("typed@localhost"));
    main().passwordField->setText(QStringLiteral("typed"));
    root.setUsersOwnServerRunning();

    QTest::mouseClick(main().connectButton, Qt::LeftButton);
    EXPECT_FALSE(root.logSinceStart().contains(QStringLiteral("Screen sharing password access flag not set.")));
    EXPECT_TRUE(root.screenSharingCalls().contains(QStringLiteral("managed")));
    EXPECT_FALSE(root.screenSharingCalls().contains(QStringLiteral("stop")));
    EXPECT_FALSE(root.screenSharingCalls().contains(QStringLiteral("start")));
    EXPECT_FALSE(QFileInfo::exists(root.path("root/Library/Preferences/com.apple.RemoteManagement.plist")));
    EXPECT_EQ(om->username(), QStringLiteral("typed@localhost"));
    EXPECT_TRUE(root.logSinceStart().contains(QStringLiteral("Validating credentials.")));
    EXPECT_TRUE(cm->vncServiceFound().isUpdating());
    cm->cancelServiceDiscovery();
}

// "Use Gmail Password for VNC Password" and Connect: beside the user's own VNC
// server nothing runs as root (with pkexec, no administrator password is asked
// for) and the settings say that the option is for the managed server only;
// beside the managed server the account password becomes its VNC password.
TEST_F(MainWindowActionsTest, AccountPasswordOptionReachesOnlyTheManagedServer)
{
    if (!NetworkNamespace::available())
        GTEST_SKIP() << "needs root for a network namespace: the search ends at 127.0.0.1:5900";
    NetworkNamespace netns;
    netns.run({"ip", "link", "set", "lo", "up"});
    // The server there never greets: the probe waits, and is cancelled.
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 5900));
    root.setPasswordAccessEnabled();
    main().loginField->setText(QStringLiteral("typed@localhost"));
    main().passwordField->setText(QStringLiteral("typed-pw"));

    const struct {
        const char* server;
        bool managed;
        QStringList asRoot;
    } cases[] = {
        {"the user's own", false, {}},
        {"the managed one", true, {QStringLiteral("getpwd"), QStringLiteral("setpwd|typed-pw")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        QFile::remove(root.path("root/screensharing-calls"));
        if (c.managed)
            root.setScreenSharingRunning(true);
        else
            root.setUsersOwnServerRunning();
        if (!settings().autoManageVNCPasswordCheckbox->isChecked())
            clickBox(settings().autoManageVNCPasswordCheckbox);
        ASSERT_TRUE(om->autoManageVNCPassword());

        QTest::mouseClick(main().connectButton, Qt::LeftButton);
        ASSERT_TRUE(waitForQt([&] { return cm->vncServiceFound().isKnown(); }));
        cm->cancelVNCServiceProbe();
        ASSERT_TRUE(waitForQt([&] { return main().connectButton->text() == QStringLiteral("Connect"); }));
        ASSERT_TRUE(rootWorkEnded());

        EXPECT_EQ(rootRuns(root), c.asRoot);
        EXPECT_EQ(settings().managedServerOnlyLabel->isVisible(), !c.managed);
        cm->cancelServiceDiscovery();
        ASSERT_TRUE(waitForQt([&] { return !settings().managedServerOnlyLabel->isVisible(); }));
    }
}

// "Manage Screen Sharing for me" starts the helper's server, which starts only
// with a password: the account password goes to it first.
TEST_F(MainWindowActionsTest, ManageForMeGivesTheAccountPasswordBeforeStarting)
{
    om->setUsername(QStringLiteral("typed@localhost"));
    om->setPassword(QStringLiteral("typed-pw"));
    mwc->updateUIFromSavedSettings();
    cm->connect();
    ASSERT_TRUE(cm->vncServiceFound().isUpdating());
    panels.answer(QStringLiteral("Manage Screen Sharing for me"));
    cm->discoveredServices({});
    ASSERT_EQ(panels.seen().size(), 1);
    ASSERT_TRUE(rootWorkEnded());
    EXPECT_EQ(rootRuns(root), (QStringList{QStringLiteral("getpwd"), QStringLiteral("setpwd|typed-pw"),
                                     QStringLiteral("start")}));
    EXPECT_TRUE(om->autoManageVNCPassword());
    EXPECT_TRUE(cm->reconnectAfterAutoStart());
}

TEST_F(MainWindowActionsTest, ClickStormWhileSigningInLeavesAConsistentWindow)
{
    root.setScreenSharingRunning(true);
    root.setPasswordAccessEnabled();
    main().loginField->setText(QStringLiteral("frank@localhost"));
    main().passwordField->setText(QStringLiteral("pw"));
    // Each click connects, cancels the search, or cancels the countdown; none may
    // leave the window out of step with the controller or lose the account.
    for (int i = 0; i < 40; ++i) {
        main().connectButton->click();
        mwc->menuConnectItem()->trigger();
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(waitForQt([&] { return panels.allAnswered(); }));
    mwc->updateUI();
    EXPECT_EQ(mwc->menuConnectItem()->text(), main().connectButton->text());
    EXPECT_EQ(om->username(), QStringLiteral("frank@localhost"));
    EXPECT_EQ(om->password(), QStringLiteral("pw"));
}

} // namespace

#include "MainWindowActionsTest.moc"
