// Wake-on-LAN helper: the magic packet, MAC texts, and the broadcast and the
// discovery run inside a network namespace that each test makes for itself in a
// forked child, so nothing ever leaves this machine's real network.
#include "discover.h"
#include "wol.h"
#include "wol_log.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

const unsigned char kTarget[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

TEST(WolPacket, SixFFsThenTheAddressSixteenTimes)
{
    std::array<unsigned char, WOL_PACKET_SIZE + 1> packet;
    packet.fill(0xAB);
    EXPECT_EQ(create_wol_packet(kTarget, packet.data()), 0);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(packet[i], 0xFF) << i;
    for (int n = 0; n < 16; ++n)
        EXPECT_EQ(std::memcmp(packet.data() + 6 + 6 * n, kTarget, 6), 0) << "copy " << n;
    EXPECT_EQ(packet[WOL_PACKET_SIZE], 0xAB) << "wrote past 102 bytes";
}

TEST(WolPacket, MacTexts)
{
    struct Case { const char* text; bool ok; };
    const Case cases[] = {
        {"00:11:22:33:44:55", true},
        {"0:11:22:33:44:55", true},
        {"00-11-22-33-44-55", false},
        {"", false},
        {"00:11:22:33:44", false},
        {"00:11:22:33:44:", false},
        {"001122334455", false},
        {"g0:11:22:33:44:55", false},
        {"100:11:22:33:44:55", false},
        {nullptr, false},
    };
    for (const Case& c : cases) {
        unsigned char out[6] = {9, 9, 9, 9, 9, 9};
        const unsigned char untouched[6] = {9, 9, 9, 9, 9, 9};
        const char* shown = c.text ? c.text : "(null)";
        if (c.ok) {
            ASSERT_EQ(parse_mac_text(c.text, out), 0) << shown;
            EXPECT_EQ(std::memcmp(out, kTarget, 6), 0) << shown;
        } else {
            EXPECT_EQ(parse_mac_text(c.text, out), -1) << shown;
            EXPECT_EQ(std::memcmp(out, untouched, 6), 0) << shown;
        }
    }
    unsigned char out[6];
    ASSERT_EQ(parse_mac_text("aA:Bb:cC:dD:eE:Ff", out), 0);
    const unsigned char upper[6] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    EXPECT_EQ(std::memcmp(out, upper, 6), 0);
}

// --- network namespace child -------------------------------------------------

struct ChildRun {
    int exitCode = -1;
    std::string result;  // what the body wrote to its result stream
    std::string err;     // the child's stderr, where libwol writes its messages
};

constexpr int kNoNamespace = 77;

bool sh(const std::string& cmd)
{
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs body in a forked child inside a fresh network namespace. The child is
// single-threaded, so /proc/self/net (read by libdnet's ARP walk) is that
// namespace's view.
ChildRun runInNewNetns(const std::function<bool()>& setup, const std::function<void(FILE*)>& body)
{
    int resPipe[2], errPipe[2];
    if (pipe(resPipe) != 0 || pipe(errPipe) != 0)
        return {};
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(resPipe[0]);
        close(errPipe[0]);
        dup2(errPipe[1], STDERR_FILENO);
        close(errPipe[1]);
        if (unshare(CLONE_NEWNET) != 0)
            _exit(kNoNamespace);
        if (!setup())
            _exit(3);
        FILE* res = fdopen(resPipe[1], "w");
        body(res);
        std::fclose(res);
        std::fflush(stderr);
        _exit(0);
    }
    close(resPipe[1]);
    close(errPipe[1]);
    ChildRun run;
    pollfd fds[2] = {{resPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.result, &run.err};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, 30000) <= 0)
            break;  // the child hangs: give up, the kill below ends it
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, size_t(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0)
            close(f.fd);
    if (open > 0)
        kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

#define SKIP_WITHOUT_NAMESPACE(run)                                                   \
    if ((run).exitCode == kNoNamespace)                                               \
    GTEST_SKIP() << "cannot create a network namespace (needs root): " << (run).err

bool loopbackOnly() { return sh("ip link set lo up"); }

// v0 (02:00:00:aa:bb:01, 10.77.0.1/24) paired with v1, default route through
// 10.77.0.254; the router's neighbour entry only when asked for.
bool lanWithRouter(bool withNeighbour)
{
    bool ok = sh("ip link set lo up") && sh("ip link add v0 type veth peer name v1") &&
              sh("ip link set v0 address 02:00:00:aa:bb:01") &&
              sh("ip addr add 10.77.0.1/24 dev v0") && sh("ip link set v0 up") &&
              sh("ip link set v1 up") && sh("ip route add default via 10.77.0.254 dev v0");
    if (ok && withNeighbour)
        ok = sh("ip neigh replace 10.77.0.254 lladdr 02:00:00:aa:bb:fe dev v0 nud permanent");
    return ok;
}

std::string text(const addr& a)
{
    char buf[64];
    return addr_ntop(&a, buf, sizeof buf) ? buf : "?";
}

std::string hex(const unsigned char* p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

std::string expectedPacketHex()
{
    unsigned char packet[WOL_PACKET_SIZE];
    create_wol_packet(kTarget, packet);
    return hex(packet, sizeof packet);
}

// Receives one datagram on port 9 and writes "<length> <destination> <hex>".
void sendAndCapture(FILE* out)
{
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    setsockopt(rx, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(WOL_PORT);
    if (bind(rx, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        std::fprintf(out, "bind failed");
        return;
    }
    std::fprintf(out, "rc=%d ", send_wol_broadcast(kTarget));

    pollfd p{rx, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) {
        std::fprintf(out, "nothing received");
        return;
    }
    unsigned char buf[512];
    char control[256];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(rx, &msg, 0);
    char dst[INET_ADDRSTRLEN] = "?";
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            inet_ntop(AF_INET, &info.ipi_addr, dst, sizeof dst);
        }
    }
    std::fprintf(out, "%zd %s %s", n, dst, n > 0 ? hex(buf, size_t(n)).c_str() : "");
    close(rx);
}

// Both discovery calls with sentinel records, written as
// "primary=<rc> <addr or untouched> router=<rc> <addr or untouched>".
void discoverBoth(FILE* out)
{
    addr sentinel{};
    addr_pton("1.2.3.4", &sentinel);
    addr mine = sentinel, router = sentinel;
    int rcMine = discover_my_primary_mac(&mine);
    int rcRouter = discover_router_mac(&router);
    auto show = [&](const addr& a) {
        if (std::memcmp(&a, &sentinel, sizeof a) == 0)
            return std::string("untouched");
        return (a.addr_type == ADDR_TYPE_ETH ? "eth " : "type? ") + text(a);
    };
    std::fprintf(out, "primary=%d %s router=%d %s", rcMine, show(mine).c_str(), rcRouter,
                 show(router).c_str());
}

// Where the messages of a run went: with a handler installed, each arrives
// there as "<level> <message>" and nothing reaches stderr; without one, each
// is a warn(3)-style line on stderr.
FILE* handlerSink = nullptr;

void recordMessage(wol_log_level level, const char* message)
{
    std::fprintf(handlerSink, "%s %s\n", level == WOL_LOG_ERROR ? "error" : "info", message);
    std::fflush(handlerSink);
}

struct NetnsCase {
    const char* name;
    std::function<bool()> setup;
    std::function<void(FILE*)> body;
    std::string result;
    // What libwol says, in order: level ("info" or "error") and message. A
    // message ending in ": " is followed by the system's text for errno.
    std::vector<std::pair<std::string, std::string>> messages;
};

// Each line of got against the wanted message; a wanted text ending in ": "
// only has to start the line.
void expectLines(const std::string& got, const std::vector<std::string>& wanted)
{
    std::vector<std::string> lines;
    for (size_t from = 0; from < got.size();) {
        const size_t end = got.find('\n', from);
        lines.push_back(got.substr(from, end == std::string::npos ? std::string::npos : end - from));
        from = end == std::string::npos ? got.size() : end + 1;
    }
    ASSERT_EQ(lines.size(), wanted.size()) << got;
    for (size_t i = 0; i < wanted.size(); ++i) {
        const std::string& want = wanted[i];
        if (want.size() >= 2 && want.compare(want.size() - 2, 2, ": ") == 0) {
            EXPECT_EQ(lines[i].rfind(want, 0), 0u) << lines[i];
            EXPECT_GT(lines[i].size(), want.size()) << "no system text after " << want;
        } else {
            EXPECT_EQ(lines[i], want);
        }
    }
}

// Runs the case twice: without a handler, then with one.
void runBothWays(const NetnsCase& c)
{
    for (const bool handler : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (handler ? ", with a log handler" : ", on stderr"));
        // The handler writes after the body's result, on the same stream.
        ChildRun run = runInNewNetns(c.setup, [&](FILE* out) {
            FILE* messages = handler ? std::tmpfile() : nullptr;
            if (handler) {
                handlerSink = messages;
                wol_set_log_handler(recordMessage);
            }
            c.body(out);
            wol_set_log_handler(nullptr);
            if (messages) {
                std::rewind(messages);
                std::fputc('\n', out);
                for (int ch; (ch = std::fgetc(messages)) != EOF;)
                    std::fputc(ch, out);
                std::fclose(messages);
            }
        });
        SKIP_WITHOUT_NAMESPACE(run);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const size_t split = handler ? run.result.find('\n') : std::string::npos;
        EXPECT_EQ(run.result.substr(0, split), c.result);
        std::vector<std::string> viaHandler;
        std::vector<std::string> onStderr;
        for (const auto& [level, message] : c.messages) {
            viaHandler.push_back(level + " " + message);
            onStderr.push_back(std::string(program_invocation_short_name) + ": " + message);
        }
        if (handler) {
            EXPECT_EQ(run.err, "") << "nothing on stderr with a handler";
            expectLines(split == std::string::npos ? "" : run.result.substr(split + 1), viaHandler);
        } else {
            expectLines(run.err, onStderr);
        }
    }
}

const std::string kNoGateway = "Failed to obtain default gateway";

TEST(WolBroadcast, OneMagicPacketToTheLimitedBroadcastOnPort9)
{
    runBothWays({"broadcast", [] { return lanWithRouter(true); }, sendAndCapture,
                 "rc=0 102 255.255.255.255 " + expectedPacketHex(), {}});
}

TEST(WolBroadcast, FailedSendIsReportedAsAnErrorAndStillReturnsZero)
{
    // Only loopback: the limited broadcast has no route.
    runBothWays({"no route", loopbackOnly,
                 [](FILE* out) { std::fprintf(out, "rc=%d", send_wol_broadcast(kTarget)); }, "rc=0",
                 {{"error", std::strerror(ENETUNREACH)}}});
}

TEST(WolDiscover, FindsTheDefaultRoutesInterfaceAndTheRoutersNeighbourEntry)
{
    runBothWays({"router known", [] { return lanWithRouter(true); }, discoverBoth,
                 "primary=0 eth 02:00:00:aa:bb:01 router=1 eth 02:00:00:aa:bb:fe",
                 {{"info", "DEFGW_INTF_ADDR: 02:00:00:aa:bb:01"}}});
}

TEST(WolDiscover, NoDefaultRouteFailsBothAndLeavesTheRecords)
{
    // A network without a default route is a fact the callers handle, not an error.
    runBothWays({"no default route", loopbackOnly, discoverBoth, "primary=-1 untouched router=-1 untouched",
                 {{"info", kNoGateway}, {"info", kNoGateway}}});
}

TEST(WolDiscover, RouterWithoutNeighbourEntryIsNotFound)
{
    runBothWays({"router not in the ARP table", [] { return lanWithRouter(false); }, discoverBoth,
                 "primary=0 eth 02:00:00:aa:bb:01 router=-1 untouched",
                 {{"info", "DEFGW_INTF_ADDR: 02:00:00:aa:bb:01"}, {"info", "Could not find match: 0: "}}});
}

TEST(WolDiscover, ArpMatchComparesOnlyTheIpv4Value)
{
    arp_entry want{};
    addr_pton("10.0.0.1", &want.arp_pa);
    arp_entry other{}, same{};
    addr_pton("10.0.0.2", &other.arp_pa);
    addr_pton("10.0.0.1/24", &same.arp_pa);  // other prefix length, same address
    addr_pton("02:00:00:00:00:07", &other.arp_ha);
    addr_pton("02:00:00:00:00:09", &same.arp_ha);
    EXPECT_EQ(match_arp_entry(&other, &want), 0);
    EXPECT_EQ(want.arp_ha.addr_type, ADDR_TYPE_NONE);
    EXPECT_EQ(match_arp_entry(&same, &want), 1);
    EXPECT_EQ(text(want.arp_ha), "02:00:00:00:00:09");
}

}  // namespace
