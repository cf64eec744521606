#include "ProsodyServer.h"
#include "ScopedEnv.h"
#include "TcpClient.h"
#include "TestCA.h"
#include "Wait.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <poll.h>
#include <signal.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

const std::string kStreamHeader = "<?xml version='1.0'?><stream:stream to='localhost' xmlns='jabber:client' "
                                  "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";

// The server's stream header and features for a fresh stream, over the plain socket.
std::string plainFeatures(uint16_t port)
{
    TcpClient c;
    if (!c.connect(port) || !c.sendAll(kStreamHeader))
        return "not connected";
    return c.readUntil("</stream:features>", 60s).value_or("no features");
}

// A TLS client that verifies the server against the default trust store (the TestCA).
class TlsClient {
public:
    bool connect(uint16_t port)
    {
        if (!tcp_.connect(port))
            return false;
        ctx_.reset(SSL_CTX_new(TLS_client_method()));
        SSL_CTX_set_default_verify_paths(ctx_.get());
        SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
        ssl_.reset(SSL_new(ctx_.get()));
        SSL_set_tlsext_host_name(ssl_.get(), "localhost");
        SSL_set1_host(ssl_.get(), "localhost");
        SSL_set_fd(ssl_.get(), tcp_.fd());
        return handshake();
    }

    bool send(const std::string& data)
    {
        std::size_t done = 0;
        return io([&] { return SSL_write_ex(ssl_.get(), data.data(), data.size(), &done); });
    }

    std::string readUntil(const std::string& marker)
    {
        std::string got;
        while (got.find(marker) == std::string::npos) {
            char buf[4096];
            std::size_t n = 0;
            if (!io([&] { return SSL_read_ex(ssl_.get(), buf, sizeof buf, &n); }))
                break;
            got.append(buf, n);
        }
        return got;
    }

    long verifyResult() const { return SSL_get_verify_result(ssl_.get()); }

private:
    bool handshake()
    {
        return io([&] { return SSL_connect(ssl_.get()); });
    }

    // The socket is non-blocking: wait for what OpenSSL asks for, with a deadline.
    template <typename Op> bool io(Op op)
    {
        for (;;) {
            const int r = op();
            if (r == 1)
                return true;
            const int err = SSL_get_error(ssl_.get(), r);
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
                return false;
            pollfd p{tcp_.fd(), static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
            if (::poll(&p, 1, 60000) != 1)
                return false;
        }
    }

    TcpClient tcp_;
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{nullptr, &SSL_CTX_free};
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, &SSL_free};
};

