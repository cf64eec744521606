// The connect sequence step by step: the connect button's decision, the
// sequence's failure rows and the fixed texts, against the real discovery,
// lock files, VNC probe and engine (signing in to servers that never answer).

#include "ControllerTestSupport.h"

#include "ChildProcess.h"
#include "JingleClient.h"
#include "ScopedEnv.h"
#include "SleepWakeMonitor.h"
#include "VNCProbe.h"
#include "VNCService.h"
#include "Wait.h"

#include <QFile>
#include <QPointer>

#include <functional>
#include <pwd.h>
#include <unistd.h>

using namespace corvane::test;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<VNCService> vncRecord(quint16 port)
{
    auto vnc = std::make_shared<VNCService>();
    vnc->setName(QStringLiteral("test"));
    vnc->setIp(QStringLiteral("127.0.0.1"));
    vnc->setPort(port);
    return vnc;
}

// A port on 127.0.0.1 where nothing listens: connections are refused.
quint16 closedPort()
{
    // Used where the probe should be refused at once, so the sequence moves on to the sign-in
    // without waiting for a greeting.
    return closedTcpPort();
}

// Traces the three states. Before any set, value() is false. willUpdateValue moves to Updating but
// keeps the last value, so a rerun step still reports true until its new outcome is set.
// setCurrentState can put a variable back to NotStarted.
TEST(StateVariable, StartsNotStartedAndKnowsItsValueOnceSet)
{
    StateVariable v;
    EXPECT_EQ(v.currentState(), StateVariable::StateVariableNotStarted);
    EXPECT_FALSE(v.value());
    v.willUpdateValue();
    EXPECT_EQ(v.currentState(), StateVariable::StateVariableUpdating);
    v.setValue(true);
    EXPECT_EQ(v.currentState(), StateVariable::StateVariableKnown);
    EXPECT_TRUE(v.value());
    v.willUpdateValue();
    EXPECT_TRUE(v.value()) << "a running step keeps its last outcome";
    v.setCurrentState(StateVariable::StateVariableNotStarted);
    EXPECT_TRUE(v.isNotStarted());
}

// Each row is a code and the exact warning it maps to. 0 maps to the empty string, and 13, 14, 15,
// 16 and 18 each have their own text. Every other code, including ones the engine does not define,
// negative ones and 1 << 30, falls back to the generic connection text.
TEST(ConnectionManagerTexts, WarningForEveryErrorCode)
{
    const QString couldNot = QStringLiteral("Could not connect. Please check internet connection and network settings");
    const struct {
        int code;
        QString warning;
    } rows[] = {
        {0, QStringLiteral("")},
        {13, QStringLiteral("Your email and/or password is incorrect.")},
        {14, QStringLiteral("Timed out while trying to connect possibly due to a bad Internet connection.")},
        {15, QStringLiteral("The server stopped responding, possibly due to a bad Internet connection.")},
        {16, QStringLiteral("The network isn't active, possibly due to a bad Internet connection.")},
        {18, QStringLiteral("You've signed in from another location, and have been disconnected here.")},
        {5, couldNot},
        {17, couldNot},
        {1, couldNot},
        {12, couldNot},
        // Codes the engine does not define still get a text.
        {19, couldNot},
        {-1, couldNot},
        {1 << 30, couldNot},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ConnectionManager::warningForError(row.code), row.warning) << row.code;
}

