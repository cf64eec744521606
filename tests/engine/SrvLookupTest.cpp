// The engine finds its server the way real XMPP services publish it: the DNS SRV
// records of the connection method's service (RFC 6120 3.2.1; XEP-0368 for direct
// TLS), else the account's domain with the method's port. The test makes a
// network namespace of its own with a dnsmasq that serves the records and a prosody
// on its loopback; the engine signs in from a child process that also has a mount
// namespace of its own, whose /etc/resolv.conf names that dnsmasq (glibc reads the
// file once per process, so only a fresh process sees it).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AvahiNamespace.h"
#include "ChildProcess.h"
#include "DnsServer.h"
#include "EngineTestSupport.h"
#include "ProsodyServer.h"
#include "SilentPort.h"
#include "TestCA.h"
#include "Wait.h"

namespace {

using namespace corvane::test;
using namespace std::chrono_literals;

const std::string kDomain = TestCA::serviceDomain;
const char kPassword[] = "pw-Srv4#kQ9z";
const char kNoneLeft[] = "No address of the XMPP server is left to try";
// What the probe prints when the attempt has failed.
const char kFailure[] = "\nfailure ";

// Live: prosody. Dead: nothing listens, so a connect is refused. Silent: connection
// attempts get no answer at all.
enum class Port { Live, Dead, Silent };

// One SRV record; a null target is the "." of a domain without that service.
struct Record {
    const char* service;
    const char* target;
    Port port;
    int priority;
};

struct LookupCase {
    const char* name;
    const char* method;
    std::vector<Record> records;
    // The method's port of the fallback: prosody listens there when the case signs in,
    // else a server that only counts connections (0: prosody on a free port, so that
    // only the records lead there).
    uint16_t fallbackPort;
    bool signsIn;
    // Log fragments that must appear, in this order.
    std::vector<std::string> inOrder;
    // A fragment that must not appear ("" for none).
    std::string absent;
    // prosody's STARTTLS port is the fallback port (the case does not sign in).
    bool startTlsAtFallback = false;
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

bool directTls(const LookupCase& c) { return std::string(c.method) == "JingleConnectionHTTPS"; }

class ServerLookupTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(ServerLookupTest, SignsInWhereTheRecordsOrTheFallbackLead)
{
    if (!NetworkNamespace::available())
        GTEST_SKIP() << "a network namespace of the test's own needs root";
    const LookupCase& c = GetParam();
    NetworkNamespace ns;
    ns.run({"ip", "link", "set", "lo", "up"});

    ProsodyOptions options;
    options.domain = kDomain;
    options.accounts = {{"alice", kPassword}};
    std::unique_ptr<ScriptedServer> fallback;
    if (c.startTlsAtFallback)
        options.c2sPort = c.fallbackPort;
    else if (c.signsIn)
        (directTls(c) ? options.directTlsPort : options.c2sPort) = c.fallbackPort;
    else
        fallback = std::make_unique<ScriptedServer>([](ScriptedServer::Connection&) {}, c.fallbackPort);
    ProsodyServer prosody(options);
    prosody.start();
    const uint16_t live = directTls(c) ? prosody.directTlsPort() : prosody.c2sPort();
    const uint16_t dead = closedTcpPort();

    SilentPort silent;
    auto portOf = [&](Port p) {
        switch (p) {
        case Port::Live:
            return live;
        case Port::Dead:
            return dead;
        case Port::Silent:
            return silent.port();
        }
        return dead;
    };

    std::vector<std::string> records;
    for (const Record& r : c.records) {
        std::string record = "--srv-host=_" + std::string(r.service) + "._tcp." + kDomain;
        if (r.target)
            record += "," + std::string(r.target) + "." + kDomain + "," + std::to_string(portOf(r.port)) + ","
                      + std::to_string(r.priority);
        records.push_back(record);
    }
    DnsServer dns(records);

    const char* probe = std::getenv("CORVANE_SIGNIN_PROBE");
    ASSERT_NE(probe, nullptr);
    // Only syscalls and exec between the new mount namespace and the engine.
    ChildProcess engine(dns.withResolvConf({probe, "alice@" + kDomain, kPassword, c.method}));
    engine.start();

    const std::string signedIn = "signed in as alice@" + kDomain + "/";
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::string out = engine.outputText();
            return out.find(signedIn) != std::string::npos || out.find(kFailure) != std::string::npos;
        },
        60s))
        << engine.outputText() << "\n--- dnsmasq\n" << dns.logText();
    const std::string out = engine.outputText();
    const std::string context = out + "\n--- dnsmasq\n" + dns.logText() + "\n--- prosody\n" + prosody.logText();
    EXPECT_EQ(out.find(signedIn) != std::string::npos, c.signsIn) << context;
    size_t at = 0;
    for (const std::string& fragment : c.inOrder) {
        const size_t found = out.find(fragment, at);
        ASSERT_NE(found, std::string::npos) << "\"" << fragment << "\" (in this order) in\n" << context;
        at = found + fragment.size();
    }
    if (!c.absent.empty()) {
        EXPECT_EQ(out.find(c.absent), std::string::npos) << context;
    }
    if (fallback) {
        EXPECT_EQ(fallback->connections(), 0) << context;
    }
    // The engine ends cleanly (in the sanitizer build: with nothing leaked).
    EXPECT_EQ(engine.terminate(), std::optional<int>(0)) << engine.outputText();
}

