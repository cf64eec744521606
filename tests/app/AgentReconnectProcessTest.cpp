// The real program under Xvfb, signed in by itself on prosody, keeps serving
// after the server was paused past the engine's ping time-out and resumed: a
// viewer of the account then reaches the VNC server through a tunnel and the
// agent's proxy. Everything runs in a network namespace of the test's own,
// whose 127.0.0.1:5900 is the Xvnc the agent assumes when Screen Sharing runs.

#include "AgentProcess.h"
#include "DesktopTestSupport.h"

#include "OptionsManager.h"
#include "ProsodyServer.h"
#include "TestCA.h"

#include <QDir>

#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

using namespace corvane::test;
using namespace std::chrono_literals;

namespace {

// The local ports of this namespace's established IPv4 connections to serverPort on 127.0.0.1.
std::set<int> establishedClientPorts(std::uint16_t serverPort)
{
    std::set<int> ports;
    std::ifstream in("/proc/thread-self/net/tcp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        if (!(fields >> slot >> local >> remote >> state) || state != "01")
            continue;
        if (std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16) == serverPort)
            ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
    }
    return ports;
}

TEST(AgentProcessReconnect, ServesAViewerAfterTheServerWasPausedPastThePingTimeOut)
{
    if (!NetworkNamespace::available())
        GTEST_SKIP() << "needs root for a network namespace";
    NetworkNamespace netns;
    netns.run({"ip", "link", "set", "lo", "up"});
    DesktopTestRoot root;
    AgentAccount account;
    ProsodyServer& prosody = *account.prosody;
    XvncServer xvnc;
    xvnc.setRfbPort(5900);
    ASSERT_NO_THROW(xvnc.start());
    root.setScreenSharingRunning(true);
    root.setPasswordAccessEnabled();

    XSession x;
    std::vector<std::string> env = x.env();
    const std::vector<std::string> server = account.env();
    env.insert(env.end(), server.begin(), server.end());
    AgentRun run(env);
    run.start();
    ASSERT_TRUE(run.waitForOutput("Signed in.", 90s)) << run.output() << prosody.logText();
    const QString hostJid = waitForLockedFullJid(root.path("root/tmp"));
    ASSERT_FALSE(hostJid.isEmpty());
    const std::set<int> session = establishedClientPorts(prosody.c2sPort());
    ASSERT_EQ(session.size(), 1u) << "the agent's one XMPP connection";

    // The engine's ping (10 s period, 2 s for the answer) finds the paused
    // server and closes the session's connection.
    prosody.pause();
    ASSERT_TRUE(waitUntil([&] { return establishedClientPorts(prosody.c2sPort()).count(*session.begin()) == 0; },
                          60s))
        << run.output();
    prosody.resume();
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::string out = run.output();
            return out.find("Signed in.") != out.rfind("Signed in.");
        },
        120s))
        << run.output() << prosody.logText();
    EXPECT_EQ(lockedFullJid(root.path("root/tmp")), hostJid);

    // A viewer of the account reaches the VNC server through the agent.
    TunnelViewer viewer;
    openTunnel(viewer, prosody.c2sPort(), "VIEW0001", hostJid, [&] { return run.output(); });
    if (HasFatalFailure())
        return;
    EXPECT_EQ(viewer.greeting, QByteArray("RFB 003.008\n"));
    viewer.client->abort();
    viewer.engine->terminate();
    EXPECT_EQ(run.terminate(), 0) << run.output();
}

} // namespace