// A fresh controller is the shared instance. Four of the steps checked here, and the probe step,
// start not started, while the application list is built on its own and reaches Known and true.
// Both sleep flags start true, nothing is counting down, and there is no JID or warning.
TEST(ConnectionManagerTexts, CreationStateConnectionTypeAndUserName)
{
    ControllerWorld world;
    ConnectionManager* cm = world.controller();
    EXPECT_EQ(ConnectionManager::sharedConnectionManager(), cm);
    for (const StateVariable* v : {&cm->credentialsValidated(), &cm->loggedInOnlyOnce(), &cm->vncServiceFound(),
                                   &cm->sshServiceFound(), &cm->vncServiceProbed()})
        EXPECT_TRUE(v->isNotStarted());
    EXPECT_TRUE(QTest::qWaitFor([&] { return cm->applicationListBuilt().isKnown(); }, 60000));
    EXPECT_TRUE(cm->applicationListBuilt().value());
    EXPECT_EQ(cm->timeLeftUntilReconnect(), 0);
    EXPECT_EQ(cm->reconnectTimer(), nullptr);
    EXPECT_FALSE(cm->reconnectAfterAutoStart());
    EXPECT_EQ(cm->currentLoginAttempt(), 0);
    EXPECT_EQ(cm->globalDelegateID(), 0);
    EXPECT_TRUE(cm->wasConnectedBeforeSleep());
    EXPECT_TRUE(cm->successfullyWoken());
    EXPECT_TRUE(cm->fullJid().isNull());
    EXPECT_FALSE(ConnectionManager::isTiger());
    EXPECT_EQ(cm->getJingleLoginState(), 0);
    EXPECT_EQ(cm->getWarning(), QStringLiteral(""));
    const SleepWakeMonitor::WakeTimeReading wake = SleepWakeMonitor::readWakeTime();
    ASSERT_TRUE(wake.ok());
    // The offset only grows, and only across a suspend.
    EXPECT_LE(cm->lastWakeTime().seconds, wake.time.seconds);

    // The connection method maps 0 to HTTPS, 1 to HTTP and 2 to XMPP. Values outside that range,
    // such as 5 or -3, fall back to HTTPS.
    const struct {
        qint32 method;
        const char* type;
    } methods[] = {{0, "JingleConnectionHTTPS"}, {1, "JingleConnectionHTTP"}, {2, "JingleConnectionXMPP"},
                   {5, "JingleConnectionHTTPS"}, {-3, "JingleConnectionHTTPS"}};
    for (const auto& m : methods) {
        world.om->setGoogleConnectionMethod(m.method);
        EXPECT_STREQ(cm->jingleConnectionType(), m.type) << m.method;
    }

    // The password database's full name: GECOS up to the first comma, else the login name.
    const passwd* me = getpwuid(getuid());
    ASSERT_NE(me, nullptr);
    // Takes the GECOS field up to its first comma; for example "Full Name,Room,," gives "Full
    // Name". An empty field, or a null one, falls back to the login name.
    QString expected = QString::fromUtf8(me->pw_gecos ? me->pw_gecos : "").section(QLatin1Char(','), 0, 0);
    if (expected.isEmpty())
        expected = QString::fromUtf8(me->pw_name);
    EXPECT_EQ(ConnectionManager::fullUserName(), expected);
    EXPECT_FALSE(ConnectionManager::fullUserName().contains(QLatin1Char(',')));
}

// --- the connect sequence's failure rows ---------------------------------------------------

struct ConnectRow {
    // Printed by PrintTo and used as the generated test name, so it must hold only letters, digits
    // and underscores.
    const char* name;
    // Runs the row; ASSERTs inside.
    std::function<void(ControllerWorld&)> run;
};

// Lets gtest print a row by its name instead of dumping the bytes of the std::function.
void PrintTo(const ConnectRow& row, std::ostream* os)
{
    *os << row.name;
}

class ConnectSequence : public testing::TestWithParam<ConnectRow> {};

// Each row gets a world of its own. An ASSERT inside a row ends only the row function, which is
// harmless because nothing follows it here.
TEST_P(ConnectSequence, Row)
{
    ControllerWorld world;
    GetParam().run(world);
}

// With no password, validation fails before the lock or the search. The search's line is absent
// from the lines found, the credentials step is the only one set (N), and the window is told of
// the change once.
void emptyPassword(ControllerWorld& w)
{
    w.om->setPassword(QString());
    ConnectionManager* cm = w.controller();
    cm->connect();
    EXPECT_EQ(w.logLines({QStringLiteral("Connecting..."), QStringLiteral("Validating credentials."),
                          QStringLiteral("Starting service discovery...")}),
              (QStringList{QStringLiteral("Connecting..."), QStringLiteral("Validating credentials.")}));
    EXPECT_EQ(stepsText(*cm), QStringLiteral("N----"));
    EXPECT_EQ(w.window->events, QStringList{QStringLiteral("changed")});
    EXPECT_FALSE(QFile::exists(w.shortLockPath())) << "no lock is taken without credentials";
}

