// What the whole agent costs a viewer: throughput and round-trip time from a
// viewer's local socket through its engine, the tunnel, the signed-in
// controller's proxy and a stand-in VNC server that echoes, and back; in
// clear and with the tunnel side encrypted. Printed beside the bare tunnel's
// figures (the tunnel benchmark's measurement, run here on the same prosody)
// and beside two engines relaying straight to the echo server (no proxy), so
// that the proxy's own share shows.
//
// Everything runs in a network namespace of its own (root needed), so the
// stand-in server can take 127.0.0.1:5900, where the controller looks when
// Screen Sharing is running and no service is announced.
//   agent_bench [--bulk-mib N] [--pings N] [--rounds N]
// The engine's headers go before any Qt header (Qt's "emit" keyword).
#include "BareTunnel.h"
#include "EngineTestSupport.h"
#include "TunnelEngine.h"

#include "AESStreamEncryptor.h"
#include "ControllerTestSupport.h"

#include <QCoreApplication>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

using namespace corvane::test;
using namespace std::chrono_literals;
using bench::Clock;
using bench::Rtt;

namespace {

const char kUsage[] =
    "usage: agent_bench [--bulk-mib N] [--pings N] [--rounds N]\n"
    "  Measures a viewer's bytes through the whole agent (viewer engine, tunnel,\n"
    "  the signed-in controller's proxy, an echo server standing in for the VNC\n"
    "  server) in clear and encrypted, beside the bare tunnel. Needs root: it\n"
    "  runs in a network namespace of its own, everything on its loopback.\n"
    "  --bulk-mib N  MiB echoed per throughput run (default 64)\n"
    "  --pings N     one-byte round trips per route (default 1000)\n"
    "  --rounds N    every route measured N times, in turn; medians shown (default 3)\n"
    "  --help        this text\n";

struct Options {
    uint64_t bulkBytes = 64ull << 20;
    int pings = 1000;
    int rounds = 3;
};

bool parseCount(const char* text, long max, long* out)
{
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno || end == text || *end || v < 1 || v > max)
        return false;
    *out = v;
    return true;
}

// Exits with 0 after --help, with 2 after a bad argument.
Options parseArguments(int argc, char** argv)
{
    Options o;
    auto bad = [](const std::string& why) {
        std::fprintf(stderr, "agent_bench: %s\n%s", why.c_str(), kUsage);
        std::exit(2);
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        long v = 0;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (arg == "--bulk-mib" || arg == "--pings" || arg == "--rounds") {
            const long max = arg == "--bulk-mib" ? 4096 : arg == "--pings" ? 1000000 : 100;
            if (i + 1 >= argc || !parseCount(argv[i + 1], max, &v))
                bad(arg + " needs a whole number from 1 to " + std::to_string(max));
            if (arg == "--bulk-mib")
                o.bulkBytes = uint64_t(v) << 20;
            else if (arg == "--pings")
                o.pings = int(v);
            else
                o.rounds = int(v);
            ++i;
        } else {
            bad("unknown argument '" + arg + "'");
        }
    }
    return o;
}

void nameThread(const char* name)
{
    pthread_setname_np(pthread_self(), name);
}

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "agent_bench: %s\n", what.c_str());
    std::exit(1);
}

