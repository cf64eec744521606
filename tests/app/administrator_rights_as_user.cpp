// The cases of administrator_rights_process_test, which runs each one in a
// process of its own as another user (nobody), where /usr/bin/pkexec is the
// pkexec stand-in, the installed helper folder holds stand-in root helpers
// that record every run pkexec makes of them, and the polkit authority on
// CORVANE_TEST_SYSTEM_BUS decides from the built policy file and answers its
// password dialogs from a script, or leaves them open until told. The window
// and the agent are the real ones, on the offscreen platform, or the real
// program on an X server of the case's own; only what pkexec ran is a
// stand-in.

#include "AgentProcess.h"
#include "DesktopTestSupport.h"

#include "CommandExecutor.h"
#include "ConnectionManager.h"
#include "Logger.h"
#include "MainWindowController.h"
#include "OptionsManager.h"
#include "ScreenSharingControl.h"

#include "ui_MainWindow.h"
#include "ui_SettingsWindow.h"

#include <QComboBox>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

using namespace corvane::test;
using namespace std::chrono_literals;

namespace {

const QString kScreenSharingAction = QStringLiteral("com.corvane.connect.screen-sharing");
const QString kPreferencesAction = QStringLiteral("com.corvane.connect.screen-sharing-preferences");
const QString kPassword = QStringLiteral("pw-Alice12");

// The test's polkit authority (tests/support/polkitd_policy.py), driven and
// read through its mock interface.
class PolkitStandIn {
public:
    explicit PolkitStandIn(const QString& address)
        : _bus(QDBusConnection::connectToBus(address, QStringLiteral("polkit-stand-in")))
    {
    }
    ~PolkitStandIn() { QDBusConnection::disconnectFromBus(QStringLiteral("polkit-stand-in")); }

    void setAnswers(const QStringList& answers) { call("SetAnswers", {answers}); }
    void setAgent(bool present) { call("SetAgent", {present}); }
    void setRegistered(bool registered) { call("SetRegistered", {registered}); }
    void setImplicit(const QString& action, const QString& value) { call("SetImplicit", {action, value}); }
    // What polkit kept expires.
    void forget() { call("Forget"); }
    // Answers the dialog left open longest ("wait" in the answers).
    void answer(const QString& answer) { call("Answer", {answer}); }
    // The cancellation ids of the dialogs shown, of those open now, of each
    // CancelCheckAuthorization that withdrew one, and of each one sent.
    QStringList dialogIds() { return call("DialogIds").arguments().value(0).toStringList(); }
    QStringList openDialogs() { return call("OpenDialogs").arguments().value(0).toStringList(); }
    QStringList withdrawals() { return call("Withdrawals").arguments().value(0).toStringList(); }
    QStringList cancelRequests() { return call("CancelRequests").arguments().value(0).toStringList(); }

    // The action of each password dialog shown so far.
    QStringList dialogs()
    {
        QStringList actions;
        const QDBusArgument list = call("Dialogs").arguments().value(0).value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
            QString action;
            uint pid = 0;
            list.beginStructure();
            list >> action >> pid;
            list.endStructure();
            actions.append(action);
        }
        list.endArray();
        return actions;
    }
    // CheckAuthorization so far: every one, and pkexec's (which carry the program).
    int checks() { return int(checkedPrograms().size()); }
    int pkexecChecks() { return int(checkedPrograms().size() - checkedPrograms().count(QString())); }

private:
    QDBusMessage call(const char* method, const QVariantList& args = {})
    {
        QDBusMessage message = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.PolicyKit1"), QStringLiteral("/org/freedesktop/PolicyKit1/Authority"),
            QStringLiteral("org.freedesktop.DBus.Mock"), QString::fromLatin1(method));
        message.setArguments(args);
        const QDBusMessage reply = _bus.call(message);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << method << ": " << reply.errorMessage().toStdString();
        return reply;
    }
    QStringList checkedPrograms()
    {
        QStringList programs;
        const QDBusArgument list = call("Checks").arguments().value(0).value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
            QString action, program;
            uint flags = 0;
            list.beginStructure();
            list >> action >> flags >> program;
            list.endStructure();
            programs.append(program);
        }
        list.endArray();
        return programs;
    }

    QDBusConnection _bus;
};

// The folder of the stand-in helpers' records, and a file of it by lines.
QString runsFolder()
{
    return QFileInfo(QString::fromLocal8Bit(qgetenv("CORVANE_TEST_ROOT_RUNS"))).path();
}