// Another process holding the lock file stands in for a second copy of the agent. The first
// connect must then stop at the lock step, and after the holder exits a second connect must pass
// it.
void lockHeldElsewhere(ControllerWorld& w)
{
    // Another copy of the agent for the same account: a process holding the lock.
    // -o: only flock itself holds the lock, not the command it runs.
    ChildProcess holder({"flock", "-o", "-x", w.shortLockPath().toStdString(), "sleep", "600"});
    holder.start();
    // A probe with -n fails at once when the lock is held, so it reports 0 only while the lock is
    // free.
    const auto lockFree = [&] {
        ChildProcess probe({"flock", "-n", w.shortLockPath().toStdString(), "true"});
        probe.start();
        return probe.wait(30s) == std::optional<int>(0);
    };
    // Waits until the holder really has the lock before connecting; otherwise the controller could
    // win the race and take it first.
    ASSERT_TRUE(waitUntil([&] { return !lockFree(); }, 30s));
    ConnectionManager* cm = w.controller();
    cm->connect();
    EXPECT_EQ(stepsText(*cm), QStringLiteral("YN---"));
    EXPECT_EQ(w.logCount(QStringLiteral("Starting service discovery...")), 0);
    // One change for the connect and one for the failed lock step.
    EXPECT_EQ(w.window->events, (QStringList{QStringLiteral("changed"), QStringLiteral("changed")}));

    // Once the other copy has gone, the next connect gets the lock and searches.
    holder.terminate();
    // Terminating the holder releases the lock only when its process is gone, so this waits for
    // that instead of connecting straight away.
    ASSERT_TRUE(waitUntil(lockFree, 30s));
    cm->connect();
    EXPECT_EQ(stepsText(*cm), QStringLiteral("YYu--"));
    EXPECT_EQ(w.logCount(QStringLiteral("Starting service discovery...")), 1);
}

// A record left from before must be cleared by connect itself, since it is null while the search
// still runs. With nothing announced and Screen Sharing not running, the VNC step fails, the
// window gets notReady and no probe starts.
void noVNCService(ControllerWorld& w)
{
    ConnectionManager* cm = w.controller();
    // An earlier connect's record does not survive a new search.
    w.om->setVncService(vncRecord(5999));
    cm->connect();
    EXPECT_EQ(stepsText(*cm), QStringLiteral("YYu--"));
    EXPECT_EQ(w.om->vncService(), nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.window->notReady > 0; }, 60000));
    EXPECT_EQ(stepsText(*cm), QStringLiteral("YYN--"));
    EXPECT_EQ(w.om->vncService(), nullptr);
    EXPECT_EQ(w.window->events.last(), QStringLiteral("notReady"));
    EXPECT_EQ(w.logCount(QStringLiteral("Launching VNCProbe")), 0);
    EXPECT_EQ(w.logCount(QStringLiteral("Both Screen Sharing and Remote Management are not running.")), 1);
}

