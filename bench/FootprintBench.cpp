// What the real program costs while it waits: corvane-connect on an X server
// of its own (Xvfb with openbox), with stored credentials, against a local
// prosody and a TigerVNC Xvnc on 127.0.0.1:5900 (where the agent looks when
// Screen Sharing runs). Printed: the time from start to "Signed in." without
// an Avahi daemon and with one that announces the VNC server; then, for one
// signed-in agent, its memory (own pages against the pages of the libraries
// and files it maps, PSS) and its CPU time over an idle stretch; then the same
// after a viewer engine of the account has opened and closed tunnels through
// the agent one after another, each reading the VNC server's greeting.
//
// Everything runs in a network namespace of its own (root needed), with a
// private system bus and avahi-daemon on a veth pair inside it.
//   footprint_bench [--idle-seconds N] [--tunnels N] [--starts N] [--all-files] [--logs DIR]
// The engine's headers go before any Qt header (Qt's "emit" keyword).
#include "DemoSupport.h"
#include "TunnelEngine.h"

#include "AESStreamEncryptor.h"
#include "AgentProcess.h"
#include "AvahiNamespace.h"
#include "DesktopTestSupport.h"
#include "OptionsManager.h"
#include "ProcessFootprint.h"
#include "ProsodyServer.h"
#include "TcpClient.h"
#include "TestCA.h"

#include <QDateTime>
#include <QDir>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>

using namespace corvane::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const char kPassword[] = "bench-Pw-1x";

const char kUsage[] =
    "usage: footprint_bench [--idle-seconds N] [--tunnels N] [--starts N] [--all-files]\n"
    "                       [--logs DIR]\n"
    "  Starts the real corvane-connect with stored credentials against a local\n"
    "  prosody and Xvnc and prints its start-up time, memory and idle CPU, then\n"
    "  the same after tunnels from a viewer engine. Needs root: it runs in a\n"
    "  network namespace of its own.\n"
    "  --idle-seconds N  length of each idle measurement (default 60)\n"
    "  --tunnels N       tunnels opened and closed one after another (default 50)\n"
    "  --starts N        start-ups timed in each setting (default 3)\n"
    "  --all-files       list every mapped file, not only the largest\n"
    "  --logs DIR        keep each agent's console output in DIR\n"
    "  --help            this text\n";

struct Options {
    int idleSeconds = 60;
    int tunnels = 50;
    int starts = 3;
    bool allFiles = false;
    std::string logs;
};

// Unwinds, so that every process and folder of the run goes with it.
[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what);
}

Options parseArguments(int argc, char** argv)
{
    Options o;
    auto bad = [](const std::string& why) {
        std::fprintf(stderr, "footprint_bench: %s\n%s", why.c_str(), kUsage);
        std::exit(2);
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (arg == "--all-files") {
            o.allFiles = true;
        } else if (arg == "--logs") {
            if (i + 1 >= argc || !QDir().mkpath(QString::fromLocal8Bit(argv[i + 1])))
                bad("--logs needs a folder it can make");
            o.logs = argv[++i];
        } else if (arg == "--idle-seconds" || arg == "--tunnels" || arg == "--starts") {
            char* end = nullptr;
            const long v = i + 1 < argc ? std::strtol(argv[i + 1], &end, 10) : -1;
            if (i + 1 >= argc || end == argv[i + 1] || *end || v < 1 || v > 100000)
                bad(arg + " needs a whole number from 1 to 100000");
            (arg == "--idle-seconds" ? o.idleSeconds : arg == "--tunnels" ? o.tunnels : o.starts) = int(v);
            ++i;
        } else {
            bad("unknown argument '" + arg + "'");
        }
    }
    return o;
}

double msSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The agent's console lines that mark its start-up, in the order they come.
const char* const kMilestones[] = {"starting...",         "Connect button was clicked.", "done initializing.",
                                   "Launching VNCProbe",  "Logging in",                  "Signed in."};

struct StartUp {
    double signedInMs = 0; // seen by the benchmark
    double cpuMs = 0;      // the agent's CPU time by then, all threads
    // Each milestone's own time stamp (the console's, to the millisecond),
    // from the moment the program was started; -1 when it did not come.
    std::vector<double> milestoneMs;
};

