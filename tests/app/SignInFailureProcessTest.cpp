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
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

class SignInFailureProcessTest : public ::testing::TestWithParam<FailureCase> {
protected:
    DesktopTestRoot root;
};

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
    DnsServer dns(c.records);

    root.setScreenSharingRunning(true);
    root.setPasswordAccessEnabled();
    OptionsManager* om = OptionsManager::sharedOptionsManager();
    om->setUsername(QString::fromLatin1(c.user));
    om->setPassword(QStringLiteral("secret"));
    om->setFirstRun(false);
    om->setDisplayed_jingle_0_6_19_notice(true);
    om->setHasAskedForAnalyticsPermissions(true);
    om->setGoogleConnectionMethod(c.method);
    om->saveOptions();

    ChildProcess agent(dns.withResolvConf({agentProgram()}));
    agent.start();
    const std::string line = "Connection to the server failed: " + c.cause;
    ASSERT_TRUE(waitUntil([&] { return agent.outputText().find(line) != std::string::npos; }, 60s))
        << agent.outputText() << "\n--- dnsmasq\n"
        << dns.logText();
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

INSTANTIATE_TEST_SUITE_P(
    Cases, SignInFailureProcessTest,
    ::testing::Values(
        FailureCase{"ClosedPort", "alice@corvane.test", 2, {}, false,
                    "The server \"corvane.test\" (127.0.0.1) refused the connection on port 5222: nothing takes "
                    "connections there."},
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
                    "Connection method \"Chat port (XMPP, 5222)\" in Advanced Settings."}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