void screenSharingFallbackAndFailedProbe(ControllerWorld& w)
{
    if (!NetworkNamespace::available())
        GTEST_SKIP() << "needs root for a network namespace of its own";
    // In a namespace of its own nothing listens on 127.0.0.1:5900, so the probe fails.
    NetworkNamespace netns;
    netns.run({"ip", "link", "set", "lo", "up"});
    HangingXmpp xmpp;
    w.setScreenSharingRunning(true);
    ConnectionManager* cm = w.controller();
    cm->connect();
    ASSERT_TRUE(w.waitForLog(QStringLiteral("Can login, setting credentials and login target")));
    EXPECT_EQ(w.logCount(QStringLiteral(
                  "Local VNC service not found via Bonjour, but it is running.  Applying default settings")),
              1);
    const std::shared_ptr<VNCService> vnc = w.om->vncService();
    ASSERT_TRUE(vnc);
    EXPECT_EQ(vnc->name(), QStringLiteral("localhost"));
    EXPECT_EQ(vnc->ip(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(vnc->port(), 5900);
    EXPECT_EQ(vnc->serviceType(), ServiceTypeVNC);
    EXPECT_EQ(vnc->version(), QStringLiteral("")) << "a failed probe leaves the record as it was";
    EXPECT_EQ(w.logCount(QStringLiteral("Launching VNCProbe for 127.0.0.1:5900")), 1);
    EXPECT_EQ(stepsText(*cm), QStringLiteral("YYY-Y"));
    EXPECT_EQ(cm->jingleClient()->getLoginTarget(), 2);
    EXPECT_EQ(w.window->notReady, 0);
    // The window sees four snapshots in order: credentials, then the search, then the probe
    // running, then the probe done.
    EXPECT_EQ(w.window->stepHistory(),
              (QStringList{QStringLiteral("Y----"), QStringLiteral("YYu--"), QStringLiteral("YYY-u"),
                           QStringLiteral("YYY-Y")}));
    ASSERT_TRUE(xmpp.server.accepted() > 0 || QTest::qWaitFor([&] { return xmpp.server.accepted() > 0; }, 60000));
}

// A press while the search runs clears the search step without logging a cancel. A report that
// arrives afterwards is logged as not discovering and dropped, leaving no record and no notReady.
void searchCancelled(ControllerWorld& w)
{
    ConnectionManager* cm = w.controller();
    cm->connect();
    EXPECT_TRUE(cm->areLocalServicesUpdating());
    cm->userRequestedConnectionStateChange();
    EXPECT_EQ(stepsText(*cm), QStringLiteral("YY---"));
    EXPECT_EQ(w.logCount(QStringLiteral("Canceling connect...")), 0);
    // The search runs to its end and reports to nobody.
    w.cm->discoveredServices({vncRecord(5901)});
    EXPECT_EQ(w.logCount(QStringLiteral("Not discovering anymore, returning.")), 1);
    EXPECT_EQ(w.om->vncService(), nullptr);
    EXPECT_EQ(stepsText(*cm), QStringLiteral("YY---"));
    EXPECT_EQ(w.window->notReady, 0);
}

// The silent server accepts but never greets, so the probe is still waiting when the button is
// pressed.
void probeCancelled(ControllerWorld& w)
{
    SilentServer vncServer;
    ConnectionManager* cm = w.controller();
    cm->connect();
    cm->discoveredServices({vncRecord(vncServer.port())});
    EXPECT_EQ(stepsText(*cm), QStringLiteral("YYY-u"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return vncServer.accepted() == 1; }, 60000));
    cm->userRequestedConnectionStateChange();
    EXPECT_EQ(stepsText(*cm), QStringLiteral("YYY--"));
    // A probe's report after the cancel is dropped: no sign-in follows.
    auto* finished = new VNCProbe();
    finished->probeFailed();
    QPointer<VNCProbe> watch(finished);
    cm->probeDidComplete(finished);
    EXPECT_EQ(w.logCount(QStringLiteral("Logging in")), 0);
    EXPECT_EQ(stepsText(*cm), QStringLiteral("YYY--"));
    EXPECT_EQ(cm->jingleClient()->getLoginTarget(), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return watch.isNull(); }, 30000)) << "the dropped probe is deleted";
}

// The server on the fallback port accepts the probe's connection and closes before any greeting.
// The probe failing must not stop the sign-in: the record keeps an empty version and no DH
// support, the login timer starts once and the engine dials the hanging XMPP server.
void failedProbeStillSignsIn(ControllerWorld& w)
{
    if (!NetworkNamespace::available())
        GTEST_SKIP() << "needs root for a network namespace of its own";
    // The Screen Sharing fallback's port, in a namespace of its own.
    NetworkNamespace netns;
    netns.run({"ip", "link", "set", "lo", "up"});
    SilentServer vncServer(5900);
    HangingXmpp xmpp;
    w.setScreenSharingRunning(true);
    ConnectionManager* cm = w.controller();
    cm->connect();
    ASSERT_TRUE(QTest::qWaitFor([&] { return vncServer.accepted() == 1; }, 60000));
    // The server closes before a greeting: the probe fails.
    vncServer.closeAll();
    ASSERT_TRUE(w.waitForLog(QStringLiteral("Can login, setting credentials and login target")));
    EXPECT_EQ(stepsText(*cm), QStringLiteral("YYY-Y"));
    EXPECT_EQ(w.om->vncService()->version(), QStringLiteral(""));
    EXPECT_FALSE(w.om->vncService()->supportsDHAuthentication());
    EXPECT_EQ(cm->jingleClient()->getLoginTarget(), 2);
    EXPECT_EQ(w.logCount(QStringLiteral("Starting Jingle Login Timeout timer 1, state")), 1);
    // The engine goes on to sign in to the service that never answers.
    ASSERT_TRUE(QTest::qWaitFor([&] { return xmpp.server.accepted() > 0; }, 60000));
    // State 2 is the value the engine holds while the hanging server never answers.
    ASSERT_TRUE(QTest::qWaitFor([&] { return cm->getJingleLoginState() == 2; }, 60000));
}

