#include "XvncServer.h"
#include "RfbLogin.h"
#include "ScopedEnv.h"
#include "TcpClient.h"
#include "Wait.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

// An RFB 3.8 login up to ServerInit.
RfbSession handshake(uint16_t port, const std::string& password = {})
{
    TcpClient c;
    if (!c.connect(port))
        return {};
    return rfbLogin(c, password);
}

TEST(XvncServerTest, NoneSecurityServesTheDesktopAsAsked)
{
    XvncServer server(XvncServer::Security::None, {}, "fixture desk", 800, 600);
    server.start();
    EXPECT_GE(server.display(), 0);
    EXPECT_EQ(server.displayName(), ":" + std::to_string(server.display()));
    EXPECT_EQ(server.desktopName(), "fixture desk");
    EXPECT_TRUE(std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(server.display())));
    // The lock file claims the display in every network namespace, not only this one.
    EXPECT_TRUE(std::filesystem::exists("/tmp/.X" + std::to_string(server.display()) + "-lock"));

    const RfbSession s = handshake(server.rfbPort());
    EXPECT_EQ(s.securityTypes, std::string(1, '\1'));
    EXPECT_EQ(s.securityResult, 0u);
    EXPECT_EQ(s.width, 800);
    EXPECT_EQ(s.height, 600);
    EXPECT_EQ(s.name, "fixture desk");
}

TEST(XvncServerTest, VncAuthAcceptsOnlyThePassword)
{
    XvncServer server(XvncServer::Security::VncAuth, "s3cret!");
    server.start();
    const RfbSession good = handshake(server.rfbPort(), "s3cret!");
    EXPECT_EQ(good.securityTypes, std::string(1, '\2'));
    EXPECT_EQ(good.securityResult, 0u);
    EXPECT_EQ(good.name, "corvane-test");
    EXPECT_EQ(good.width, 1024);
    EXPECT_EQ(good.height, 768);
    EXPECT_EQ(handshake(server.rfbPort(), "wrong").securityResult, 1u);
}

TEST(XvncServerTest, TwoServersGetTheirOwnDisplaysAndNothingIsLeftBehind)
{
    pid_t pids[2];
    uint16_t ports[2];
    {
        XvncServer a, b;
        a.start();
        b.start();
        EXPECT_NE(a.display(), b.display());
        EXPECT_NE(a.rfbPort(), b.rfbPort());
        pids[0] = a.pid();
        pids[1] = b.pid();
        ports[0] = a.rfbPort();
        ports[1] = b.rfbPort();
        b.stop();
        EXPECT_EQ(b.pid(), 0);
        EXPECT_FALSE(waitForTcpPort("127.0.0.1", ports[1], 0ms));
        EXPECT_TRUE(waitForTcpPort("127.0.0.1", ports[0], 0ms));
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_NE(::kill(pids[i], 0), 0) << i;
        EXPECT_FALSE(waitForTcpPort("127.0.0.1", ports[i], 0ms)) << i;
    }
}

TEST(XvncServerTest, MissingXvncIsReportedClearly)
{
    std::string what;
    {
        ScopedEnv noPath("PATH", "/nonexistent");
        XvncServer server;
        try {
            server.start();
        } catch (const std::runtime_error& e) {
            what = e.what();
        }
    }
    EXPECT_NE(what.find("tigervnc-standalone-server"), std::string::npos) << what;
}

} // namespace
} // namespace corvane::test
