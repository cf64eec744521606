// The real program with a VNC server of the user's own, set up as a new user
// would: no Avahi daemon, the installed Screen Sharing helper (no stand-in),
// and TigerVNC's Xvnc with its defaults on 127.0.0.1:5900, all in a network
// namespace of the test's own. Another user's server on that port does not
// count and is named as the reason; the user's own is served, and neither
// restarted nor given password access.

#include "AgentProcess.h"
#include "DesktopTestSupport.h"

#include "ForeignListener.h"
#include "InstallPaths.h"
#include "TcpClient.h"
#include "XvncServer.h"

#include <QFileInfo>
#include <QTcpServer>

#include <pwd.h>

#include <gtest/gtest.h>

using namespace corvane::test;
using namespace std::chrono_literals;

namespace {

constexpr quint16 kScreenSharingPort = 5900;

TEST(OwnVncServerProcess, TheUsersOwnServerIsServedAndAnotherUsersIsNot)
{
    if (!NetworkNamespace::available() || !ForeignListener::available())
        GTEST_SKIP() << "needs root for a network namespace and to run a listener as another user";
    NetworkNamespace netns;
    netns.run({"ip", "link", "set", "lo", "up"});
    DesktopTestRoot root;
    AgentAccount account;
    ProsodyServer& prosody = *account.prosody;
    // Screen Sharing's password access stays off, as on a machine where the
    // helper never started a server.
    const QString passwordAccess = root.path("root/Library/Preferences/com.apple.RemoteManagement.plist");

    XSession x;
    std::vector<std::string> env = x.env();
    const std::vector<std::string> server = account.env();
    env.insert(env.end(), server.begin(), server.end());
    env.push_back("CORVANE_HELPERS_DIR=" + std::string(std::getenv("CORVANE_BINARY_DIR")) + "/libexec");

    {
        // Another user's VNC server holds the port: not running, named in
        // the log with its user, never connected to, and the window asks
        // about Screen Sharing.
        ForeignListener other("127.0.0.1", kScreenSharingPort, ForeignListener::Accept::AtOnce,
                              ForeignListener::nobodyUid());
        const passwd* account = ::getpwuid(other.uid());
        const std::string uid = std::to_string(other.uid());
        const std::string held = "INFO: 127.0.0.1 port 5900 is held by another user's program ("
                                 + (account ? "user " + std::string(account->pw_name) + ", uid " + uid
                                            : "uid " + uid + ", no user name")
                                 + "), so your own VNC server cannot listen there.";
        AgentRun run(env);
        run.start();
        ASSERT_TRUE(x.waitForWindow(QStringLiteral("Screen Sharing Not Running"))) << run.output();
        const std::string out = run.output();
        EXPECT_NE(out.find("Both Screen Sharing and Remote Management are not running."), std::string::npos) << out;
        EXPECT_NE(out.find(held), std::string::npos) << held << "\n" << out;
        EXPECT_EQ(out.find("Launching VNCProbe"), std::string::npos) << out;
        EXPECT_EQ(out.find("Can login"), std::string::npos) << out;
        EXPECT_EQ(run.terminate(), 0) << run.output();
        // The listener takes connections one after another and reports each
        // as it ends: once this last one is reported, every earlier one was.
        TcpClient last;
        ASSERT_TRUE(last.connect(kScreenSharingPort));
        EXPECT_TRUE(last.readExactly(12, 30s).has_value());
        last.close();
        ASSERT_TRUE(waitUntil([&] { return !other.finished().empty(); }, 60s)) << other.outputText();
        EXPECT_EQ(other.finished(), std::vector<long>{0}) << "the agent connected: " << other.outputText();
    }

    XvncServer xvnc(XvncServer::Security::VncAuth, "pw-Vnc12");
    xvnc.setRfbPort(kScreenSharingPort);
    ASSERT_NO_THROW(xvnc.start());
    AgentRun run(env);
    run.start();
    ASSERT_TRUE(run.waitForOutput("Signed in.", 90s)) << run.output() << prosody.logText();
    const std::string out = run.output();
    EXPECT_NE(out.find("Screen Sharing or Remote Management is running."), std::string::npos) << out;
    EXPECT_EQ(out.find("Screen sharing password access flag not set."), std::string::npos) << out;
    EXPECT_EQ(out.find("Starting screen sharing..."), std::string::npos) << out;
    EXPECT_FALSE(QFileInfo::exists(passwordAccess));
    const QString hostJid = waitForLockedFullJid(root.path("root/tmp"));
    ASSERT_FALSE(hostJid.isEmpty());

    // A viewer of the account reaches the server through the agent, and is
    // offered authentication: the agent's own checks left 127.0.0.1 welcome.
    TunnelViewer viewer;
    openTunnel(viewer, prosody.c2sPort(), "VIEW0001", hostJid, [&] { return run.output() + xvnc.outputText(); });
    if (HasFatalFailure())
        return;
    EXPECT_EQ(viewer.greeting, QByteArray("RFB 003.008\n"));
    QTcpSocket& client = *viewer.client;
    client.write("RFB 003.008\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return client.bytesAvailable() >= 2; }, 60000)) << xvnc.outputText();
    const QByteArray types = client.readAll();
    EXPECT_GT(types[0], 0) << "security types offered, not a refusal: " << types.mid(5).toStdString();
    client.abort();
    viewer.engine->terminate();
    EXPECT_EQ(run.terminate(), 0) << run.output();
}

// Any local user may announce one of root's VNC servers as this host's. With
// the user's own server at 127.0.0.1:5900 beside it, the program (run as a
// user other than root, as users run it) serves the user's own and never
// connects to root's.
TEST(OwnVncServerProcess, TheUsersOwnServerComesBeforeAnAnnouncedOneOfRoots)
{
    const std::optional<unsigned> user = ForeignListener::nobodyUid();
    if (!NetworkNamespace::available() || !user)
        GTEST_SKIP() << "needs root and a \"nobody\" account to run the program as a user beside a private Avahi";
    AvahiNamespace avahi;
    DesktopTestRoot root;
    AgentAccount account;
    root.setUsersOwnServerRunning();
    ForeignListener own("127.0.0.1", kScreenSharingPort, ForeignListener::Accept::AtOnce, user);
    QTcpServer roots;
    ASSERT_TRUE(roots.listen(QHostAddress::AnyIPv4, 0));
    avahi.publishService("Screen of Root", "_rfb._tcp", roots.serverPort(), user);

    // The program's settings world becomes the user's, and the Screen Sharing
    // stand-in is put where the program takes it when it is not root.
    const std::string id = std::to_string(*user);
    avahi.netns().run({"chown", "-R", id + ":" + id, root.dir.path().toStdString()});
    const std::string mountHelper
        = "mount -t tmpfs -o mode=0755 tmpfs /usr/local && mkdir -p " CORVANE_HELPER_DIR " && install -m 0755 \"$0\" "
          CORVANE_HELPER_DIR "/ && exec setpriv --reuid=" + id + " --regid=" + id + " --clear-groups \"$1\"";
    std::vector<std::string> env = account.env();
    env.push_back("QT_QPA_PLATFORM=offscreen");
    ChildProcess run({"unshare", "--mount", "--propagation", "private", "sh", "-c", mountHelper,
                      root.path("helpers/mac_screen_sharing_control.pl").toStdString(), agentProgram()},
                     env);
    run.start();
    ASSERT_TRUE(waitUntil([&] { return run.outputText().find("Can login") != std::string::npos; }, 90s))
        << run.outputText();
    const std::string out = run.outputText();
    EXPECT_NE(out.find("Launching VNCProbe for 127.0.0.1:5900"), std::string::npos) << out;
    EXPECT_EQ(out.find("Launching VNCProbe for " + std::string(AvahiNamespace::kAddressA)), std::string::npos) << out;
    EXPECT_FALSE(roots.waitForNewConnection(0));
    EXPECT_EQ(run.terminate(std::chrono::seconds(20)), 0) << out;
}

} // namespace