QStringList lines(const QString& name)
{
    QFile file(runsFolder() + QLatin1Char('/') + name);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The stand-in helpers' runs go on, once begun, until let go: a helper that
// takes as long as the case wants.
void holdRootRuns(bool hold)
{
    QFile marker(runsFolder() + QStringLiteral("/hold"));
    if (hold)
        ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    else
        marker.remove();
}

// The process of a begun run (its line in "started") still runs.
bool runStillRuns(const QString& startedLine)
{
    return QFileInfo::exists(QStringLiteral("/proc/%1").arg(startedLine.section(QLatin1Char(' '), 0, 0)));
}

class AsUser : public WindowTest {
protected:
    void SetUp() override
    {
        const QByteArray bus = qgetenv("CORVANE_TEST_SYSTEM_BUS");
        if (::geteuid() == 0 || bus.isEmpty())
            GTEST_SKIP() << "run by administrator_rights_process_test, as another user beside its polkit";
        // The bus of the test's polkit, in place of the one of this settings world.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", bus);
        WindowTest::SetUp();
        polkit = std::make_unique<PolkitStandIn>(QString::fromLatin1(bus));
    }

    Ui::MainWindow& main() { return mwc->mainUi(); }

    // The account stored, past the first run's questions, as a later start finds it.
    void storeAccount(bool autoStart, bool manageVncPassword)
    {
        om->setUsername(QStringLiteral("alice@localhost"));
        om->setPassword(kPassword);
        om->setFirstRun(false);
        om->setDisplayed_jingle_0_6_19_notice(true);
        om->setHasAskedForAnalyticsPermissions(true);
        om->setAlwaysAllowAutoVNCStart(autoStart);
        om->setAutoManageVNCPassword(manageVncPassword);
        if (manageVncPassword)
            om->setVncPassword(kPassword);
    }

    // What pkexec ran, one line each: the helper, its words (with the password
    // "setpwd" read) and PKEXEC_UID.
    static QStringList rootRuns()
    {
        QFile file(QString::fromLocal8Bit(qgetenv("CORVANE_TEST_ROOT_RUNS")));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    static bool waitForRootRuns(qsizetype count)
    {
        return waitForQt([&] { return rootRuns().size() >= count; }, std::chrono::seconds(60));
    }
    static QString run(const QString& words)
    {
        return QStringLiteral("%1 uid=%2").arg(words).arg(::getuid());
    }
    static QString prefsRun() { return run(QStringLiteral("install_screen_sharing_prefs.pl")); }
    static QString startRun() { return run(QStringLiteral("mac_screen_sharing_control.pl start")); }

    // The root runs begun so far, each with its pid; rootRuns() has those that ended.
    static QStringList startedRuns() { return lines(QStringLiteral("started")); }

    std::unique_ptr<PolkitStandIn> polkit;
};

// Started with auto-start on and nothing listening: the agent enables
// password access and starts Screen Sharing, two helpers under two actions,
// after one password; the countdown's next attempt asks for none, and once
// polkit no longer keeps the password, the agent's own attempts do not ask
// for it again: the user does, with Connect.
TEST_F(AsUser, AnAgentStartWithAutoStartAsksOnce)
{
    storeAccount(true, false);
    polkit->setAnswers({QStringLiteral("authenticate")});
    ASSERT_TRUE(mwc->awakeFromNib());
    ASSERT_TRUE(waitForRootRuns(2)) << rootRuns().join('\n').toStdString();
    EXPECT_EQ(rootRuns(), (QStringList{prefsRun(), startRun()}));
    EXPECT_EQ(polkit->dialogs(), QStringList{kScreenSharingAction});
    EXPECT_EQ(polkit->pkexecChecks(), 2);

    // The server did not come: the countdown's attempt starts it again.
    ASSERT_TRUE(waitForRootRuns(4)) << rootRuns().join('\n').toStdString();
    EXPECT_EQ(rootRuns().mid(2), (QStringList{prefsRun(), startRun()}));
    EXPECT_EQ(polkit->dialogs(), QStringList{kScreenSharingAction});

    // The next countdown ends here (this thread runs it only in the wait below).
    polkit->forget();
    const QString lapsed = QStringLiteral(
        "Screen Sharing was not started. Administrator rights have lapsed: polkit keeps them only a few minutes "
        "after the password is given, and the program asks again only when you act. Click Connect to be asked "
        "again.");
    ASSERT_TRUE(waitForQt([&] { return main().warningLabel->text() == lapsed; }, std::chrono::seconds(60)))
        << main().warningLabel->text().toStdString();
    EXPECT_EQ(rootRuns().size(), 4);
    EXPECT_EQ(polkit->dialogs(), QStringList{kScreenSharingAction});
    EXPECT_EQ(cm->timeLeftUntilReconnect(), 0);

    polkit->setAnswers({QStringLiteral("authenticate")});
    QTest::mouseClick(main().connectButton, Qt::LeftButton);
    ASSERT_TRUE(waitForRootRuns(6)) << rootRuns().join('\n').toStdString();
    EXPECT_EQ(rootRuns().mid(4), (QStringList{prefsRun(), startRun()}));
    EXPECT_EQ(polkit->dialogs(), (QStringList{kScreenSharingAction, kScreenSharingAction}));
}

// "Manage Screen Sharing for me": the old password kept for a revert, the
// account password given (the 8 characters VNC takes), password access turned on when it is off, the
// server started; one password dialog for all of it.
class ManageForMe : public AsUser, public testing::WithParamInterface<bool> {};

TEST_P(ManageForMe, AsksOnce)
{
    const bool passwordAccess = GetParam();
    if (passwordAccess)
        root.setPasswordAccessEnabled();
    storeAccount(false, false);
    mwc->updateUIFromSavedSettings();
    polkit->setAnswers({QStringLiteral("authenticate")});
    panels.answer(QStringLiteral("Manage Screen Sharing for me"));
    QTest::mouseClick(main().connectButton, Qt::LeftButton);
    ASSERT_TRUE(waitForQt([&] { return rootRuns().contains(startRun()); }, std::chrono::seconds(60)))
        << rootRuns().join('\n').toStdString();
    ASSERT_EQ(panels.seen().size(), 1);
    QStringList expected{run(QStringLiteral("mac_screen_sharing_control.pl getpwd")),
                         run(QStringLiteral("mac_screen_sharing_control.pl setpwd|") + kPassword.left(8))};
    if (!passwordAccess)
        expected << prefsRun();
    expected << startRun();
    EXPECT_EQ(rootRuns(), expected);
    EXPECT_EQ(polkit->dialogs(), QStringList{kScreenSharingAction});
    EXPECT_TRUE(waitForQt([&] { return cm->reconnectAfterAutoStart(); }));
}

INSTANTIATE_TEST_SUITE_P(AsUser, ManageForMe, testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "WithPasswordAccess" : "WithoutPasswordAccess");
});

// Administrator rights refused, or not to be had: the attempt ends with the
// cause and what to do in the window; the agent's own next attempt asks for
// nothing and runs nothing; the user's Connect asks again.
struct Refusal {
    const char* name;
    std::function<void(PolkitStandIn&)> refuse;
    QString cause;
    int dialogs;                                // shown by the refused attempt
    std::function<void(PolkitStandIn&)> allow;  // before the user acts
    int dialogsWhenAsked;                       // shown by the user's attempt
};

void PrintTo(const Refusal& refusal, std::ostream* os)
{
    *os << refusal.name;
}

class RefusedRights : public AsUser, public testing::WithParamInterface<Refusal> {};

TEST_P(RefusedRights, AreAskedForAgainOnlyWhenTheUserActs)
{
    const Refusal& refusal = GetParam();
    storeAccount(true, true);
    om->setPrevSetVNCPwd(QStringLiteral("old-vnc"));
    refusal.refuse(*polkit);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(mwc->awakeFromNib());
    const QString what = QStringLiteral("Screen Sharing was not started. ");
    ASSERT_TRUE(waitForQt([&] { return main().warningLabel->text().startsWith(what); }, std::chrono::seconds(60)))
        << main().warningLabel->text().toStdString();
    const QString shown = main().warningLabel->text();
    EXPECT_TRUE(shown.startsWith(what + refusal.cause)) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral(" Click Connect to be asked again."))) << shown.toStdString();
    // Nothing counts down: the window waits for the user.
    EXPECT_EQ(main().connectButton->text(), QStringLiteral("Connect"));
    EXPECT_EQ(cm->timeLeftUntilReconnect(), 0);
    EXPECT_FALSE(mwc->isSpinnerRunning());
    EXPECT_TRUE(rootRuns().isEmpty());
    EXPECT_EQ(polkit->dialogs().size(), refusal.dialogs);
    // Nothing was read: the password kept for a revert stays.
    EXPECT_EQ(om->prevSetVNCPwd(), QStringLiteral("old-vnc"));

    // The agent's own next attempt, as a countdown or a wake makes one.
    const int checks = polkit->checks();
    cm->connect();
    ASSERT_TRUE(waitForQt([&] { return root.logSinceStart().count(QStringLiteral("Local services not ready.")) == 2; }));
    ASSERT_TRUE(waitForQt([&] { return !cm->vncServiceFound().isKnown() && main().warningLabel->text() == shown; }));
    EXPECT_EQ(polkit->checks(), checks);
    EXPECT_EQ(polkit->dialogs().size(), refusal.dialogs);
    EXPECT_TRUE(rootRuns().isEmpty());
    const QString console = QString::fromStdString(testing::internal::GetCapturedStderr());
    EXPECT_EQ(console.count(what), 1) << console.toStdString();
    EXPECT_LE(console.count(QStringLiteral("Authorization was not successful.")), 1) << console.toStdString();

    // The user acts.
    refusal.allow(*polkit);
    QTest::mouseClick(main().connectButton, Qt::LeftButton);
    ASSERT_TRUE(waitForQt([&] { return rootRuns().contains(startRun()); }, std::chrono::seconds(60)))
        << rootRuns().join('\n').toStdString() << main().warningLabel->text().toStdString();
    // The password that waited goes to the server first.
    EXPECT_EQ(rootRuns(), (QStringList{run(QStringLiteral("mac_screen_sharing_control.pl getpwd")),
                                       run(QStringLiteral("mac_screen_sharing_control.pl setpwd|") + kPassword.left(8)),
                                       prefsRun(), startRun()}));
    EXPECT_EQ(polkit->dialogs().size(), refusal.dialogs + refusal.dialogsWhenAsked);
    EXPECT_TRUE(waitForQt([&] { return cm->reconnectAfterAutoStart(); }));
}