// Starts the agent and waits for its sign-in.
StartUp startAgent(AgentRun& run)
{
    StartUp s;
    const qint64 startedAt = QDateTime::currentMSecsSinceEpoch();
    const Clock::time_point t0 = Clock::now();
    run.start();
    if (!waitUntil([&] { return run.output().find("Signed in.") != std::string::npos; }, 120s))
        fail("the agent did not sign in:\n" + run.output());
    s.signedInMs = msSince(t0);
    s.cpuMs = 1000.0 * bench::readCpu(run.process->pid()).seconds;
    // "yyyy-MM-dd HH:mm:ss.zzz NAME[PID] LEVEL: text", local time.
    std::istringstream lines(run.output());
    std::vector<std::string> seen;
    for (std::string line; std::getline(lines, line);)
        seen.push_back(line);
    for (const char* milestone : kMilestones) {
        double at = -1;
        for (const std::string& line : seen) {
            if (line.find(milestone) == std::string::npos || line.size() < 23)
                continue;
            const QDateTime stamp = QDateTime::fromString(QString::fromStdString(line.substr(0, 23)),
                                                          QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
            if (stamp.isValid())
                at = double(stamp.toMSecsSinceEpoch() - startedAt);
            break;
        }
        s.milestoneMs.push_back(at);
    }
    return s;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void printStartUps(const char* setting, const std::vector<StartUp>& runs)
{
    std::vector<double> total, cpu;
    for (const StartUp& s : runs) {
        total.push_back(s.signedInMs);
        cpu.push_back(s.cpuMs);
    }
    std::printf("start to signed in, %s: median %.0f ms (", setting, median(total));
    for (size_t i = 0; i < total.size(); ++i)
        std::printf("%s%.0f", i ? ", " : "", total[i]);
    std::printf(" ms), CPU %.0f ms\n  median time stamps of:", median(cpu));
    for (size_t m = 0; m < std::size(kMilestones); ++m) {
        std::vector<double> at;
        for (const StartUp& s : runs)
            at.push_back(s.milestoneMs[m]);
        std::printf(" \"%s\" %.0f ms%s", kMilestones[m], median(at), m + 1 < std::size(kMilestones) ? "," : "\n");
    }
    std::fflush(stdout);
}

// The agent's console output, in the --logs folder when there is one.
void keepOutput(const Options& options, AgentRun& run, const std::string& name)
{
    if (options.logs.empty())
        return;
    QFile file(QString::fromStdString(options.logs + "/" + name + ".log"));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(QByteArray::fromStdString(run.output()));
}

// The figures of one idle stretch of the agent: memory at its end, CPU over it.
void measureIdle(pid_t pid, const Options& options, const char* when)
{
    const bench::CpuFigures before = bench::readCpu(pid);
    const bench::ContextSwitches switches(pid);
    const Clock::time_point t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(options.idleSeconds));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const bench::CpuFigures after = bench::readCpu(pid);
    const std::optional<uint64_t> switched = switches.count();
    const bench::MemoryFigures memory = bench::readMemory(pid);
    if (memory.rssKb == 0)
        fail("the agent has gone");
    std::printf("%s, idle %.0f s:\n", when, wall);
    std::printf("  CPU %.3f s (%.3f %% of one core), ", after.seconds - before.seconds,
                100.0 * (after.seconds - before.seconds) / wall);
    if (switched)
        std::printf("%.1f context switches/s", double(*switched) / wall);
    else
        std::printf("context switches not counted (%s)", switches.error().c_str());
    std::printf(", %d threads\n", after.threads);
    bench::printMemory(memory, options.allFiles ? memory.files.size() : 12);
    std::fflush(stdout);
}

// The full JID the agent signed in with, from its full JID lock ('/' written '|').
std::string agentJid(const DesktopTestRoot& root)
{
    for (const QString& name :
         QDir(root.path("root/tmp")).entryList({QStringLiteral("*|*.CorvaneLock")}, QDir::Files))
        return QString(name).replace(QLatin1Char('|'), QLatin1Char('/')).chopped(int(sizeof ".CorvaneLock") - 1)
            .toStdString();
    fail("the agent holds no full JID lock after signing in");
}

// The viewer engine's tunnel lines and the end of its log.
std::string tail(e2e::TunnelEngine& viewer)
{
    std::string out;
    for (const std::string& line : viewer.tunnelLines())
        out += line + "\n";
    const std::string log = viewer.logText();
    return out + log.substr(log.size() > 8000 ? log.size() - 8000 : 0);
}

// One tunnel from the viewer engine through the agent to the VNC server: the
// server's greeting, decrypted, then the viewer's side closes. What went
// wrong, or nothing.
std::string oneTunnel(e2e::TunnelEngine& viewer, const std::string& hostJid, int id)
{
    const std::string tunnel = "tunnel " + std::to_string(id);
    viewer.engine().ListenOnLocalLoopbackAndConnectToRemoteJIDWithDelegateID(hostJid, id);
    const std::string listening = "listening " + std::to_string(id) + " ";
    if (!viewer.waitForLine(listening, 60000))
        return "the viewer engine did not listen for " + tunnel;
    uint16_t port = 0;
    for (const std::string& line : viewer.lines())
        if (line.rfind(listening, 0) == 0)
            port = uint16_t(std::stoi(line.substr(listening.size())));
    TcpClient client;
    if (!client.connect(port))
        return "cannot connect to the viewer engine's port for " + tunnel;
    // The RFB opening through the encrypted tunnel, up to the desktop's name: a
    // viewer that hangs up earlier counts as a failed log-in, and Xvnc shuts
    // out an address after a few of those.
    AESStreamEncryptor cipher;
    auto read = [&](size_t n) {
        const std::optional<std::string> raw = client.readExactly(n, 60s);
        return raw ? cipher.decryptData(QByteArray(raw->data(), qsizetype(raw->size()))).toStdString()
                   : std::string();
    };
    auto send = [&](const std::string& plain) {
        client.sendAll(cipher.encryptData(QByteArray(plain.data(), qsizetype(plain.size()))).toStdString());
    };
    if (read(12).rfind("RFB ", 0) != 0)
        return "no VNC greeting through " + tunnel;
    send("RFB 003.008\n");
    const std::string count = read(1);
    if (count.empty() || read(static_cast<unsigned char>(count[0])).find('\x01') == std::string::npos)
        return "the VNC server offers no security None through " + tunnel;
    send(std::string(1, '\x01'));
    if (read(4) != std::string(4, '\0'))
        return "the VNC server refused security None through " + tunnel;
    send(std::string(1, '\x01')); // shared
    const std::string init = read(24);
    if (init.size() != 24 || read(e2e::BigEndian(init, 20, 4)).empty())
        return "no server init through " + tunnel;
    client.close();
    if (!viewer.waitForLine("closed " + std::to_string(id), 60000))
        return "the viewer engine did not close " + tunnel;
    return {};
}

// SIGTERM, then the console output kept; the agent must quit in order.
void stopAgent(AgentRun& run, const Options& options, const std::string& name)
{
    const std::optional<int> exit = run.terminate();
    keepOutput(options, run, name);
    if (exit != 0)
        fail("the agent did not quit in order:\n" + run.output());
}

// The signed-in agent idle, then tunnels from a viewer engine of the account
// one after another, then idle again.
void measureFootprint(AgentRun& run, const std::string& hostJid, const std::string& user, ChildProcess& vnc,
                      const Options& options)
{
    const pid_t pid = run.process->pid();
    e2e::TunnelEngine viewer(user, kPassword, "BENCHVWR", false);
    viewer.engine().SetValueForKey("true", "JingleKVEncryptionEnabled");
    if (!viewer.signIn(60000))
        fail("the viewer engine did not sign in:\n" + viewer.logText());
    // What follows a sign-in (the viewer's status, the web API's report, the
    // discovery's last timer) is over within seconds.
    std::this_thread::sleep_for(5s);
    measureIdle(pid, options, "signed in");

    std::printf("tunnels, own memory after each count: 0: %.2f MiB", bench::mib(bench::readMemory(pid).anonKb));
    std::fflush(stdout);
    const Clock::time_point t0 = Clock::now();
    for (int id = 1; id <= options.tunnels; ++id) {
        const std::string error = oneTunnel(viewer, hostJid, id);
        if (!error.empty())
            fail(error + "\n--- agent ---\n" + run.output() + "--- viewer ---\n" + tail(viewer) + "\n--- Xvnc ---\n" +
                 vnc.outputText());
        if (id == 1 || id % 10 == 0 || id == options.tunnels) {
            std::printf(", %d: %.2f MiB", id, bench::mib(bench::readMemory(pid).anonKb));
            std::fflush(stdout);
        }
    }
    std::printf("\n  %d tunnels in %.1f s\n", options.tunnels, msSince(t0) / 1000.0);
    std::this_thread::sleep_for(5s);
    measureIdle(pid, options, ("after " + std::to_string(options.tunnels) + " tunnels").c_str());
}

} // namespace