// Something listens where a service was announced and does not answer as a
// VNC server (any local user may announce one of root's ports): it is passed
// over as if it had not been announced, and with Screen Sharing not running
// the local services are not ready.
void announcedServiceThatIsNoVncServer(ControllerWorld& w)
{
    // The listener accepts and then closes without a greeting, so the probe of an announced port
    // fails. The record is dropped, and because Screen Sharing is not marked running no default
    // record replaces it and no sign-in is started.
    SilentServer notVnc;
    ConnectionManager* cm = w.controller();
    cm->connect();
    cm->discoveredServices({vncRecord(notVnc.port())});
    ASSERT_TRUE(QTest::qWaitFor([&] { return notVnc.accepted() == 1; }, 60000));
    notVnc.closeAll();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.window->notReady > 0; }, 60000)) << w.log().toStdString();
    EXPECT_EQ(w.logCount(QStringLiteral("The service announced at 127.0.0.1:%1 does not answer as a VNC server; "
                                        "passing it over")
                             .arg(notVnc.port())),
              1);
    EXPECT_EQ(stepsText(*cm), QStringLiteral("YYN--"));
    EXPECT_EQ(w.om->vncService(), nullptr);
    EXPECT_EQ(w.logCount(QStringLiteral("Logging in")), 0);
    EXPECT_EQ(cm->jingleClient()->getLoginTarget(), 0);
}

// With SSH enabled both searches run at once (two u's). The VNC step succeeds through the Screen
// Sharing fallback, but no SSH record turns up, so the services are not ready and no probe is
// launched.
void sshOptionWithoutSSHService(ControllerWorld& w)
{
    w.om->setIsSSHEnabled(true);
    w.setScreenSharingRunning(true);
    ConnectionManager* cm = w.controller();
    cm->connect();
    EXPECT_EQ(stepsText(*cm), QStringLiteral("YYuu-"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.window->notReady > 0; }, 60000));
    EXPECT_EQ(stepsText(*cm), QStringLiteral("YYYN-"));
    EXPECT_FALSE(cm->areLocalServicesReady());
    EXPECT_EQ(w.logCount(QStringLiteral("Launching VNCProbe")), 0);
    // With the SSH option on, currentService is the SSH record, which is still null here even
    // though a VNC record exists.
    EXPECT_EQ(cm->currentService(), nullptr) << "with the SSH option the current service is the SSH record";
    EXPECT_TRUE(w.om->vncService());
}

// The name generator reuses each row's name, so every row shows up as its own test.
INSTANTIATE_TEST_SUITE_P(Rows, ConnectSequence,
                         testing::Values(ConnectRow{"EmptyPassword", emptyPassword},
                                         ConnectRow{"LockHeldByAnotherProcess", lockHeldElsewhere},
                                         ConnectRow{"NoVNCServiceWithoutScreenSharing", noVNCService},
                                         ConnectRow{"ScreenSharingFallbackAndFailedProbe",
                                                    screenSharingFallbackAndFailedProbe},
                                         ConnectRow{"SearchCancelled", searchCancelled},
                                         ConnectRow{"ProbeCancelled", probeCancelled},
                                         ConnectRow{"FailedProbeStillSignsIn", failedProbeStillSignsIn},
                                         ConnectRow{"AnnouncedServiceThatIsNoVncServer",
                                                    announcedServiceThatIsNoVncServer},
                                         ConnectRow{"SSHOptionWithoutSSHService", sshOptionWithoutSSHService}),
                         [](const testing::TestParamInfo<ConnectRow>& info) { return std::string(info.param.name); });

// --- the connect button ---------------------------------------------------------------------

struct ButtonRow {
    // Used as the generated test name, so it must be a valid identifier.
    const char* name;
    // Brings the controller into the state; returns what must keep running.
    std::function<std::shared_ptr<void>(ControllerWorld&)> setUp;
    // The first of "Connecting...", "Canceling connect...", "Disconnecting..." the press logs, or "".
    QString logged;
    // The steps after the press.
    QString stepsAfter;
    // Seconds left on the reconnect countdown after the press; 0 also requires that no reconnect
    // timer exists.
    int countdownAfter;
    // What getLoginTarget reports after the press.
    int targetAfter;
};

void PrintTo(const ButtonRow& row, std::ostream* os)
{
    *os << row.name;
}

