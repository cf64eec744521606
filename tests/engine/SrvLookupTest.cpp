// The engine finds its server the way real XMPP services publish it: the DNS SRV
// records of the connection method's service (RFC 6120 3.2.1; XEP-0368 for direct
// TLS), else the account's domain with the method's port. The test makes a
// network namespace of its own with a dnsmasq that serves the records and a prosody
// on its loopback; the engine signs in from a child process that also has a mount
// namespace of its own, whose /etc/resolv.conf names that dnsmasq (glibc reads the
// file once per process, so only a fresh process sees it).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "AvahiNamespace.h"
#include "ChildProcess.h"
#include "EngineTestSupport.h"
#include "FixtureFiles.h"
#include "ProsodyServer.h"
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

// dnsmasq in the calling thread's network namespace, answering for kDomain and nothing else.
class DnsServer {
public:
    explicit DnsServer(const std::vector<std::string>& records)
    {
        std::string pattern = tempPattern("dns");
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("DnsServer: mkdtemp failed");
        dir_ = pattern;
        std::ofstream(resolvConf()) << "nameserver 127.0.0.1\n";
        std::vector<std::string> argv{"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                      "--no-hosts", "--listen-address=127.0.0.1", "--bind-interfaces", "--port=53",
                                      "--user=root", "--pid-file=" + dir_ + "/dnsmasq.pid", "--log-facility=-",
                                      "--log-queries", "--local=/" + kDomain + "/",
                                      "--host-record=" + kDomain + ",127.0.0.1",
                                      "--host-record=xmpp1." + kDomain + ",127.0.0.1",
                                      "--host-record=xmpp2." + kDomain + ",127.0.0.1"};
        argv.insert(argv.end(), records.begin(), records.end());
        process_ = std::make_unique<ChildProcess>(argv);
        try {
            process_->start();
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("DnsServer: ") + e.what() + " (install dnsmasq-base)");
        }
        if (!waitForTcpPort("127.0.0.1", 53, 30s))
            throw std::runtime_error("DnsServer: dnsmasq does not serve:\n" + process_->outputText());
    }
    ~DnsServer()
    {
        process_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string resolvConf() const { return dir_ + "/resolv.conf"; }
    std::string logText() const { return process_->outputText(); }

private:
    std::string dir_;
    std::unique_ptr<ChildProcess> process_;
};

// A port on 127.0.0.1 of the calling thread's network namespace that drops every
// connection attempt, as a host behind a filter or a server too busy to answer does:
// a listener whose accept queue (room for one with backlog 0) is full and never accepted.
class SilentPort {
public:
    SilentPort()
        : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
        , filler_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0))
    {
        try {
            fill();
        } catch (...) {
            close();
            throw;
        }
    }
    ~SilentPort() { close(); }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    uint16_t port() const { return port_; }

private:
    void fill()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || filler_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0
            || ::listen(listener_, 0) != 0
            || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0
            || (::connect(filler_, reinterpret_cast<sockaddr*>(&address), length) != 0 && errno != EINPROGRESS))
            throw std::runtime_error(std::string("SilentPort: ") + std::strerror(errno));
        port_ = ntohs(address.sin_port);
        // A listener's TCP_INFO counts the connections waiting to be accepted and the backlog.
        const bool full = waitUntil(
            [this] {
                tcp_info info{};
                socklen_t size = sizeof info;
                return ::getsockopt(listener_, IPPROTO_TCP, TCP_INFO, &info, &size) == 0
                       && info.tcpi_unacked > info.tcpi_sacked;
            },
            30s);
        if (!full)
            throw std::runtime_error("SilentPort: the accept queue does not fill");
    }
    void close()
    {
        for (int fd : {filler_, listener_})
            if (fd >= 0)
                ::close(fd);
    }

    int listener_;
    int filler_;
    uint16_t port_ = 0;
};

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
    uint16_t dead = 0;
    while (!dead || dead == prosody.c2sPort() || dead == prosody.directTlsPort())
        dead = freeTcpPort();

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
    ChildProcess engine({"unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                         "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"", dns.resolvConf(), probe,
                         "alice@" + kDomain, kPassword, c.method});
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