const auto authenticate = [](PolkitStandIn& polkit) { polkit.setAnswers({QStringLiteral("authenticate")}); };

INSTANTIATE_TEST_SUITE_P(
    AsUser, RefusedRights,
    testing::Values(
        Refusal{"DialogDismissed", [](PolkitStandIn& p) { p.setAnswers({QStringLiteral("dismiss")}); },
                QStringLiteral("Administrator rights were refused: the password dialog was dismissed."), 1,
                authenticate, 1},
        Refusal{"NoAuthenticationAgent", [](PolkitStandIn& p) { p.setAgent(false); },
                QStringLiteral("Administrator rights are not available: no polkit authentication agent runs in this "
                               "desktop session to ask for the password."),
                0,
                [](PolkitStandIn& p) {
                    p.setAgent(true);
                    authenticate(p);
                },
                1},
        Refusal{"PolicyNotInstalled", [](PolkitStandIn& p) { p.setRegistered(false); },
                QStringLiteral("Administrator rights are not available: polkit could not be asked (Action "
                               "com.corvane.connect.screen-sharing is not registered)."),
                0,
                [](PolkitStandIn& p) {
                    p.setRegistered(true);
                    authenticate(p);
                },
                1},
        // A site's policy that asks at every run: pkexec asks for itself at
        // each of the four runs, and its dialog dismissed (pkexec 126) holds
        // the runs as well.
        Refusal{"PkexecDialogDismissed",
                [](PolkitStandIn& p) {
                    p.setImplicit(kScreenSharingAction, QStringLiteral("auth_admin"));
                    p.setImplicit(kPreferencesAction, QStringLiteral("auth_admin"));
                    p.setAnswers({QStringLiteral("dismiss")});
                },
                QStringLiteral("Administrator rights were refused: the password dialog was dismissed."), 1,
                [](PolkitStandIn& p) { p.setAnswers(QStringList(4, QStringLiteral("authenticate"))); }, 4}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// Another user's program holds 127.0.0.1:5900 (a real listener of another
// uid, made by the test): nothing started here could listen there, so with
// auto-start on the agent hands no password over and asks for no rights,
// and the panel asks nothing, but says why; the window names the holder.
TEST_F(AsUser, AnotherUsersProgramOnThePortIsNeitherStartedNorAskedFor)
{
    const QString held = QStringLiteral("VNC Server not found: 127.0.0.1 port 5900 is held by another user's program (");
    storeAccount(true, true);
    ASSERT_TRUE(mwc->awakeFromNib());
    ASSERT_TRUE(waitForQt([&] { return main().warningLabel->text().startsWith(held); }, std::chrono::seconds(60)))
        << main().warningLabel->text().toStdString();
    EXPECT_TRUE(main().warningLabel->text().contains(QStringLiteral("so your own VNC server cannot listen there.")));
    EXPECT_GT(cm->timeLeftUntilReconnect(), 0);
    EXPECT_TRUE(panels.seen().isEmpty());

    // Without auto-start, the user's Connect: the panel names the holder and
    // asks nothing.
    cm->cancelConnect();
    om->setAlwaysAllowAutoVNCStart(false);
    mwc->updateUIFromSavedSettings();
    panels.answer(QStringLiteral("Okay"));
    QTest::mouseClick(main().connectButton, Qt::LeftButton);
    ASSERT_TRUE(waitForQt([&] { return panels.seen().size() == 1 && panels.allAnswered(); }, std::chrono::seconds(60)));
    const PanelAnswerer::Seen& prompt = panels.seen().first();
    EXPECT_EQ(prompt.title, QStringLiteral("Screen Sharing Not Running"));
    EXPECT_EQ(prompt.buttons, QStringList{QStringLiteral("Okay")});
    EXPECT_TRUE(prompt.informativeText.startsWith(
        QStringLiteral("Corvane Connect cannot manage Screen Sharing now: 127.0.0.1 port 5900 is held by another "
                       "user's program (")))
        << prompt.informativeText.toStdString();
    ASSERT_TRUE(waitForQt([&] { return main().warningLabel->text().startsWith(held); }));

    EXPECT_TRUE(rootRuns().isEmpty()) << rootRuns().join('\n').toStdString();
    EXPECT_EQ(polkit->checks(), 0);
    EXPECT_TRUE(polkit->dialogs().isEmpty());
    EXPECT_FALSE(om->alwaysAllowAutoVNCStart());
}

// The stand-in helpers answer, from now on, that the server the Screen
// Sharing helper starts runs (status "enabled", managed "yes").
void setManagedServerRunning()
{
    const QString runs = QString::fromLocal8Bit(qgetenv("CORVANE_TEST_ROOT_RUNS"));
    QFile marker(QFileInfo(runs).path() + QStringLiteral("/managed-server-runs"));
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
}

// Cancel, in each state an attempt can be in, ends the attempt and all it
// started: the window is idle and editable at once, and stays so with
// nothing started again (no sign-in, no root run, no question to polkit).
enum class Attempt {
    ServiceSearch,
    SigningIn,
    CountdownAfterASignInTimedOut,
    ScreenSharingStarting,
    // The search of the attempt that the countdown after Screen Sharing's start begins.
    SearchAfterScreenSharingStarted,
    AnotherUsersProgramOnThePort,
    WaitingForTheAdministratorPassword,
};

class CancelIn : public AsUser, public testing::WithParamInterface<Attempt> {
protected:
    // Brings a Connect of the user's into the state; what must live through the case.
    std::shared_ptr<void> enter(Attempt attempt)
    {
        std::shared_ptr<void> keep;
        switch (attempt) {
        case Attempt::ServiceSearch:
            storeAccount(false, false);
            break;
        case Attempt::SigningIn:
        case Attempt::CountdownAfterASignInTimedOut:
            // The managed server runs, without password access: Connect
            // restarts it, and the attempt after that signs in to an XMPP
            // service that never answers.
            setManagedServerRunning();
            keep = std::make_shared<HangingXmpp>();
            storeAccount(false, false);
            polkit->setAnswers({QStringLiteral("authenticate")});
            break;
        case Attempt::ScreenSharingStarting:
        case Attempt::SearchAfterScreenSharingStarted:
            storeAccount(true, false);
            polkit->setAnswers({QStringLiteral("authenticate")});
            break;
        case Attempt::AnotherUsersProgramOnThePort:
            storeAccount(true, false);
            break;
        case Attempt::WaitingForTheAdministratorPassword:
            storeAccount(true, false);
            polkit->setAnswers({QStringLiteral("wait")});
            break;
        }
        mwc->updateUIFromSavedSettings();
        QTest::mouseClick(main().connectButton, Qt::LeftButton);
        const auto cancelOffered = [&] { return main().connectButton->text() == QStringLiteral("Cancel"); };
        switch (attempt) {
        case Attempt::ServiceSearch:
            // The search ends in the loop's next turn: this is a second click before that.
            EXPECT_TRUE(cm->areLocalServicesUpdating());
            break;
        case Attempt::SigningIn:
            EXPECT_TRUE(waitForQt([&] { return cm->getJingleLoginState() == 2 && cancelOffered(); }, 60s));
            break;
        case Attempt::CountdownAfterASignInTimedOut:
            EXPECT_TRUE(waitForQt([&] { return cm->timeLeftUntilReconnect() > 0 && cancelOffered(); }, 60s))
                << root.logSinceStart().toStdString();
            EXPECT_EQ(cm->getJingleLoginState(), 0);
            break;
        case Attempt::ScreenSharingStarting:
        case Attempt::SearchAfterScreenSharingStarted:
            EXPECT_TRUE(waitForQt([&] {
                return main().warningLabel->text().startsWith(QStringLiteral("Starting Screen Sharing..."))
                       && cm->timeLeftUntilReconnect() > 0 && cancelOffered();
            }, 60s)) << rootRuns().join('\n').toStdString();
            if (attempt == Attempt::SearchAfterScreenSharingStarted) {
                // The countdown's ticks, the last of which connects: its search runs now.
                while (cm->timeLeftUntilReconnect() > 0)
                    cm->reconnectCountdown(cm->reconnectTimer());
                EXPECT_TRUE(cm->areLocalServicesUpdating());
            }
            break;
        case Attempt::AnotherUsersProgramOnThePort:
            EXPECT_TRUE(waitForQt([&] {
                return main().warningLabel->text().startsWith(QStringLiteral("VNC Server not found: 127.0.0.1 port 5900"))
                       && cm->timeLeftUntilReconnect() > 0 && cancelOffered();
            }, 60s)) << main().warningLabel->text().toStdString();
            break;
        case Attempt::WaitingForTheAdministratorPassword:
            // The window is drawn and says why it waits.
            EXPECT_TRUE(waitForQt([&] {
                return main().warningLabel->text() == MainWindowController::administratorPasswordWaitText()
                       && cancelOffered();
            }, 60s)) << main().warningLabel->text().toStdString();
            EXPECT_EQ(polkit->openDialogs().size(), 1);
            EXPECT_TRUE(mwc->isSpinnerRunning());
            EXPECT_EQ(main().connectStatusLabel->text(), QStringLiteral("Connecting..."));
            break;
        }
        return keep;
    }
};

TEST_P(CancelIn, LeavesTheWindowReady)
{
    const Attempt attempt = GetParam();
    // Short enough that whatever the attempt left armed would act within the case.
    ConnectionManager::timings().loginTimeout = 1s;
    ConnectionManager::timings().reconnectTick = 200ms;
    const std::shared_ptr<void> keep = enter(attempt);
    ASSERT_FALSE(HasFatalFailure());
    const qsizetype logMark = root.logSinceStart().size();
    const qsizetype runs = rootRuns().size();
    const int checks = polkit->checks();
    const QStringList dialogs = polkit->dialogIds();
    // An answer that comes after Cancel, as polkit may send it before it sees the withdrawal.
    if (attempt == Attempt::WaitingForTheAdministratorPassword)
        polkit->answer(QStringLiteral("authenticate"));

    QTest::mouseClick(main().connectButton, Qt::LeftButton);
    Ui::SettingsWindow& settings = mwc->settingsUi();
    const auto ready = [&] {
        return main().connectButton->text() == QStringLiteral("Connect") && !mwc->isSpinnerRunning()
               && main().loginField->isEnabled();
    };
    ASSERT_TRUE(waitForQt(ready)) << main().connectButton->text().toStdString();
    const auto expectEditable = [&] {
        for (QWidget* control : std::initializer_list<QWidget*>{
                 main().loginField, main().passwordField, main().rememberCheckbox,
                 settings.autoManageScreenSharingCheckbox, settings.autoStartScreenSharingCheckbox,
                 settings.autoManageVNCPasswordCheckbox, settings.encryptionCheckbox, settings.serviceCheckbox,
                 settings.googleConnectionDropdown})
            EXPECT_TRUE(control->isEnabled()) << control->objectName().toStdString();
        EXPECT_FALSE(mwc->isSpinnerRunning());
        EXPECT_EQ(mwc->lastMode(), MainWindowController::Mode::Idle);
    };
    expectEditable();

    // Every timer the attempt armed (the countdown's ticks, the sign-in's
    // time-out, the search's) is due before this one.
    bool later = false;
    QTimer::singleShot(5s, Qt::PreciseTimer, [&] { later = true; });
    ASSERT_TRUE(waitForQt([&] { return later; }, 60s));
    const QString since = root.logSinceStart().mid(logMark);
    for (const char* line : {"Connecting...", "Logging in", "Attempting reconnect...", "Starting screen sharing..."})
        EXPECT_FALSE(since.contains(QLatin1String(line))) << line << " after Cancel:\n" << since.toStdString();
    EXPECT_EQ(rootRuns().size(), runs) << rootRuns().join('\n').toStdString();
    EXPECT_EQ(polkit->checks(), checks);
    expectEditable();
    if (attempt == Attempt::WaitingForTheAdministratorPassword) {
        // polkit had answered when the withdrawal reached it: there was
        // nothing left to withdraw, and the answer counts for nothing.
        EXPECT_EQ(polkit->cancelRequests(), dialogs) << "the question is withdrawn at polkit";
        EXPECT_TRUE(polkit->withdrawals().isEmpty());
        EXPECT_EQ(dialogs.size(), 1);
    } else {
        EXPECT_TRUE(polkit->withdrawals().isEmpty());
    }
}

const char* nameOf(Attempt attempt)
{
    switch (attempt) {
    case Attempt::ServiceSearch: return "ServiceSearch";
    case Attempt::SigningIn: return "SigningIn";
    case Attempt::CountdownAfterASignInTimedOut: return "CountdownAfterASignInTimedOut";
    case Attempt::ScreenSharingStarting: return "ScreenSharingStarting";
    case Attempt::SearchAfterScreenSharingStarted: return "SearchAfterScreenSharingStarted";
    case Attempt::AnotherUsersProgramOnThePort: return "AnotherUsersProgramOnThePort";
    case Attempt::WaitingForTheAdministratorPassword: return "WaitingForTheAdministratorPassword";
    }
    return "";
}

INSTANTIATE_TEST_SUITE_P(AsUser, CancelIn,
                         testing::Values(Attempt::ServiceSearch, Attempt::SigningIn,
                                         Attempt::CountdownAfterASignInTimedOut, Attempt::ScreenSharingStarting,
                                         Attempt::SearchAfterScreenSharingStarted,
                                         Attempt::AnotherUsersProgramOnThePort,
                                         Attempt::WaitingForTheAdministratorPassword),
                         [](const testing::TestParamInfo<Attempt>& info) { return std::string(nameOf(info.param)); });

// A user action that needs administrator rights (Launch on Reboot's agent,
// Clean all settings' removal of it, Connect handing a new VNC password to
// the managed server that runs, Connect restarting that server to turn
// password access on) waits for the password dialog with the window saying
// so, a Connect's as connecting, and goes on once the password is given.
enum class RightsAction { LaunchOnReboot, CleanAllSettings, VncPasswordHandover, PasswordAccessRestart };

class OnceAnswered : public AsUser, public testing::WithParamInterface<RightsAction> {};

TEST_P(OnceAnswered, TheActionGoesOn)
{
    const RightsAction action = GetParam();
    polkit->setAnswers({QStringLiteral("wait")});
    Ui::SettingsWindow& settings = mwc->settingsUi();
    std::shared_ptr<HangingXmpp> xmpp;
    QStringList expected;
    QString status = QStringLiteral("Connecting...");
    switch (action) {
    case RightsAction::LaunchOnReboot:
        storeAccount(false, false);
        mwc->updateUIFromSavedSettings();
        mwc->settingsWindow()->show();
        // On the box itself: the middle of a wide checkbox is past its text.
        QTest::mouseClick(settings.serviceCheckbox, Qt::LeftButton, {},
                          QPoint(8, settings.serviceCheckbox->height() / 2));
        expected << run(QStringLiteral("agent_control.pl register ") + OptionsManager::currentBundlePath());
        status = QStringLiteral("Not Connected");
        break;
    case RightsAction::CleanAllSettings:
        storeAccount(false, false);
        mwc->updateUIFromSavedSettings();
        mwc->settingsWindow()->show();
        panels.answer(QStringLiteral("Yes"));
        QTest::mouseClick(settings.cleanSettingsButton, Qt::LeftButton);
        expected << run(QStringLiteral("agent_control.pl clean"));
        status = QStringLiteral("Not Connected");
        break;
    case RightsAction::VncPasswordHandover:
        setManagedServerRunning();
        root.setPasswordAccessEnabled();
        // The sign-in hangs, and no retry of the agent's own hands the password over instead.
        xmpp = std::make_shared<HangingXmpp>();
        ConnectionManager::timings().loginTimeout = std::chrono::hours(1);
        storeAccount(false, true);
        mwc->updateUIFromSavedSettings();
        QTest::mouseClick(main().connectButton, Qt::LeftButton);
        expected << run(QStringLiteral("mac_screen_sharing_control.pl getpwd"))
                 << run(QStringLiteral("mac_screen_sharing_control.pl setpwd|") + kPassword.left(8));
        break;
    case RightsAction::PasswordAccessRestart:
        // The managed server runs without password access: Connect restarts
        // it, before the attempt itself begins.
        setManagedServerRunning();
        storeAccount(false, false);
        mwc->updateUIFromSavedSettings();
        QTest::mouseClick(main().connectButton, Qt::LeftButton);
        expected << run(QStringLiteral("mac_screen_sharing_control.pl stop")) << prefsRun() << startRun();
        break;
    }
    ASSERT_TRUE(waitForQt([&] {
        return main().warningLabel->text() == MainWindowController::administratorPasswordWaitText();
    })) << main().warningLabel->text().toStdString();
    EXPECT_EQ(polkit->openDialogs().size(), 1);
    EXPECT_TRUE(rootRuns().isEmpty());
    EXPECT_EQ(main().connectStatusLabel->text(), status);
    EXPECT_EQ(main().connectButton->text(), QStringLiteral("Cancel"));

    polkit->answer(QStringLiteral("authenticate"));
    ASSERT_TRUE(waitForRootRuns(expected.size())) << root.logSinceStart().toStdString();
    EXPECT_EQ(rootRuns(), expected);
    EXPECT_EQ(polkit->dialogs().size(), 1);
    EXPECT_TRUE(waitForQt([&] {
        return main().warningLabel->text() != MainWindowController::administratorPasswordWaitText();
    }));
    mwc->settingsWindow()->hide();
}

const char* nameOf(RightsAction action)
{
    switch (action) {
    case RightsAction::LaunchOnReboot: return "LaunchOnReboot";
    case RightsAction::CleanAllSettings: return "CleanAllSettings";
    case RightsAction::VncPasswordHandover: return "VncPasswordHandover";
    case RightsAction::PasswordAccessRestart: return "PasswordAccessRestart";
    }
    return "";
}

INSTANTIATE_TEST_SUITE_P(AsUser, OnceAnswered,
                         testing::Values(RightsAction::LaunchOnReboot, RightsAction::CleanAllSettings,
                                         RightsAction::VncPasswordHandover, RightsAction::PasswordAccessRestart),
                         [](const testing::TestParamInfo<RightsAction>& info) {
                             return std::string(nameOf(info.param));
                         });

// A helper that takes long (here: until the case lets it go) runs without
// the window waiting for it: the window is drawn, says what runs and offers
// Cancel, which ends the attempt at once, while the helper is still running.
// The helper then ends by itself, nothing the attempt would have done follows
// it, and the next Connect starts clean.
TEST_F(AsUser, ARunningHelperLeavesTheWindowLiveAndCancelEndsTheAttemptAtOnce)
{
    storeAccount(true, false);
    polkit->setAnswers({QStringLiteral("authenticate")});
    holdRootRuns(true);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(mwc->awakeFromNib());
    ASSERT_TRUE(waitForQt([&] { return startedRuns().size() == 1; }, 60s)) << root.logSinceStart().toStdString();
    const QString held = startedRuns().constFirst();
    EXPECT_TRUE(held.endsWith(QStringLiteral(" install_screen_sharing_prefs.pl"))) << held.toStdString();
    ASSERT_TRUE(waitForQt([&] {
        return main().warningLabel->text() == QStringLiteral("Turning on Screen Sharing's password access...");
    })) << main().warningLabel->text().toStdString();
    EXPECT_EQ(main().connectButton->text(), QStringLiteral("Cancel"));
    EXPECT_EQ(main().connectStatusLabel->text(), QStringLiteral("Connecting..."));
    EXPECT_TRUE(mwc->isSpinnerRunning());
    // The loop turns while the helper runs.
    bool ticked = false;
    QTimer::singleShot(100, [&] { ticked = true; });
    EXPECT_TRUE(waitForQt([&] { return ticked; }));
    EXPECT_TRUE(runStillRuns(held));

    QTest::mouseClick(main().connectButton, Qt::LeftButton);
    ASSERT_TRUE(waitForQt([&] {
        return main().connectButton->text() == QStringLiteral("Connect") && !mwc->isSpinnerRunning()
               && main().loginField->isEnabled();
    }));
    // Cancel did not wait for the helper.
    EXPECT_TRUE(runStillRuns(held));
    EXPECT_TRUE(rootRuns().isEmpty());
    EXPECT_EQ(mwc->lastMode(), MainWindowController::Mode::Idle);

    holdRootRuns(false);
    ASSERT_TRUE(waitForRootRuns(1));
    ASSERT_TRUE(waitForQt([&] { return !CommandExecutor::sharedCommandExecutor()->isBusy(); }));
    // Whatever the attempt would have done next (the start, the countdown) is
    // due before this.
    bool later = false;
    QTimer::singleShot(2s, [&] { later = true; });
    ASSERT_TRUE(waitForQt([&] { return later; }));
    EXPECT_EQ(rootRuns(), QStringList{prefsRun()});
    EXPECT_EQ(startedRuns().size(), 1);
    EXPECT_EQ(cm->timeLeftUntilReconnect(), 0);
    EXPECT_EQ(main().connectButton->text(), QStringLiteral("Connect"));
    EXPECT_EQ(polkit->dialogs().size(), 1);

    // The next Connect starts clean.
    QTest::mouseClick(main().connectButton, Qt::LeftButton);
    ASSERT_TRUE(waitForRootRuns(3)) << rootRuns().join('\n').toStdString();
    EXPECT_EQ(rootRuns().mid(1), (QStringList{prefsRun(), startRun()}));
    EXPECT_TRUE(waitForQt([&] { return cm->reconnectAfterAutoStart(); }));
}

// While polkit's password dialog is open for one action, a second action
// that needs administrator rights (Clean all settings beside Launch on
// Reboot) neither runs nor asks: it waits its turn, and both go on, in order
// and with one password, once it is given.
TEST_F(AsUser, WhileThePasswordIsAskedOtherRootActionsWaitTheirTurn)
{
    polkit->setAnswers({QStringLiteral("wait")});
    storeAccount(false, false);
    mwc->updateUIFromSavedSettings();
    mwc->settingsWindow()->show();
    Ui::SettingsWindow& settings = mwc->settingsUi();
    QTest::mouseClick(settings.serviceCheckbox, Qt::LeftButton, {}, QPoint(8, settings.serviceCheckbox->height() / 2));
    ASSERT_TRUE(waitForQt([&] { return polkit->openDialogs().size() == 1; })) << root.logSinceStart().toStdString();
    const int checks = polkit->checks();

    panels.answer(QStringLiteral("Yes"));
    QTest::mouseClick(settings.cleanSettingsButton, Qt::LeftButton);
    ASSERT_TRUE(waitForQt([&] { return panels.allAnswered(); }));
    // A turn of the loop for anything the second action may have begun.
    bool later = false;
    QTimer::singleShot(500, [&] { later = true; });
    ASSERT_TRUE(waitForQt([&] { return later; }));
    EXPECT_TRUE(startedRuns().isEmpty()) << startedRuns().join('\n').toStdString();
    EXPECT_EQ(polkit->checks(), checks);
    EXPECT_EQ(polkit->dialogs().size(), 1);
    EXPECT_EQ(main().warningLabel->text(), MainWindowController::administratorPasswordWaitText());

    polkit->answer(QStringLiteral("authenticate"));
    ASSERT_TRUE(waitForRootRuns(2)) << root.logSinceStart().toStdString();
    EXPECT_EQ(rootRuns(), (QStringList{run(QStringLiteral("agent_control.pl register ") + OptionsManager::currentBundlePath()),
                                       run(QStringLiteral("agent_control.pl clean"))}));
    EXPECT_EQ(polkit->dialogs().size(), 1);
    mwc->settingsWindow()->hide();
}

// Where the site's policy asks for the password at every run (auth_admin),
// pkexec shows its own dialog at each helper run. The run waits for the
// person as long as they take (the first dialog here stays open for 6 s),
// the window says that it waits, and once both dialogs are answered Screen
// Sharing starts and the agent signs in.
TEST_F(AsUser, ASitePolicyThatAsksAtEveryRunWaitsForThePersonAndSignsIn)
{
    polkit->setImplicit(kScreenSharingAction, QStringLiteral("auth_admin"));
    polkit->setImplicit(kPreferencesAction, QStringLiteral("auth_admin"));
    polkit->setAnswers({QStringLiteral("wait"), QStringLiteral("wait")});
    AgentAccount account;
    for (const std::string& entry : account.env()) {
        const auto eq = entry.find('=');
        qputenv(entry.substr(0, eq).c_str(), QByteArray::fromStdString(entry.substr(eq + 1)));
    }
    om->setAlwaysAllowAutoVNCStart(true);
    om->setAutoManageVNCPassword(false);
    ASSERT_TRUE(mwc->awakeFromNib());

    for (const QString& expected : {prefsRun(), startRun()}) {
        SCOPED_TRACE(expected.toStdString());
        ASSERT_TRUE(waitForQt([&] { return polkit->openDialogs().size() == 1; }, 60s)) << root.logSinceStart().toStdString();
        ASSERT_TRUE(waitForQt([&] {
            return main().warningLabel->text() == MainWindowController::administratorPasswordWaitText();
        })) << main().warningLabel->text().toStdString();
        EXPECT_EQ(main().connectButton->text(), QStringLiteral("Cancel"));
        // The person takes their time with the first.
        if (expected == prefsRun()) {
            bool typed = false;
            QTimer::singleShot(6s, [&] { typed = true; });
            ASSERT_TRUE(waitForQt([&] { return typed; }, 30s));
        }
        EXPECT_EQ(polkit->openDialogs().size(), 1);
        EXPECT_TRUE(rootRuns().isEmpty() || rootRuns().constLast() != expected);
        polkit->answer(QStringLiteral("authenticate"));
        ASSERT_TRUE(waitForQt([&] { return !rootRuns().isEmpty() && rootRuns().constLast() == expected; }, 60s))
            << rootRuns().join('\n').toStdString();
    }
    EXPECT_EQ(rootRuns(), (QStringList{prefsRun(), startRun()}));
    setManagedServerRunning();
    EXPECT_TRUE(waitForQt([&] { return cm->getJingleLoginState() == 1; }, 90s)) << root.logSinceStart().toStdString();
    EXPECT_EQ(polkit->dialogs().size(), 2);
    EXPECT_EQ(polkit->pkexecChecks(), 2);
}

// pkexec's own dialog (a site's policy that asks at every run) taken back
// with Cancel: the attempt ends at once, that pkexec ends with its dialog and
// runs nothing, even when an answer still comes, and nothing asks again until
// the user acts.
TEST_F(AsUser, CancelTakesPkexecsOwnDialogBack)
{
    polkit->setImplicit(kScreenSharingAction, QStringLiteral("auth_admin"));
    polkit->setImplicit(kPreferencesAction, QStringLiteral("auth_admin"));
    polkit->setAnswers({QStringLiteral("wait")});
    storeAccount(true, false);
    ASSERT_TRUE(mwc->awakeFromNib());
    ASSERT_TRUE(waitForQt([&] { return polkit->openDialogs().size() == 1; }, 60s)) << root.logSinceStart().toStdString();
    ASSERT_TRUE(waitForQt([&] {
        return main().warningLabel->text() == MainWindowController::administratorPasswordWaitText();
    })) << main().warningLabel->text().toStdString();

    QTest::mouseClick(main().connectButton, Qt::LeftButton);
    ASSERT_TRUE(waitForQt([&] {
        return main().connectButton->text() == QStringLiteral("Connect") && !mwc->isSpinnerRunning()
               && main().loginField->isEnabled();
    }));
    ASSERT_TRUE(waitForQt([&] { return !CommandExecutor::sharedCommandExecutor()->isBusy(); }));
    EXPECT_TRUE(root.logSinceStart().contains(QStringLiteral("The administrator password question was withdrawn.")));
    // pkexec went, and polkit closed its dialog with it.
    EXPECT_TRUE(waitForQt([&] { return polkit->openDialogs().isEmpty(); }));
    bool later = false;
    QTimer::singleShot(2s, [&] { later = true; });
    ASSERT_TRUE(waitForQt([&] { return later; }));
    EXPECT_TRUE(startedRuns().isEmpty()) << startedRuns().join('\n').toStdString();
    EXPECT_EQ(polkit->dialogs().size(), 1);
    EXPECT_EQ(cm->timeLeftUntilReconnect(), 0);

    // The user acts: asked again, and it goes on.
    polkit->setAnswers({QStringLiteral("authenticate"), QStringLiteral("authenticate")});
    QTest::mouseClick(main().connectButton, Qt::LeftButton);
    ASSERT_TRUE(waitForRootRuns(2)) << root.logSinceStart().toStdString();
    EXPECT_EQ(rootRuns(), (QStringList{prefsRun(), startRun()}));
    EXPECT_EQ(polkit->dialogs().size(), 3);
}

// One request to the case's root broker (root_helper_broker.py); its answer.
QJsonObject askRootBroker(const QJsonObject& request)
{
    QLocalSocket broker;
    broker.connectToServer(runsFolder() + QStringLiteral("/broker"));
    if (!broker.waitForConnected(30000))
        return {};
    broker.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    QByteArray answer;
    while (!answer.endsWith('\n') && broker.waitForReadyRead(60000))
        answer += broker.readAll();
    return QJsonDocument::fromJson(answer).object();
}

// An older version left /Library/Preferences root's with mode 0700, so the
// agent cannot read Screen Sharing's preferences and takes password access
// for off. Connect restarts the managed server once, with one password, and
// the real helper, run as root, opens the folder again on the way; a second
// Connect then reads the preferences, asks for nothing and restarts nothing.
TEST_F(AsUser, PreferencesAnOlderVersionClosedAreOpenedAgainOnce)
{
    const QString systemRoot = QString::fromLocal8Bit(qgetenv("CORVANE_SYSTEM_ROOT"));
    {
        QFile file(runsFolder() + QStringLiteral("/system-root"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QFile::encodeName(systemRoot) + '\n');
    }
    ASSERT_EQ(askRootBroker({{QStringLiteral("plant"), systemRoot}}).value(QStringLiteral("status")).toInt(-1), 0);
    // Root's folders go with root's help.
    const std::shared_ptr<void> cleanUp(nullptr,
                                        [&](void*) { askRootBroker({{QStringLiteral("unplant"), systemRoot}}); });
    const QString folder = systemRoot + QStringLiteral("/Library/Preferences");
    ASSERT_FALSE(QFileInfo(folder + QStringLiteral("/com.apple.RemoteManagement.plist")).isReadable());
    setManagedServerRunning();
    storeAccount(false, false);
    mwc->updateUIFromSavedSettings();
    polkit->setAnswers({QStringLiteral("authenticate")});

    QTest::mouseClick(main().connectButton, Qt::LeftButton);
    ASSERT_TRUE(waitForRootRuns(2)) << root.logSinceStart().toStdString();
    EXPECT_EQ(rootRuns(), (QStringList{run(QStringLiteral("mac_screen_sharing_control.pl stop")), startRun()}));
    EXPECT_EQ(polkit->dialogs().size(), 1);
    EXPECT_TRUE(waitForQt([&] { return cm->reconnectAfterAutoStart(); }));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(ScreenSharingControl::isScreenSharingPasswordAccessEnabled());
    cm->cancelConnect();

    const qsizetype logMark = root.logSinceStart().size();
    const int checks = polkit->checks();
    QTest::mouseClick(main().connectButton, Qt::LeftButton);
    ASSERT_TRUE(waitForQt([&] { return root.logSinceStart().mid(logMark).contains(QStringLiteral("Validating credentials.")); }))
        << root.logSinceStart().mid(logMark).toStdString();
    EXPECT_FALSE(root.logSinceStart().mid(logMark).contains(QStringLiteral("Screen sharing password access flag not set.")));
    EXPECT_EQ(rootRuns().size(), 2);
    EXPECT_EQ(polkit->dialogs().size(), 1);
    EXPECT_EQ(polkit->checks(), checks);
}

// The real program with polkit's password dialog left open by the user: the
// window lives (its busy indicator moves), and a quit, by Ctrl+Q in the window
// or SIGTERM, withdraws the question at polkit, saves the settings and signs
// out (the XMPP stream ended by the agent where it signed in), exit status 0.
struct OpenQuestion {
    const char* name;
    // Signed in while the question is open: the user types the account
    // password, which is also the VNC password, and the connect hands it to
    // the managed server that runs. Otherwise the agent's start with
    // auto-start on and no server asks to start one.
    bool signedIn;
    bool ctrlQ;  // else SIGTERM
};

void PrintTo(const OpenQuestion& c, std::ostream* os)
{
    *os << c.name;
}

// The window's picture, as the X server has it.
QByteArray windowPicture(const XSession& x, unsigned long window)
{
    QProcess xwd;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), QString::fromStdString(x.name()));
    xwd.setProcessEnvironment(environment);
    xwd.start(QStringLiteral("xwd"), {QStringLiteral("-silent"), QStringLiteral("-id"), QString::number(window)});
    if (!xwd.waitForFinished(30000))
        xwd.kill();
    return xwd.readAllStandardOutput();
}

// The real program on an X server of the case's own, signing in with the
// account's XMPP server.
struct ProgramOnX {
    explicit ProgramOnX(const AgentAccount& account) : run(environment(account, x))
    {
        run.start();
        window = x.windowTitled("Corvane Connect");
    }
    static std::vector<std::string> environment(const AgentAccount& account, const XSession& x)
    {
        std::vector<std::string> env = account.env();
        for (const std::string& entry : x.env())
            env.push_back(entry);
        return env;
    }
    // A window whose thread waits draws nothing new: this one's busy
    // indicator moves.
    bool drawnAnew() const
    {
        const QByteArray first = windowPicture(x, window);
        return !first.isEmpty() && waitUntil([&] { return windowPicture(x, window) != first; }, 60s);
    }
    // Ctrl+Q in the window, or SIGTERM to the program.
    void quit(bool ctrlQ)
    {
        if (ctrlQ) {
            x.activate(window);
            x.run({"xdotool", "key", "--clearmodifiers", "ctrl+q"});
        } else {
            run.process->signalGroup(SIGTERM);
        }
    }

    XSession x{true, false};
    AgentRun run;
    unsigned long window = 0;
};

// A case of the real program as this user, beside the test's polkit: a
// settings world with the account stored, and its XMPP server.
class RealProgram : public testing::Test {
protected:
    void SetUp() override
    {
        const QByteArray bus = qgetenv("CORVANE_TEST_SYSTEM_BUS");
        if (::geteuid() == 0 || bus.isEmpty())
            GTEST_SKIP() << "run by administrator_rights_process_test, as another user beside its polkit";
        root = std::make_unique<DesktopTestRoot>();
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", bus);
        polkit = std::make_unique<PolkitStandIn>(QString::fromLatin1(bus));
        account = std::make_unique<AgentAccount>();
    }

    std::unique_ptr<DesktopTestRoot> root;
    std::unique_ptr<PolkitStandIn> polkit;
    std::unique_ptr<AgentAccount> account;
};

class QuestionLeftOpen : public RealProgram, public testing::WithParamInterface<OpenQuestion> {};

TEST_P(QuestionLeftOpen, TheWindowLivesAndAQuitWithdrawsIt)
{
    const OpenQuestion& c = GetParam();
    polkit->setAnswers({QStringLiteral("wait")});
    OptionsManager* om = OptionsManager::sharedOptionsManager();
    const std::string password = om->password().toStdString();
    om->setAlwaysAllowAutoVNCStart(!c.signedIn);
    om->setAutoManageVNCPassword(c.signedIn);
    if (c.signedIn)
        om->setPassword(QString());
    om->saveOptions();
    if (c.signedIn) {
        setManagedServerRunning();
        root->setPasswordAccessEnabled();
    }
    ProgramOnX program(*account);
    ASSERT_NE(program.window, 0ul) << program.run.output() << program.x.describe();
    XSession& x = program.x;
    AgentRun& run = program.run;
    const unsigned long window = program.window;
    if (c.signedIn) {
        // Return in the account fields asks for the password, then takes it.
        x.activate(window);
        x.run({"xdotool", "key", "--clearmodifiers", "Return"});
        ASSERT_TRUE(run.waitForOutput("Validating credentials.")) << run.output();
        x.run({"xdotool", "type", "--delay", "20", password});
        x.run({"xdotool", "key", "--clearmodifiers", "Return"});
    }
    ASSERT_TRUE(waitUntil([&] { return polkit->openDialogs().size() == 1; }, 90s)) << run.output();
    if (c.signedIn) {
        ASSERT_TRUE(run.waitForOutput("Signed in.", 90s)) << run.output() << account->prosody->logText();
    }
    EXPECT_NE(run.output().find("Waiting for the administrator password."), std::string::npos) << run.output();
    EXPECT_TRUE(program.drawnAnew()) << "the window is drawn anew";
    // Only the quit writes the settings from here on.
    ASSERT_TRUE(QFile::remove(root->settingsFile()));

    program.quit(c.ctrlQ);
    const std::string out = expectOrderlyQuit(*run.process, root->settingsFile());
    // The question is taken back first.
    const auto quit = out.find("applicationWillTerminate");
    const auto withdrawn = out.find("The administrator password question was withdrawn.", quit);
    EXPECT_NE(withdrawn, std::string::npos) << out;
    EXPECT_LT(withdrawn, out.find("saving options...", quit)) << out;
    const QStringList asked = polkit->dialogIds();
    EXPECT_EQ(asked.size(), 1);
    EXPECT_EQ(polkit->withdrawals(), asked) << "the question is withdrawn at polkit";
    EXPECT_TRUE(polkit->openDialogs().isEmpty());
    if (c.signedIn)
        expectStreamClosedByAgent(*account->prosody);
}

INSTANTIATE_TEST_SUITE_P(AsUser, QuestionLeftOpen,
                         testing::Values(OpenQuestion{"AtStartCtrlQ", false, true},
                                         OpenQuestion{"SignedInCtrlQ", true, true},
                                         OpenQuestion{"SignedInSigterm", true, false}),
                         [](const testing::TestParamInfo<OpenQuestion>& info) { return std::string(info.param.name); });

// The real program while a helper it started takes long (until the case lets
// it go): the window is drawn anew while the helper runs, and a quit (Ctrl+Q
// or SIGTERM) ends the program in order without waiting for the helper,
// which then ends its work by itself; nothing the quit dropped runs after.
class RootRunUnderWay : public RealProgram, public testing::WithParamInterface<bool> {};

TEST_P(RootRunUnderWay, TheWindowLivesAndAQuitEndsTheProgramAtOnce)
{
    const bool ctrlQ = GetParam();
    polkit->setAnswers({QStringLiteral("authenticate")});
    OptionsManager* om = OptionsManager::sharedOptionsManager();
    om->setAlwaysAllowAutoVNCStart(true);
    om->setAutoManageVNCPassword(false);
    om->saveOptions();
    holdRootRuns(true);
    ASSERT_FALSE(HasFatalFailure());
    ProgramOnX program(*account);
    ASSERT_NE(program.window, 0ul) << program.run.output() << program.x.describe();
    ASSERT_TRUE(waitUntil([&] { return lines(QStringLiteral("started")).size() == 1; }, 90s)) << program.run.output();
    const QString held = lines(QStringLiteral("started")).constFirst();
    EXPECT_TRUE(program.drawnAnew()) << "the window is drawn anew";
    EXPECT_TRUE(runStillRuns(held));
    // Only the quit writes the settings from here on.
    ASSERT_TRUE(QFile::remove(root->settingsFile()));

    program.quit(ctrlQ);
    const std::string out = expectOrderlyQuit(*program.run.process, root->settingsFile());
    // The program did not wait for the helper, which runs on to its end.
    EXPECT_TRUE(runStillRuns(held)) << out;
    EXPECT_TRUE(lines(QStringLiteral("root-runs")).isEmpty());
    holdRootRuns(false);
    EXPECT_TRUE(waitUntil([&] { return lines(QStringLiteral("root-runs")).size() == 1; }, 60s));
    EXPECT_TRUE(waitUntil([&] { return !runStillRuns(held); }, 60s));
    EXPECT_EQ(lines(QStringLiteral("started")).size(), 1);
}

INSTANTIATE_TEST_SUITE_P(AsUser, RootRunUnderWay, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "CtrlQ" : "Sigterm");
                         });

} // namespace
