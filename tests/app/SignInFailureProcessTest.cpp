// The real program with stored credentials, meeting a server it cannot use the way
// a user meets it: through the account's domain in DNS. Each case runs in a network
// namespace of the test's own, with a dnsmasq for the domain and the program in a
// mount namespace whose /etc/resolv.conf names that dnsmasq. The console names the
// cause, in its own words, as soon as the engine knows it: after the sign-in began
// and before the login time-out ends the attempt.

#include "AgentProcess.h"
#include "DesktopTestSupport.h"

#include "AvahiNamespace.h"
#include "DnsServer.h"
#include "OptionsManager.h"
#include "ProsodyServer.h"
#include "StubDnsServer.h"
#include "TestCA.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace corvane::test;
using namespace std::chrono_literals;

namespace {

const std::string kDomain = TestCA::serviceDomain;

struct FailureCase {
    const char* name;
    const char* user;
    int method;
    // dnsmasq options: the SRV records of the domain.
    std::vector<std::string> records;
    // prosody for the domain, taking STARTTLS on port 443 of the domain.
    bool startTlsServerAt443;
    std::string cause;
    // In place of dnsmasq, a DNS server that answers every question with SERVFAIL.
    bool serverFailure = false;
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class SignInProcessTest : public ::testing::Test {
protected:
    DesktopTestRoot root;

    // The settings of a user who has signed in before, with the account and method.
    void storeAccount(const char* user, int method)
    {
        root.setScreenSharingRunning(true);
        root.setPasswordAccessEnabled();
        OptionsManager* om = OptionsManager::sharedOptionsManager();
        om->setUsername(QString::fromLatin1(user));
        om->setPassword(QStringLiteral("secret"));
        om->setFirstRun(false);
        om->setDisplayed_jingle_0_6_19_notice(true);
        om->setHasAskedForAnalyticsPermissions(true);
        om->setGoogleConnectionMethod(method);
        om->saveOptions();
    }
};

class SignInFailureProcessTest : public SignInProcessTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SignInFailureProcessTest, NamesTheCauseOnTheConsoleWhileTheSignInStillRuns)
{
    if (!NetworkNamespace::available())
        GTEST_SKIP() << "a network namespace of the test's own needs root";
    const FailureCase& c = GetParam();
    NetworkNamespace netns;
    netns.run({"ip", "link", "set", "lo", "up"});
    TestCA::instance();
    std::unique_ptr<ProsodyServer> prosody;
    if (c.startTlsServerAt443) {
        ProsodyOptions options;
        options.domain = kDomain;
        options.accounts = {{"alice", "secret"}};
        options.c2sPort = 443;
        prosody = std::make_unique<ProsodyServer>(options);
        prosody->start();
    }
    std::unique_ptr<DnsServer> dns;
    std::unique_ptr<StubDnsServer> stub;
    if (c.serverFailure)
        stub = std::make_unique<StubDnsServer>(StubDnsServer::Answer::ServerFailure);
    else
        dns = std::make_unique<DnsServer>(c.records);
    storeAccount(c.user, c.method);

