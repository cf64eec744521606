// The engine's own reconnect, seen through the controller: prosody paused past
// the ping time-out and resumed, while the main thread runs its loop and while
// it is busy from before the reconnect until the engine has signed in again.
// Either way the old session's proxy goes, the new session is armed and a
// viewer reaches the VNC server (a real Xvnc) through the new proxy.

#include "ControllerTestSupport.h"

#include "JingleClient.h"
#include "Wait.h"

#include <QPointer>

using namespace corvane::test;
using namespace std::chrono_literals;

namespace {

struct ReconnectCase {
    const char* name;
    // The main thread stays out of its event loop from the pause until the
    // engine is signed in again, so the reports 4, 2 and 1 all wait in its queue.
    bool mainThreadBusy;
};

void PrintTo(const ReconnectCase& c, std::ostream* os)
{
    *os << c.name;
}

class EngineReconnect : public testing::TestWithParam<ReconnectCase> {};

TEST_P(EngineReconnect, TearsDownTheOldSessionAndArmsTheNewOne)
{
    ServingXvnc serving;
    if (HasFatalFailure())
        return;
    ControllerWorld& world = serving.world;
    ControllerProsody& prosody = serving.prosody;
    ConnectionManager* cm = serving.controller();
    JingleClient* jc = cm->jingleClient();
    const QString jid = cm->fullJid();
    ASSERT_EQ(cm->globalDelegateID(), 1);
    const QPointer<ServerProxy> oldProxy = cm->listeningServerProxy();
    const int attempts = cm->currentLoginAttempt();
    const qsizetype signedIn = world.logCount(QStringLiteral("Signed in."));

    // The engine's ping finds the paused server (10 s period, 2 s for the
    // answer) and the engine reconnects on its own once it is back.
    prosody.server->pause();
    if (GetParam().mainThreadBusy) {
        // Read straight from the engine: nothing of the main loop runs here.
        ASSERT_TRUE(waitUntil([&] { return jc->getLoginState() == 4; }, 60s));
        prosody.server->resume();
        ASSERT_TRUE(waitUntil([&] { return jc->getLoginState() == 1; }, 90s)) << prosody.server->logText();
        EXPECT_EQ(cm->listeningServerProxy(), oldProxy.data()) << "no report has been handled yet";
    } else {
        ASSERT_TRUE(QTest::qWaitFor([&] { return oldProxy.isNull(); }, 60000)) << world.log().toStdString();
        EXPECT_TRUE(cm->fullJid().isNull()) << "the reconnect report releases the full JID";
        prosody.server->resume();
    }
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return world.logCount(QStringLiteral("Signed in.")) > signedIn && jc->getLoginState() == 1; }, 90000))
        << world.log().toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return oldProxy.isNull(); }, 30000)) << "the old session's proxy is gone";

    // One arming per sign-in since the pause, and a login time-out for the
    // reconnect report and for the sign-in after it.
    const int signIns = int(world.logCount(QStringLiteral("Signed in.")) - signedIn);
    EXPECT_EQ(cm->globalDelegateID(), 1 + signIns);
    EXPECT_GE(cm->currentLoginAttempt(), attempts + 2);
    ASSERT_NE(cm->listeningServerProxy(), nullptr);
    EXPECT_EQ(cm->listeningServerProxy()->serverPort(), serving.xvnc.rfbPort());
    EXPECT_EQ(cm->fullJid(), jid);
    EXPECT_EQ(world.window->snapshots.last().loginState, 1);

    // A viewer reaches the VNC server through the new session's proxy.
    TunnelViewer viewer;
    openTunnel(viewer, prosody.server->c2sPort(), "VIEW0001", jid, [&] { return world.log().toStdString(); });
    if (HasFatalFailure())
        return;
    EXPECT_EQ(viewer.greeting, QByteArray("RFB 003.008\n"));
    EXPECT_EQ(cm->activeServerProxies().size(), 1);
    EXPECT_EQ(cm->globalDelegateID(), 2 + signIns) << "the next client's proxy is armed";
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineReconnect,
                         testing::Values(ReconnectCase{"MainThreadFree", false}, ReconnectCase{"MainThreadBusy", true}),
                         [](const testing::TestParamInfo<ReconnectCase>& info) { return std::string(info.param.name); });

} // namespace