std::string plainAuth(const std::string& user, const std::string& password)
{
    const std::string raw = std::string(1, '\0') + user + '\0' + password;
    std::string b64(4 * ((raw.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                  reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
    b64.resize(static_cast<std::size_t>(n));
    return "<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>" + b64 + "</auth>";
}

// "success" or "failure": the server's answer to a PLAIN login over direct TLS.
std::string loginOverDirectTls(uint16_t port, const std::string& user, const std::string& password)
{
    TlsClient c;
    if (!c.connect(port) || !c.send(kStreamHeader))
        return "no TLS";
    if (c.readUntil("</stream:features>").find("<mechanism>PLAIN</mechanism>") == std::string::npos)
        return "no PLAIN";
    c.send(plainAuth(user, password));
    const std::string answer = c.readUntil("/>");
    return answer.find("<success") != std::string::npos ? "success"
        : answer.find("<failure") != std::string::npos  ? "failure"
                                                        : "no answer: " + answer;
}

char processState(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

TEST(ProsodyServerTest, TlsServerRequiresStarttlsAndServesDirectTlsWithTheTestCA)
{
    ProsodyServer server({.accounts = {{"alice", "wonder land"}}});
    server.start();
    EXPECT_NE(server.c2sPort(), server.directTlsPort());
    EXPECT_EQ(server.domain(), "localhost");

    const std::string features = plainFeatures(server.c2sPort());
    EXPECT_NE(features.find("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/></starttls>"),
              std::string::npos)
        << features;
    EXPECT_EQ(features.find("<mechanisms"), std::string::npos) << features;

    TlsClient tls;
    ASSERT_TRUE(tls.connect(server.directTlsPort())) << server.logText();
    EXPECT_EQ(tls.verifyResult(), X509_V_OK);
    ASSERT_TRUE(tls.send(kStreamHeader));
    const std::string header = tls.readUntil("</stream:features>");
    EXPECT_NE(header.find("<stream:stream"), std::string::npos) << header;
    EXPECT_NE(header.find("from='localhost'"), std::string::npos) << header;

    EXPECT_EQ(loginOverDirectTls(server.directTlsPort(), "alice", "wonder land"), "success");
    EXPECT_EQ(loginOverDirectTls(server.directTlsPort(), "alice", "wrong"), "failure");
    EXPECT_EQ(loginOverDirectTls(server.directTlsPort(), "bob", "wonder land"), "failure");
}

TEST(ProsodyServerTest, PlainServerOffersNoStarttlsAndTakesExtraConfig)
{
    struct Case {
        std::string extraConfig;
        bool plainOffered;
    } cases[] = {{"", true}, {"allow_unencrypted_plain_auth = false", false}};
    for (const auto& c : cases) {
        ProsodyServer server({.tls = false, .accounts = {{"alice", "secret"}}, .extraConfig = c.extraConfig});
        server.start();
        EXPECT_EQ(server.directTlsPort(), 0);
        const std::string features = plainFeatures(server.c2sPort());
        EXPECT_NE(features.find("<stream:features>"), std::string::npos) << features;
        EXPECT_EQ(features.find("starttls"), std::string::npos) << features;
        EXPECT_EQ(features.find("<mechanism>PLAIN</mechanism>") != std::string::npos, c.plainOffered) << features;
        EXPECT_EQ(server.logText().find("Failed to"), std::string::npos) << server.logText();
    }
}

TEST(ProsodyServerTest, PauseHoldsAnswersUntilResume)
{
    ProsodyServer server({.tls = false});
    server.start();
    server.pause();
    ASSERT_TRUE(waitUntil([&] { return processState(server.pid()) == 'T'; }, 60s));
    // The kernel still accepts the connection; the stopped server reads it once resumed.
    TcpClient c;
    ASSERT_TRUE(c.connect(server.c2sPort()));
    ASSERT_TRUE(c.sendAll(kStreamHeader));
    EXPECT_EQ(processState(server.pid()), 'T');
    server.resume();
    const auto features = c.readUntil("</stream:features>", 60s);
    ASSERT_TRUE(features.has_value()) << server.logText();
    EXPECT_NE(processState(server.pid()), 'T');
}

TEST(ProsodyServerTest, RestartKeepsPortsAndAccounts)
{
    ProsodyServer server({.accounts = {{"alice", "secret"}}});
    server.start();
    const uint16_t c2s = server.c2sPort();
    const uint16_t direct = server.directTlsPort();
    const pid_t first = server.pid();
    TcpClient open;
    ASSERT_TRUE(open.connect(c2s));
    ASSERT_TRUE(open.sendAll(kStreamHeader));
    ASSERT_TRUE(open.readUntil("</stream:features>", 60s));

    server.restart();
    EXPECT_TRUE(open.waitForClose(60s)); // the old server's streams end with it
    EXPECT_NE(server.pid(), first);
    EXPECT_EQ(server.c2sPort(), c2s);
    EXPECT_EQ(server.directTlsPort(), direct);
    EXPECT_NE(plainFeatures(c2s).find("<starttls"), std::string::npos);
    server.addAccount({"bob", "builder"});
    EXPECT_EQ(loginOverDirectTls(direct, "alice", "secret"), "success");
    EXPECT_EQ(loginOverDirectTls(direct, "bob", "builder"), "success");

    server.stop();
    EXPECT_EQ(server.pid(), 0);
    EXPECT_FALSE(waitForTcpPort("127.0.0.1", c2s, 0ms));
}

TEST(ProsodyServerTest, LeavesNoProcessOrFolderBehind)
{
    pid_t pid = 0;
    std::string folder;
    {
        ProsodyServer server({.tls = false});
        server.start();
        pid = server.pid();
        folder = server.folder();
        server.pause(); // even a stopped server goes
        ASSERT_TRUE(std::filesystem::exists(folder + "/prosody.cfg.lua"));
    }
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(ProsodyServerTest, MissingProsodyIsReportedClearly)
{
    std::string what;
    {
        ScopedEnv noPath("PATH", "/nonexistent");
        ProsodyServer server({.tls = false, .accounts = {{"alice", "secret"}}});
        try {
            server.start();
        } catch (const std::runtime_error& e) {
            what = e.what();
        }
    }
    EXPECT_NE(what.find("prosody"), std::string::npos) << what;
    EXPECT_NE(what.find("No such file"), std::string::npos) << what;
}

TEST(ProsodyServerTest, ABrokenConfigFailsWithProsodysOwnWords)
{
    ProsodyServer server({.tls = false, .extraConfig = "this is not lua"});
    std::string what;
    try {
        server.start();
    } catch (const std::runtime_error& e) {
        what = e.what();
    }
    EXPECT_NE(what.find("prosody exited"), std::string::npos) << what;
    EXPECT_NE(what.find("problem occurred while reading the config file"), std::string::npos) << what;
    EXPECT_EQ(server.pid(), 0);
}

} // namespace
} // namespace corvane::test