const std::string kFirst = "xmpp1." + kDomain;
const std::string kSecond = "xmpp2." + kDomain;

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerLookupTest,
    ::testing::Values(
        // Only the records lead to prosody's ports, and neither target name is on its
        // certificate: the certificate is checked against the account's domain.
        LookupCase{"DirectTlsThroughTheRecords", "JingleConnectionHTTPS",
                   {{"xmpps-client", "xmpp1", Port::Live, 10}, {"xmpp-client", "xmpp2", Port::Dead, 10}}, 0, true,
                   {"Looking up the SRV records _xmpps-client._tcp." + kDomain, "Connecting to " + kFirst}, ""},
        LookupCase{"StartTlsThroughTheRecords", "JingleConnectionXMPP",
                   {{"xmpp-client", "xmpp1", Port::Live, 10}, {"xmpps-client", "xmpp2", Port::Dead, 10}}, 0, true,
                   {"Looking up the SRV records _xmpp-client._tcp." + kDomain, "<starttls"}, ""},
        // The lower priority comes first even when it is listed last, and a dead
        // target gives way to the next one.
        LookupCase{"DeadTargetFirstThenTheLiveOne", "JingleConnectionXMPP",
                   {{"xmpp-client", "xmpp2", Port::Live, 20}, {"xmpp-client", "xmpp1", Port::Dead, 10}}, 0, true,
                   {"Could not connect to " + kFirst, "Connecting to " + kSecond}, ""},
        LookupCase{"DirectTlsDeadTargetFirst", "JingleConnectionHTTPS",
                   {{"xmpps-client", "xmpp1", Port::Dead, 0}, {"xmpps-client", "xmpp2", Port::Live, 1}}, 0, true,
                   {"Could not connect to " + kFirst, "Connecting to " + kSecond}, ""},
        // A target that never answers is given up after a bounded time, well before
        // the host's login time-out, and the next one is tried; when it was the
        // last, the attempt fails as a refused one does.
        LookupCase{"SilentTargetFirstThenTheLiveOne", "JingleConnectionXMPP",
                   {{"xmpp-client", "xmpp1", Port::Silent, 10}, {"xmpp-client", "xmpp2", Port::Live, 20}}, 0, true,
                   {"Could not connect to " + kFirst, "Connection timed out", "Connecting to " + kSecond}, ""},
        LookupCase{"SilentLastTargetEndsTheAttempt", "JingleConnectionHTTPS",
                   {{"xmpps-client", "xmpp1", Port::Dead, 10}, {"xmpps-client", "xmpp2", Port::Silent, 20}}, 443,
                   false,
                   {"Could not connect to " + kFirst, "Could not connect to " + kSecond, "Connection timed out",
                    kNoneLeft, "failure timed-out " + kSecond + " port "},
                   "Connecting to " + kDomain},
        // Without records: the domain with the method's port.
        LookupCase{"StartTlsFallsBackToTheDomain", "JingleConnectionXMPP", {}, 5222, true,
                   {"No SRV records _xmpp-client._tcp." + kDomain, "Connecting to " + kDomain + " at 127.0.0.1:5222"},
                   ""},
        LookupCase{"DirectTlsFallsBackToTheDomain", "JingleConnectionHTTPS",
                   {{"xmpp-client", "xmpp1", Port::Dead, 10}}, 443, true,
                   {"No SRV records _xmpps-client._tcp." + kDomain, "Connecting to " + kDomain + " at 127.0.0.1:443"},
                   ""},
        // HTTP is port 80 of the domain, whatever the records say.
        LookupCase{"HttpKeepsPort80", "JingleConnectionHTTP", {{"xmpp-client", "xmpp1", Port::Dead, 10}}, 80, true,
                   {"Connecting to " + kDomain + " at 127.0.0.1:80"}, "Looking up the SRV records"},
        // Records that lead nowhere are not followed by the fallback, and "." means
        // the domain offers no such service at all.
        LookupCase{"NoFallbackOnceRecordsNamedTargets", "JingleConnectionXMPP",
                   {{"xmpp-client", "xmpp1", Port::Dead, 10}}, 5222, false,
                   {"Could not connect to " + kFirst, kNoneLeft, "failure refused " + kFirst + " port "},
                   "Connecting to " + kDomain},
        LookupCase{"DotTargetMeansNoService", "JingleConnectionHTTPS",
                   {{"xmpps-client", nullptr, Port::Dead, 0}, {"xmpp-client", "xmpp1", Port::Dead, 0}}, 443, false,
                   {"offers no such service (target \".\")", kNoneLeft,
                    "failure no-service _xmpps-client._tcp." + kDomain + " port 0 address  starttls-only"},
                   "Connecting to"},
        // A target that DNS does not know (NXDOMAIN) is named as not found, not as unreachable.
        LookupCase{"TargetNameNotFound", "JingleConnectionXMPP", {{"xmpp-client", "nosuch", Port::Live, 10}}, 5222,
                   false,
                   {"Could not resolve nosuch." + kDomain, kNoneLeft,
                    "failure name-not-found nosuch." + kDomain + " port "},
                   "Connecting to"},
        // The default method against a domain that publishes STARTTLS only, whose server
        // takes STARTTLS on the direct-TLS fallback port: no TLS answer, and the records
        // say which method the domain offers.
        LookupCase{"DirectTlsWhereOnlyStartTlsIsPublished", "JingleConnectionHTTPS",
                   {{"xmpp-client", "xmpp1", Port::Live, 10}}, 443, false,
                   {"No SRV records _xmpps-client._tcp." + kDomain, "Connecting to " + kDomain + " at 127.0.0.1:443",
                    "failure not-tls " + kDomain + " port 443 address 127.0.0.1 starttls-only"},
                   "Connecting to " + kFirst, true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