class ConnectButton : public testing::TestWithParam<ButtonRow> {};

TEST_P(ConnectButton, Decides)
{
    ControllerWorld world;
    // A one-hour tick keeps any countdown started by a row from ticking during the test, so its
    // remaining seconds stay as set.
    ConnectionManager::timings().reconnectTick = std::chrono::hours(1);
    const ButtonRow& row = GetParam();
    std::shared_ptr<void> keep = row.setUp(world);
    ConnectionManager* cm = world.controller();
    // Only the log written after this mark is searched, so lines from the row's set-up do not
    // count as the press's.
    const qsizetype mark = world.log().size();
    cm->userRequestedConnectionStateChange();
    const QString pressLog = world.log().mid(mark);
    QString first;
    qsizetype at = -1;
    // Picks the line that appears earliest in the press's log, not the first in this list. For
    // example, "Canceling connect..." at offset 0 and "Connecting..." at offset 40 yield the
    // cancel.
    for (const char* line : {"Connecting...", "Canceling connect...", "Disconnecting..."}) {
        const qsizetype i = pressLog.indexOf(QLatin1String(line));
        if (i >= 0 && (at < 0 || i < at)) {
            at = i;
            first = QLatin1String(line);
        }
    }
    EXPECT_EQ(first, row.logged);
    EXPECT_EQ(stepsText(*cm), row.stepsAfter);
    EXPECT_EQ(cm->timeLeftUntilReconnect(), row.countdownAfter);
    EXPECT_EQ(cm->jingleClient()->getLoginTarget(), row.targetAfter);
    if (row.countdownAfter == 0) {
        EXPECT_EQ(cm->reconnectTimer(), nullptr);
    }
}

// Only creates the controller; nothing needs to outlive the set-up.
std::shared_ptr<void> idle(ControllerWorld& w)
{
    w.controller();
    return nullptr;
}

// A countdown started while the search runs: the press must cancel the connect and clear the
// countdown, yet it leaves the search step still running.
std::shared_ptr<void> countdownDuringSearch(ControllerWorld& w)
{
    w.controller()->connect();
    w.cm->attemptReconnect();
    return nullptr;
}

std::shared_ptr<void> searching(ControllerWorld& w)
{
    w.controller()->connect();
    return nullptr;
}

std::shared_ptr<void> probing(ControllerWorld& w)
{
    // Returned as shared_ptr<void> so the silent server outlives the set-up and keeps the probe
    // waiting through the press. It is destroyed when the test body ends.
    auto server = std::make_shared<SilentServer>();
    w.controller()->connect();
    w.cm->discoveredServices({vncRecord(server->port())});
    EXPECT_TRUE(QTest::qWaitFor([&] { return server->accepted() == 1; }, 60000));
    return server;
}

// Signing in to a service that accepts and never answers.
std::shared_ptr<void> signingIn(ControllerWorld& w)
{
    // The record points at a closed port, so the probe is refused quickly and the sign-in moves on
    // to the XMPP server that accepts and never answers.
    auto keep = std::make_shared<HangingXmpp>();
    w.controller()->connect();
    w.cm->discoveredServices({vncRecord(closedPort())});
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.cm->getJingleLoginState() == 2; }, 60000));
    return keep;
}

// Pressing during the search or the probe logs none of the three lines. Pressing while signing in
// logs a cancel and keeps the steps as they were, ending with the probe step set.
INSTANTIATE_TEST_SUITE_P(
    Rows, ConnectButton,
    testing::Values(ButtonRow{"SignedOutConnects", idle, QStringLiteral("Connecting..."), QStringLiteral("YYu--"), 0, 0},
                    ButtonRow{"CountdownBeforeSearchCancelsConnect", countdownDuringSearch,
                              QStringLiteral("Canceling connect..."), QStringLiteral("YYu--"), 0, 0},
                    ButtonRow{"SearchIsCancelled", searching, QString(), QStringLiteral("YY---"), 0, 0},
                    ButtonRow{"ProbeIsCancelled", probing, QString(), QStringLiteral("YYY--"), 0, 0},
                    ButtonRow{"SigningInCancels", signingIn, QStringLiteral("Canceling connect..."),
                              QStringLiteral("YYY-Y"), 0, 0}),
    [](const testing::TestParamInfo<ButtonRow>& info) { return std::string(info.param.name); });

} // namespace