void noDelay(int fd)
{
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool writeAll(int fd, const char* data, size_t n)
{
    while (n > 0) {
        const ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        data += w;
        n -= size_t(w);
    }
    return true;
}

// The VNC server's stand-in on 127.0.0.1:5900: echoes every connection on a
// thread of its own. The first connection is the controller's probe, made
// before the sign-in; it is closed at once, so the probe fails at once (a VNC
// server that hangs up) and the sign-in goes on.
class EchoServer {
public:
    explicit EchoServer(uint16_t port)
    {
        _listener = socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        setsockopt(_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (bind(_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(_listener, 8) != 0)
            fail("echo server: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
        _acceptor = std::thread([this] { acceptLoop(); });
    }
    ~EchoServer()
    {
        _stopping = true;
        shutdown(_listener, SHUT_RDWR);
        _acceptor.join();
        close(_listener);
        {
            std::lock_guard<std::mutex> lock(_mu);
            for (int fd : _open)
                shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& t : _echoes)
            t.join();
    }
    int accepted() const { return _accepted.load(); }

private:
    void acceptLoop()
    {
        for (;;) {
            const int fd = accept(_listener, nullptr, nullptr);
            if (fd < 0) {
                if (_stopping || errno != EINTR)
                    return;
                continue;
            }
            if (_accepted++ == 0) {
                close(fd);
                continue;
            }
            noDelay(fd);
            std::lock_guard<std::mutex> lock(_mu);
            _open.push_back(fd);
            _echoes.emplace_back([this, fd] {
                nameThread("vnc-echo");
                echo(fd);
            });
        }
    }
    void echo(int fd)
    {
        std::vector<char> buffer(256 * 1024);
        for (;;) {
            const ssize_t r = recv(fd, buffer.data(), buffer.size(), 0);
            if (r <= 0 || !writeAll(fd, buffer.data(), size_t(r)))
                break;
        }
        std::lock_guard<std::mutex> lock(_mu);
        std::erase(_open, fd);
        close(fd);
    }

    int _listener = -1;
    std::atomic<bool> _stopping{false};
    std::atomic<int> _accepted{0};
    std::thread _acceptor;
    std::mutex _mu;
    std::vector<int> _open;
    std::vector<std::thread> _echoes;
};

// Runs the main event loop the way the agent's loop runs (asleep in poll until
// something happens) until done is set or the deadline passes.
bool runLoopUntil(const std::atomic<bool>& done, std::chrono::seconds deadline)
{
    const Clock::time_point end = Clock::now() + deadline;
    QTimer tick; // only to look at the deadline now and then
    tick.start(500);
    while (!done.load() && Clock::now() < end)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return done.load();
}

// Sets done from another thread and wakes the main loop to see it.
void finish(std::atomic<bool>& done)
{
    done = true;
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] {}, Qt::QueuedConnection);
}

// What the viewer sends: byte k of the stream is kPattern[k % size], a size
// that no buffer is a multiple of, so a byte out of place shows.
class Pattern {
public:
    Pattern()
        : _bytes(65521)
    {
        uint32_t x = 2463534242u;
        for (char& c : _bytes) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = char(x);
        }
    }
    void fill(uint64_t offset, char* out, size_t n) const
    {
        while (n > 0) {
            const size_t at = size_t(offset % _bytes.size());
            const size_t len = std::min(n, _bytes.size() - at);
            std::memcpy(out, _bytes.data() + at, len);
            out += len;
            offset += len;
            n -= len;
        }
    }
    bool matches(uint64_t offset, const char* in, size_t n) const
    {
        while (n > 0) {
            const size_t at = size_t(offset % _bytes.size());
            const size_t len = std::min(n, _bytes.size() - at);
            if (std::memcmp(in, _bytes.data() + at, len) != 0)
                return false;
            in += len;
            offset += len;
            n -= len;
        }
        return true;
    }

private:
    std::vector<char> _bytes;
};

struct RouteFigures {
    double mbps = 0;
    Rtt rtt;
    std::string busiest; // the busiest threads during the echo run
    double busiestCpu = 0; // seconds the busiest thread ran during the echo run
};


// The viewer's program on the far side of its engine's loopback port: one
// round trip to open the route, bulkBytes echoed (sent on one thread, read
// and checked on another), then one-byte round trips. With encrypted, it
// encrypts what it sends and decrypts what it reads, as the viewer does.
class ViewerClient {
public:
    ViewerClient(uint16_t port, bool encrypted, const Options& options)
        : _port(port)
        , _encrypted(encrypted)
        , _options(options)
    {
    }

    // On a thread of its own; empty error on success.
    void run()
    {
        nameThread("viewer-reader");
        _fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(_port);
        if (connect(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            error = std::string("connect: ") + std::strerror(errno);
            close(_fd);
            return;
        }
        noDelay(_fd);
        if (!roundTrip())
            error = "the opening round trip failed";
        else if (!bulk())
            error = "the echoed bytes did not all come back intact";
        else {
            std::vector<double> us;
            us.reserve(size_t(_options.pings));
            for (int i = 0; i < _options.pings && error.empty(); ++i) {
                const Clock::time_point t0 = Clock::now();
                if (!roundTrip())
                    error = "a round trip failed";
                us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
            figures.rtt = bench::Summarize(us);
        }
        close(_fd);
    }

    RouteFigures figures;
    std::string error;

private:
    bool roundTrip()
    {
        char b = 0;
        _pattern.fill(_sent, &b, 1);
        if (_encrypted)
            _out.encryptBytes(&b, 1, &b);
        if (!writeAll(_fd, &b, 1))
            return false;
        ++_sent;
        if (recv(_fd, &b, 1, MSG_WAITALL) != 1)
            return false;
        if (_encrypted)
            _in.decryptBytes(&b, 1, &b);
        return _pattern.matches(_received++, &b, 1);
    }

    bool bulk()
    {
        const uint64_t total = _options.bulkBytes;
        const bench::ThreadCpu cpu = bench::ThreadCpu::Now();
        const Clock::time_point start = Clock::now();
        std::atomic<bool> writeFailed{false};
        std::thread writer([&] {
            nameThread("viewer-writer");
            std::vector<char> chunk(64 * 1024);
            for (uint64_t done = 0; done < total;) {
                const size_t n = size_t(std::min<uint64_t>(chunk.size(), total - done));
                _pattern.fill(_sent, chunk.data(), n);
                if (_encrypted)
                    _out.encryptBytes(chunk.data(), int(n), chunk.data());
                if (!writeAll(_fd, chunk.data(), n)) {
                    writeFailed = true;
                    return;
                }
                _sent += n;
                done += n;
            }
        });
        std::vector<char> buffer(256 * 1024);
        bool intact = true;
        for (uint64_t got = 0; got < total;) {
            const ssize_t r =
                recv(_fd, buffer.data(), size_t(std::min<uint64_t>(buffer.size(), total - got)), 0);
            if (r <= 0) {
                intact = false;
                break;
            }
            if (_encrypted)
                _in.decryptBytes(buffer.data(), int(r), buffer.data());
            intact = intact && _pattern.matches(_received, buffer.data(), size_t(r));
            _received += uint64_t(r);
            got += uint64_t(r);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const std::vector<bench::ThreadCpu::Use> used = bench::ThreadCpu::Now().Since(cpu);
        figures.busiest = bench::ThreadCpu::Describe(used, seconds);
        figures.busiestCpu = used.empty() ? 0 : used.front().ran;
        if (!intact)
            shutdown(_fd, SHUT_RDWR); // lets a blocked writer out
        writer.join();
        figures.mbps = double(total) / 1e6 / seconds;
        return intact && !writeFailed;
    }

    uint16_t _port;
    bool _encrypted;
    Options _options;
    int _fd = -1;
    Pattern _pattern;
    // Two instances, one per direction: the writer and the reader are different threads.
    AESStreamEncryptor _out;
    AESStreamEncryptor _in;
    uint64_t _sent = 0;     // the writer's, and the round trips' once the writer has gone
    uint64_t _received = 0;
};

// A viewer: an engine of the account that says it is a client and whether it
// wants the tunnel side encrypted.
std::unique_ptr<e2e::TunnelEngine> makeEngine(const std::string& resource, bool isServer, bool encryption,
                                              const char* threadName)
{
    auto engine = std::make_unique<e2e::TunnelEngine>(std::string(ControllerProsody::kUser) + "@localhost",
                                                      ControllerProsody::kPassword, resource, isServer);
    // Direct TLS to the port CORVANE_XMPP_PORT names, as the controller's engine.
    engine->engine().SetValueForKey("JingleConnectionHTTPS", "JingleKVConnectionType");
    engine->engine().SetValueForKey(encryption ? "true" : "false", "JingleKVEncryptionEnabled");
    if (!engine->signIn(60000))
        fail("engine " + resource + " did not sign in:\n" + engine->logText());
    runOnThread(*engine->engine().GetJingleThread(), [threadName] { nameThread(threadName); });
    return engine;
}

// The port the viewer engine listens on for delegate ID id.
uint16_t viewerPort(e2e::TunnelEngine& viewer, const std::string& hostJid, int id)
{
    viewer.engine().ListenOnLocalLoopbackAndConnectToRemoteJIDWithDelegateID(hostJid, id);
    const std::string prefix = "listening " + std::to_string(id) + " ";
    if (!viewer.waitForLine(prefix, 30000))
        fail("the viewer engine did not listen for delegate ID " + std::to_string(id));
    for (const std::string& line : viewer.lines())
        if (line.rfind(prefix, 0) == 0)
            return uint16_t(std::stoi(line.substr(prefix.size())));
    return 0;
}

RouteFigures measureRoute(uint16_t port, bool encrypted, const Options& options, const std::string& name)
{
    ViewerClient client(port, encrypted, options);
    std::atomic<bool> done{false};
    std::thread t([&] {
        client.run();
        finish(done);
    });
    const bool inTime = runLoopUntil(done, 900s);
    if (!inTime) {
        std::fprintf(stderr, "agent_bench: %s: no result within 900 s\n", name.c_str());
        std::_Exit(1); // the client thread is stuck in a blocking call
    }
    t.join();
    if (!client.error.empty())
        fail(name + ": " + client.error);
    return client.figures;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Each figure's median over the rounds; the thread list of the last round.
template <class T, class F>
double medianBy(const std::vector<T>& rounds, F field)
{
    std::vector<double> v;
    for (const T& r : rounds)
        v.push_back(field(r));
    return median(v);
}

RouteFigures medianOf(const std::vector<RouteFigures>& rounds)
{
    RouteFigures m;
    m.mbps = medianBy(rounds, [](const RouteFigures& r) { return r.mbps; });
    m.rtt.median_us = medianBy(rounds, [](const RouteFigures& r) { return r.rtt.median_us; });
    m.rtt.p99_us = medianBy(rounds, [](const RouteFigures& r) { return r.rtt.p99_us; });
    m.busiestCpu = medianBy(rounds, [](const RouteFigures& r) { return r.busiestCpu; });
    m.busiest = rounds.back().busiest;
    return m;
}

bench::TunnelFigures medianOf(const std::vector<bench::TunnelFigures>& rounds)
{
    using F = bench::TunnelFigures;
    F m;
    m.mbps = medianBy(rounds, [](const F& r) { return r.mbps; });
    m.echo_mbps = medianBy(rounds, [](const F& r) { return r.echo_mbps; });
    m.rtt.median_us = medianBy(rounds, [](const F& r) { return r.rtt.median_us; });
    m.rtt.p99_us = medianBy(rounds, [](const F& r) { return r.rtt.p99_us; });
    m.echo_busiest_cpu = medianBy(rounds, [](const F& r) { return r.echo_busiest_cpu; });
    m.echo_busiest = rounds.back().echo_busiest;
    return m;
}

void printRow(const char* name, double mbps, const Rtt& rtt, const bench::TunnelFigures& bare)
{
    std::printf("%-26s %8.1f MB/s  x%.2f   RTT median %6.0f us (x%.2f, +%.0f us)  p99 %6.0f us (x%.2f)\n", name,
                mbps, mbps / bare.echo_mbps, rtt.median_us, rtt.median_us / bare.rtt.median_us,
                rtt.median_us - bare.rtt.median_us, rtt.p99_us, rtt.p99_us / bare.rtt.p99_us);
}

} // namespace

int main(int argc, char** argv)
{
    const Options options = parseArguments(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    setenv("CORVANE_SOURCE_DIR", CORVANE_SOURCE_DIR, 0);
    if (!NetworkNamespace::available())
        fail("needs root, for a network namespace of its own");

    NetworkNamespace netns;
    netns.run({"ip", "link", "set", "lo", "up"});
    ScopedEnv iceLocal("CORVANE_ICE_LOCAL_ADDRESSES", "127.0.0.1");
    ScopedEnv iceNoServers("CORVANE_ICE_NO_SERVERS", "1");
    EchoServer vnc(5900);
    ControllerWorld world;
    world.setScreenSharingRunning(true);
    ControllerProsody prosody;

    ConnectionManager* cm = world.controller();
    cm->userRequestedConnectionStateChange();
    if (!QTest::qWaitFor([&] { return cm->getJingleLoginState() == 1 && !cm->fullJid().isNull(); }, 120000))
        fail("the controller did not sign in:\n" + world.log().toStdString());
    if (!QTest::qWaitFor([&] { return cm->listeningServerProxy() != nullptr; }, 30000))
        fail("no listening proxy after sign-in");
    const std::string hostJid = cm->fullJid().toStdString();
    // The main thread runs the controller and its proxies, as in the agent.
    nameThread("agent-main");
    runOnThread(*cm->jingleClient()->engineForTesting()->GetJingleThread(), [] { nameThread("agent-engine"); });

    // One viewer per choice of encryption; the controller learns it from the viewer's status.
    std::unique_ptr<e2e::TunnelEngine> plainViewer = makeEngine("BENCHPLN", false, false, "viewer-engine");
    std::unique_ptr<e2e::TunnelEngine> cipherViewer = makeEngine("BENCHENC", false, true, "viewer-engine");
    for (auto* viewer : {plainViewer.get(), cipherViewer.get()}) {
        const QString jid = QString::fromStdString(viewer->engine().GetJID().Str());
        const bool wanted = viewer == cipherViewer.get();
        if (!QTest::qWaitFor(
                [&] {
                    const QVariant entry = cm->clientSettings().value(jid);
                    return entry.isValid() &&
                           entry.toMap().value(QStringLiteral("encryptionSupportedByClient")).toBool() == wanted;
                },
                60000))
            fail("the controller did not file the status of " + jid.toStdString());
    }

    // Two engines with nothing between the host engine and the echo server.
    std::unique_ptr<e2e::TunnelEngine> directHost = makeEngine("BENCHDIR", true, false, "direct-engine");
    const std::string directJid = directHost->engine().GetJID().Str();

    std::printf("Whole agent benchmark: %llu MiB echoed per run, %d one-byte round trips, %d rounds, medians shown; "
                "all on loopback\n",
                static_cast<unsigned long long>(options.bulkBytes >> 20), options.pings, options.rounds);
    std::fflush(stdout);
    // The routes take turns, so that a change in the machine's load falls on all of them.
    std::vector<bench::TunnelFigures> bares;
    std::vector<RouteFigures> directs, plains, ciphers;
    for (int round = 0; round < options.rounds; ++round) {
        bares.push_back(bench::MeasureBareTunnel(prosody.server->c2sPort(), ControllerProsody::kUser,
                                                 ControllerProsody::kPassword, options.bulkBytes, options.pings,
                                                 true));
        directHost->engine().ListenForJingleTunnelAndConnectLocallyToIPWithDelegateID("127.0.0.1", 5900,
                                                                                    round + 1);
        directs.push_back(measureRoute(viewerPort(*plainViewer, directJid, 2 * round + 1), false, options,
                                       "engines, no proxy"));
        plains.push_back(
            measureRoute(viewerPort(*plainViewer, hostJid, 2 * round + 2), false, options, "agent, clear"));
        ciphers.push_back(
            measureRoute(viewerPort(*cipherViewer, hostJid, round + 1), true, options, "agent, encrypted"));
        std::printf("round %d: echoed MB/s: bare %.1f, engines %.1f, agent clear %.1f, agent encrypted %.1f "
                    "(bare one way %.1f)\n",
                    round + 1, bares.back().echo_mbps, directs.back().mbps, plains.back().mbps, ciphers.back().mbps,
                    bares.back().mbps);
        std::fflush(stdout);
    }
    const bench::TunnelFigures bare = medianOf(bares);
    const RouteFigures direct = medianOf(directs);
    const RouteFigures plain = medianOf(plains);
    const RouteFigures cipher = medianOf(ciphers);

    std::printf("%-26s %8.1f MB/s one way; RTT median %6.0f us, p99 %6.0f us\n", "bare tunnel", bare.mbps,
                bare.rtt.median_us, bare.rtt.p99_us);
    std::printf("%-26s %8.1f MB/s  (the reference for the ratios below)\n", "bare tunnel, echoed", bare.echo_mbps);
    printRow("engines, no proxy", direct.mbps, direct.rtt, bare);
    printRow("whole agent, clear", plain.mbps, plain.rtt, bare);
    printRow("whole agent, encrypted", cipher.mbps, cipher.rtt, bare);
    std::printf("busiest threads during the last round's echo runs (share of one core):\n");
    std::printf("  %-24s %s\n", "bare tunnel", bare.echo_busiest.c_str());
    std::printf("  %-24s %s\n", "engines, no proxy", direct.busiest.c_str());
    std::printf("  %-24s %s\n", "whole agent, clear", plain.busiest.c_str());
    std::printf("  %-24s %s\n", "whole agent, encrypted", cipher.busiest.c_str());
    // A loaded machine makes threads wait for a CPU; the busiest thread's own
    // time per byte says what the route would do with a core for each thread.
    const double mb = double(options.bulkBytes) / 1e6;
    std::printf("ceiling with a core per thread (MB echoed / busiest thread's CPU seconds):\n");
    std::printf("  %-24s %8.1f MB/s\n", "bare tunnel", mb / bare.echo_busiest_cpu);
    for (const auto& [name, r] : {std::pair<const char*, const RouteFigures*>{"engines, no proxy", &direct},
                                  {"whole agent, clear", &plain},
                                  {"whole agent, encrypted", &cipher}})
        std::printf("  %-24s %8.1f MB/s  x%.2f\n", name, mb / r->busiestCpu,
                    bare.echo_busiest_cpu / r->busiestCpu);
    std::printf("proxy and cipher against the engines' route: clear x%.2f (ceiling x%.2f), encrypted x%.2f "
                "(ceiling x%.2f)\n",
                plain.mbps / direct.mbps, direct.busiestCpu / plain.busiestCpu, cipher.mbps / direct.mbps,
                direct.busiestCpu / cipher.busiestCpu);
    const double worst = std::min(plain.mbps, cipher.mbps) / bare.echo_mbps;
    const double worstCeiling = bare.echo_busiest_cpu / std::max(plain.busiestCpu, cipher.busiestCpu);
    std::printf("aim, whole agent >= 0.80 of the bare tunnel: x%.2f measured, x%.2f ceiling: %s\n", worst,
                worstCeiling, worst >= 0.8 ? "met" : worstCeiling >= 0.8 ? "met with a core per thread" : "not met");
    std::fflush(stdout);

    // Signed out before the servers go, as the agent leaves at quit.
    cm->userRequestedConnectionStateChange();
    if (!QTest::qWaitFor([&] { return cm->getJingleLoginState() == 0; }, 60000))
        std::fprintf(stderr, "agent_bench: the controller did not sign out\n");
    directHost.reset();
    cipherViewer.reset();
    plainViewer.reset();
    return 0;
}