int main(int argc, char** argv)
{
    const Options options = parseArguments(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    setenv("CORVANE_SOURCE_DIR", CORVANE_SOURCE_DIR, 0);
    setenv("CORVANE_BINARY_DIR", CORVANE_BINARY_DIR, 0);
    if (!NetworkNamespace::available()) {
        std::fprintf(stderr, "footprint_bench: needs root, for a network namespace of its own\n");
        return 1;
    }
    try {
        // The settings world first: it makes the Qt application and points the
        // system bus at the private one.
        DesktopTestRoot root;
        AvahiNamespace avahi;
        root.setScreenSharingRunning(true);
        root.setPasswordAccessEnabled();
        setenv("CORVANE_ICE_LOCAL_ADDRESSES", "127.0.0.1", 1);
        setenv("CORVANE_ICE_NO_SERVERS", "1", 1);
        setenv("CORVANE_XMPP_HOST", "127.0.0.1", 1);
        TestCA::instance();
        ProsodyOptions prosodyOptions;
        prosodyOptions.accounts = {{"bench", kPassword}};
        ProsodyServer prosody(prosodyOptions);
        prosody.start();
        setenv("CORVANE_XMPP_PORT", std::to_string(prosody.c2sPort()).c_str(), 1);
        const std::string user = "bench@" + prosody.domain();
        {
            OptionsManager* om = OptionsManager::sharedOptionsManager();
            om->setUsername(QString::fromStdString(user));
            om->setPassword(QString::fromLatin1(kPassword));
            om->setGoogleConnectionMethod(2); // STARTTLS, on CORVANE_XMPP_PORT
            om->setFirstRun(false);
            om->setDisplayed_jingle_0_6_19_notice(true);
            om->setHasAskedForAnalyticsPermissions(true);
            om->saveOptions();
        }

        // The VNC server, on every address of the namespace: Avahi announces it
        // on the veth pair, the Screen Sharing fallback finds it on 127.0.0.1.
        int vncDisplay = 90 + getpid() % 200;
        while (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(vncDisplay)) ||
               QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(vncDisplay)))
            ++vncDisplay;
        ChildProcess vnc({"Xvnc", ":" + std::to_string(vncDisplay), "-rfbport", "5900", "-SecurityTypes", "None",
                          "-desktop", "corvane-footprint", "-geometry", "800x600", "-nolisten", "tcp"});
        vnc.start();
        if (!waitForTcpPort("127.0.0.1", 5900, 60s))
            fail("Xvnc did not start:\n" + vnc.outputText());
        // A session bus of the run's own, as a desktop has one: without it
        // libdbus would start one per agent through X11 autolaunch, which
        // costs each start-up and outlives the run.
        const std::string sessionBus = "unix:path=" + root.path("session-bus").toStdString();
        ChildProcess bus({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + sessionBus});
        bus.start();
        if (!waitUntil([&] { return QFile::exists(root.path("session-bus")); }, 30s))
            fail("dbus-daemon did not start:\n" + bus.outputText());
        setenv("DBUS_SESSION_BUS_ADDRESS", sessionBus.c_str(), 1);
        XSession x;
        if (!x.xvfb->running())
            fail("Xvfb did not start:\n" + x.xvfb->outputText());
        const std::vector<std::string> xEnv = {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + x.display};
        std::vector<std::string> noDaemon = xEnv;
        noDaemon.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + root.path("no-bus").toStdString());

        std::printf("Footprint benchmark: corvane-connect on Xvfb %s, prosody and Xvnc in a network namespace\n",
                    x.display.c_str());
        std::fflush(stdout);
        std::vector<StartUp> without, with;
        for (int i = 0; i < options.starts; ++i) {
            AgentRun run(noDaemon);
            without.push_back(startAgent(run));
            stopAgent(run, options, "no-avahi-" + std::to_string(i + 1));
        }
        printStartUps("no Avahi daemon", without);
        avahi.publishService("Corvane Footprint Screen", "_rfb._tcp", 5900);
        std::unique_ptr<AgentRun> last;
        for (int i = 0; i < options.starts; ++i) {
            last = std::make_unique<AgentRun>(xEnv);
            with.push_back(startAgent(*last));
            if (i + 1 < options.starts)
                stopAgent(*last, options, "avahi-" + std::to_string(i + 1));
        }
        printStartUps("Avahi daemon announcing the VNC server", with);
        // The last agent stays for the footprint.
        measureFootprint(*last, agentJid(root), user, vnc, options);
        stopAgent(*last, options, "avahi-" + std::to_string(options.starts));
        return 0;
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "footprint_bench: %s\n", e.what());
        return 1;
    }
}
