// OpenSSL 3 marks the DES block functions deprecated; VNC authentication needs plain DES.
#define OPENSSL_API_COMPAT 10101

#include "XvncServer.h"
#include "ScopedEnv.h"
#include "TcpClient.h"
#include "Wait.h"

#include <gtest/gtest.h>
#include <openssl/des.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

uint32_t be32(const std::string& s, std::size_t at)
{
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) | (uint32_t(uint8_t(s[at + 2])) << 8)
        | uint8_t(s[at + 3]);
}

uint16_t be16(const std::string& s, std::size_t at) { return uint16_t((uint8_t(s[at]) << 8) | uint8_t(s[at + 1])); }

// The VNC authentication response: the challenge DES-encrypted with the password (first 8
// characters, zero padded) as key, each key byte's bits mirrored (RFC 6143, 7.2.2).
std::string vncResponse(const std::string& challenge, const std::string& password)
{
    DES_cblock key{};
    for (std::size_t i = 0; i < 8 && i < password.size(); ++i) {
        uint8_t b = uint8_t(password[i]), r = 0;
        for (int bit = 0; bit < 8; ++bit)
            r |= uint8_t(((b >> bit) & 1) << (7 - bit));
        key[i] = r;
    }
    DES_key_schedule schedule;
    DES_set_key_unchecked(&key, &schedule);
    std::string out(16, '\0');
    for (int block = 0; block < 2; ++block) {
        DES_cblock in, res;
        std::copy_n(challenge.data() + 8 * block, 8, in);
        DES_ecb_encrypt(&in, &res, &schedule, DES_ENCRYPT);
        std::copy_n(res, 8, out.data() + 8 * block);
    }
    return out;
}

struct Session {
    std::string securityTypes;
    uint32_t securityResult = ~0u;
    uint16_t width = 0, height = 0;
    std::string name;
};

// An RFB 3.8 handshake up to ServerInit (RFC 6143, 7.1-7.3).
Session handshake(uint16_t port, const std::string& password = {})
{
    Session s;
    TcpClient c;
    if (!c.connect(port) || c.readExactly(12, 60s) != "RFB 003.008\n" || !c.sendAll("RFB 003.008\n"))
        return s;
    const auto count = c.readExactly(1, 60s);
    if (!count || *count == std::string(1, '\0'))
        return s;
    s.securityTypes = c.readExactly(uint8_t((*count)[0]), 60s).value_or("");
    if (s.securityTypes.empty())
        return s;
    const char chosen = s.securityTypes[0];
    c.sendAll(std::string(1, chosen));
    if (chosen == 2) {
        const auto challenge = c.readExactly(16, 60s);
        if (!challenge)
            return s;
        c.sendAll(vncResponse(*challenge, password));
    }
    const auto result = c.readExactly(4, 60s);
    if (!result)
        return s;
    s.securityResult = be32(*result, 0);
    if (s.securityResult != 0)
        return s;
    c.sendAll(std::string(1, '\1')); // ClientInit, shared
    const auto init = c.readExactly(24, 60s);
    if (!init)
        return s;
    s.width = be16(*init, 0);
    s.height = be16(*init, 2);
    s.name = c.readExactly(be32(*init, 20), 60s).value_or("");
    return s;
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

    const Session s = handshake(server.rfbPort());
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
    const Session good = handshake(server.rfbPort(), "s3cret!");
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