    ChildProcess agent(stub ? stub->withResolvConf({agentProgram()}) : dns->withResolvConf({agentProgram()}));
    agent.start();
    const std::string line = "Connection to the server failed: " + c.cause;
    ASSERT_TRUE(waitUntil([&] { return agent.outputText().find(line) != std::string::npos; }, 60s))
        << agent.outputText() << "\n--- dnsmasq\n"
        << (dns ? dns->logText() : std::string());
    const std::string out = agent.outputText();
    const size_t failure = out.find(line);
    EXPECT_LT(out.find("Can login, setting credentials and login target"), failure) << out;
    // Neither the login time-out nor the countdown after it had ended the attempt.
    for (const char* later : {"Canceling connect...", "Attempting reconnect..."}) {
        const size_t at = out.find(later);
        EXPECT_TRUE(at == std::string::npos || at > failure) << later << " before the cause in\n" << out;
    }
    EXPECT_EQ(out.find("No route to host"), std::string::npos) << out;
    EXPECT_EQ(agent.terminate(20s), 0) << agent.outputText();
}

// The system's DNS server takes the question and never answers. Its own time-out here
// (30 s, once) outlasts the login time-out (10 s), so the lookup still waits when the
// attempt ends: the console names it by then, with the next step, and the time-out
// and the countdown keep their schedule. Direct TLS waits at the SRV lookup of the
// domain; HTTP, which has no SRV service, at the lookup of its address.
TEST_F(SignInProcessTest, ANameServerThatNeverAnswersIsNamedByTheLoginTimeout)
{
    if (!NetworkNamespace::available())
        GTEST_SKIP() << "a network namespace of the test's own needs root";
    struct Case {
        int method;
        std::string cause;
    };
    const std::string nextStep = ". Check the network connection and its DNS servers.";
    const Case cases[] = {
        {0, "The server name \"corvane.test\" could not be looked up (no answer from the DNS server about "
            "_xmpps-client._tcp.corvane.test)" + nextStep},
        {1, "The server name \"corvane.test\" could not be looked up (no answer from the DNS server)" + nextStep},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        NetworkNamespace netns;
        netns.run({"ip", "link", "set", "lo", "up"});
        StubDnsServer dns(StubDnsServer::Answer::Never, "timeout:30 attempts:1");
        storeAccount("alice@corvane.test", c.method);

        ChildProcess agent(dns.withResolvConf({agentProgram()}));
        agent.start();
        // The countdown after the first attempt has begun.
        ASSERT_TRUE(waitUntil(
            [&] { return agent.outputText().find("Attempting reconnect...") != std::string::npos; }, 60s))
            << agent.outputText();
        const std::string out = agent.outputText();
        const size_t failure = out.find("Connection to the server failed: " + c.cause);
        ASSERT_NE(failure, std::string::npos) << out;
        EXPECT_LT(failure, out.find("Canceling connect...")) << out;
        EXPECT_LT(out.find("Can login, setting credentials and login target"), failure) << out;
        // Counted on the stub's own thread.
        EXPECT_TRUE(waitUntil([&] { return dns.queries() > 0; }, 60s));
        EXPECT_EQ(agent.terminate(20s), 0) << agent.outputText();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignInFailureProcessTest,
    ::testing::Values(
        FailureCase{"ClosedPort", "alice@corvane.test", 2, {}, false,
                    "The server \"corvane.test\" (127.0.0.1) refused the connection on port 5222: nothing takes "
                    "connections there. Check that the XMPP server is running, and that the part of the account "
                    "name after \"@\" and the Connection method in Advanced Settings (which sets the port) are "
                    "right."},
        // A mistyped domain: DNS answers NXDOMAIN for the SRV name and for the domain.
        FailureCase{"DomainNotFound", "alice@nosuch.corvane.test", 2, {}, false,
                    "The server name \"nosuch.corvane.test\" could not be found. Check the part of the account "
                    "name after \"@\"."},
        // The default method against an ordinary XMPP server that publishes STARTTLS only.
        FailureCase{"DirectTlsToAStartTlsServer",
                    "alice@corvane.test",
                    0,
                    {"--srv-host=_xmpp-client._tcp." + kDomain + ",xmpp1." + kDomain + ",443,10"},
                    true,
                    "The server \"corvane.test\" (127.0.0.1) did not answer with TLS on port 443, so it takes no "
                    "direct TLS there; an ordinary XMPP server expects STARTTLS. \"corvane.test\" publishes SRV "
                    "records only for STARTTLS (_xmpp-client), none for direct TLS (_xmpps-client). Choose the "
                    "Connection method \"Chat port (XMPP, 5222)\" in Advanced Settings."},
        // The domain's only SRV record for direct TLS has the target ".".
        FailureCase{"NoService",
                    "alice@corvane.test",
                    0,
                    {"--srv-host=_xmpps-client._tcp." + kDomain},
                    false,
                    "The domain \"corvane.test\" says in its DNS records (_xmpps-client._tcp.corvane.test) that it "
                    "offers no XMPP service for this Connection method. Choose another Connection method in Advanced "
                    "Settings."},
        // The DNS server answers every question with SERVFAIL.
        FailureCase{"LookupFailed", "alice@corvane.test", 2, {}, false,
                    "The server name \"corvane.test\" could not be looked up (Temporary failure in name resolution). "
                    "Check the network connection and its DNS servers.",
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
