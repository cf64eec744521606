// The real program started afresh again and again beside the user's own
// TigerVNC Xvnc with a password and its black-list, which refuses an address
// for a while once five of its connections ended without authenticating. Each
// start probes the server anew; afterwards a viewer with the password still
// gets in from 127.0.0.1, through a tunnel and directly. Everything runs in a
// network namespace of the test's own, whose 127.0.0.1:5900 is that Xvnc.

#include "AgentProcess.h"
#include "DesktopTestSupport.h"

#include "RfbLogin.h"
#include "TcpClient.h"
#include "XvncServer.h"

#include <gtest/gtest.h>

using namespace corvane::test;
using namespace std::chrono_literals;

namespace {

constexpr quint16 kScreenSharingPort = 5900;
constexpr char kVncPassword[] = "pw-Vnc12";

// The viewer's end of a tunnel as a byte stream.
RfbWire wireOf(QTcpSocket& socket)
{
    return RfbWire{[&socket](std::string_view data) {
                       return socket.write(data.data(), qint64(data.size())) == qint64(data.size()) && socket.flush();
                   },
                   [&socket](std::size_t n) -> std::optional<std::string> {
                       if (!QTest::qWaitFor([&] { return socket.bytesAvailable() >= qint64(n); }, 60000))
                           return std::nullopt;
                       return socket.read(qint64(n)).toStdString();
                   }};
}

TEST(AgentRestartsProcess, AViewerWithThePasswordGetsInAfterSevenStarts)
{
    if (!NetworkNamespace::available())
        GTEST_SKIP() << "needs root for a network namespace";
    NetworkNamespace netns;
    netns.run({"ip", "link", "set", "lo", "up"});
    DesktopTestRoot root;
    AgentAccount account;
    ProsodyServer& prosody = *account.prosody;
    // -SecurityTypes VncAuth with a password file, black-listing after five
    // connections as it comes. An address stays black-listed for the rest of
    // the test, however long the starts take: by default only for 10 s at first,
    // which a loaded machine may outlast between two starts.
    XvncServer xvnc(XvncServer::Security::VncAuth, kVncPassword);
    xvnc.setRfbPort(kScreenSharingPort);
    xvnc.addArguments({"-BlacklistTimeout", "3600"});
    ASSERT_NO_THROW(xvnc.start());
    root.setUsersOwnServerRunning();

    // Six starts that quit once signed in (each probed first), and a
    // seventh that stays to serve a tunnel. From the sixth on the probe's own
    // address is black-listed, and the program signs in all the same.
    constexpr int kStarts = 7;
    std::unique_ptr<AgentRun> run;
    for (int start = 1; start <= kStarts; ++start) {
        SCOPED_TRACE(testing::Message() << "start " << start);
        run = std::make_unique<AgentRun>(account.env());
        run->start();
        ASSERT_TRUE(run->waitForOutput("Signed in.", 90s)) << run->output() << xvnc.outputText();
        EXPECT_NE(run->output().find("Launching VNCProbe for 127.0.0.1:5900"), std::string::npos) << run->output();
        if (start < kStarts) {
            ASSERT_EQ(run->terminate(), 0) << run->output();
        }
    }
    EXPECT_TRUE(run->waitForOutput("The VNC server refused the probe")) << run->output();
    // Xvnc's own word, in its own time.
    EXPECT_TRUE(waitUntil([&] { return xvnc.outputText().find("blacklisted: 127.0.0.2") != std::string::npos; }, 60s))
        << xvnc.outputText();

    // Through the agent's proxy, which connects from 127.0.0.1.
    const QString hostJid = waitForLockedFullJid(root.path("root/tmp"));
    ASSERT_FALSE(hostJid.isEmpty());
    TunnelViewer viewer;
    openTunnel(viewer, prosody.c2sPort(), "VIEW0001", hostJid, [&] { return run->output() + xvnc.outputText(); });
    if (HasFatalFailure())
        return;
    const RfbSession tunnelled = rfbLogin(wireOf(*viewer.client), kVncPassword, viewer.greeting.toStdString());
    EXPECT_TRUE(tunnelled.loggedIn()) << "refused: " << tunnelled.refusal << "\n" << xvnc.outputText();
    EXPECT_EQ(tunnelled.name, xvnc.desktopName());
    viewer.client->abort();
    viewer.engine->terminate();

    // Directly from 127.0.0.1.
    TcpClient direct;
    ASSERT_TRUE(direct.connect(kScreenSharingPort));
    const RfbSession session = rfbLogin(direct, kVncPassword);
    EXPECT_TRUE(session.loggedIn()) << "refused: " << session.refusal << "\n" << xvnc.outputText();
    EXPECT_EQ(session.width, 1024);
    EXPECT_EQ(session.height, 768);
    EXPECT_EQ(xvnc.outputText().find("blacklisted: 127.0.0.1"), std::string::npos) << xvnc.outputText();
    EXPECT_EQ(run->terminate(), 0) << run->output();
}

} // namespace
