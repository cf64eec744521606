// Throughput and 1-byte round trips through the whole agent: the account's
// viewer engine (another process) -> tunnel -> the controller's loopback proxy
// -> a local echo server and back, plain and with the tunnel side encrypted,
// beside the bare tunnel (the same engines, the host armed straight to the echo
// server). Local prosody, ICE on 127.0.0.1 only. Run by hand: ./agent_bench
#include "AESStreamEncryptor.h"
#include "ConnectionManager.h"
#include "JingleClient.h"
#include "OptionsManager.h"
#include "VNCService.h"

#include "ChildProcess.h"
#include "ProsodyServer.h"
#include "TestCA.h"
#include "Wait.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using corvane::test::ChildProcess;

// 64 shifted left by 20 is 67,108,864 bytes, the "64 MiB" of the printed line.
constexpr qint64 kBulkBytes = 64ll << 20;
constexpr int kPings = 500;
const char kPassword[] = "pw-AgentBench1";

// All fields stay zero when the connection fails, so print shows zeros. mbps uses decimal
// megabytes (1e6).
struct Figures {
    double mbps = 0;
    double medianUs = 0;
    double p99Us = 0;
};

// Runs the Qt loop (the controller and the facade live on it) until done() or the deadline.
bool spin(const std::function<bool()>& done, std::chrono::milliseconds deadline = 120s)
{
    // The deadline is checked only between rounds, and each processEvents call waits at most 20
    // ms.
    const auto end = Clock::now() + deadline;
    while (!done()) {
        if (Clock::now() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Echoes every byte back on 127.0.0.1, one thread per connection.
class EchoServer {
public:
    // Binding port 0 on loopback lets the kernel pick a free port, which getsockname then reads
    // back into _port.
    EchoServer()
    {
        _fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(_fd, 8);
        socklen_t len = sizeof a;
        getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len);
        _port = ntohs(a.sin_port);
        // Each accepted connection gets its own detached thread. The acceptor ends only when
        // accept fails, which the destructor's shutdown brings about.
        _acceptor = std::thread([this] {
            for (;;) {
                const int c = accept(_fd, nullptr, nullptr);
                if (c < 0)
                    return;
                std::thread([c] {
                    const int one = 1;
                    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    std::vector<char> buf(1 << 16);
                    for (ssize_t n; (n = read(c, buf.data(), buf.size())) > 0;)
                        for (ssize_t off = 0; off < n;) {
                            const ssize_t w = write(c, buf.data() + off, size_t(n - off));
                            if (w <= 0)
                                break;
                            off += w;
                        }
                    close(c);
                }).detach();
            }
        });
    }
    ~EchoServer()
    {
        // shutdown wakes the acceptor blocked in accept so the join below can return. Detached
        // connection threads are not waited for.
        shutdown(_fd, SHUT_RDWR);
        close(_fd);
        _acceptor.join();
    }
    int port() const { return _port; }

private:
    int _fd = -1;
    int _port = 0;
    std::thread _acceptor;
};

// Returns -1 when nothing listens. TCP_NODELAY stops Nagle's algorithm from holding back the
// one-byte pings.
int connectLoopback(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(quint16(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Sends kBulkBytes and reads them back (checking them), then kPings single bytes,
// on threads of their own while the Qt loop runs. With encrypt, the client runs
// the tunnel cipher as the viewer would.
Figures measure(int port, bool encrypt)
{
    Figures f;
    const int fd = connectLoopback(port);
    if (fd < 0)
        return f;
    std::atomic<bool> done{false};
    std::atomic<bool> ok{true};
    // All socket I/O runs off the main thread, because the main thread must keep pumping the Qt
    // loop through spin, where the controller's proxy lives.
    std::thread worker([&] {
        // There is one cipher per direction: cipher decrypts what comes back here, and sendCipher
        // below encrypts what goes out.
        AESStreamEncryptor cipher;
        std::vector<char> out(1 << 16), in(1 << 16);
        std::thread writer;
        const auto start = Clock::now();
        {
            AESStreamEncryptor sendCipher;
            // Writing runs on its own thread so reading starts at once. If one thread wrote all 64
            // MiB before reading, the echoed bytes would fill the socket buffers and could stall
            // both sides.
            writer = std::thread([&, fd] {
                std::vector<char> chunk(1 << 16);
                for (qint64 sent = 0; sent < kBulkBytes;) {
                    const int n = int(std::min<qint64>(qint64(chunk.size()), kBulkBytes - sent));
                    for (int i = 0; i < n; ++i)
                        chunk[size_t(i)] = char((sent + i) * 7);
                    if (encrypt)
                        sendCipher.encryptBytes(chunk.data(), n, chunk.data());
                    for (int off = 0; off < n;) {
                        const ssize_t w = write(fd, chunk.data() + off, size_t(n - off));
                        if (w <= 0) {
                            ok = false;
                            return;
                        }
                        off += int(w);
                    }
                    sent += n;
                }
            });
            qint64 got = 0;
            while (got < kBulkBytes) {
                const ssize_t n = read(fd, in.data(), in.size());
                if (n <= 0) {
                    ok = false;
                    break;
                }
                if (encrypt)
                    cipher.decryptBytes(in.data(), int(n), in.data());
                // The check goes on after a mismatch so the whole stream is still drained; ok only
                // records that something differed.
                for (ssize_t i = 0; i < n; ++i)
                    if (in[size_t(i)] != char((got + i) * 7))
                        ok = false;
                got += n;
            }
            writer.join();
            // The span runs from before the writer started until the last byte was read and the
            // writer joined. For example, 64 MiB in 2 s gives 67.1 / 2 = 33.6 MB/s.
            f.mbps = double(kBulkBytes) / 1e6 / std::chrono::duration<double>(Clock::now() - start).count();
            // The ping bytes continue the same key streams.
            std::vector<double> us;
            // Pings are skipped when the bulk transfer failed, and they stop at the first failed
            // round trip.
            for (int i = 0; i < kPings && ok; ++i) {
                char b = 'x';
                if (encrypt)
                    sendCipher.encryptBytes(&b, 1, &b);
                // Encrypting the sent byte falls outside the timed span, while decrypting the
                // reply falls inside it.
                const auto t0 = Clock::now();
                if (write(fd, &b, 1) != 1 || read(fd, &b, 1) != 1) {
                    ok = false;
                    break;
                }
                if (encrypt)
                    cipher.decryptBytes(&b, 1, &b);
                us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            }
            if (!us.empty()) {
                std::sort(us.begin(), us.end());
                // With 500 samples, the median is sorted element 250 and p99 is element 495.
                f.medianUs = us[us.size() / 2];
                f.p99Us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
            }
        }
        done = true;
    });
    // The main thread pumps the Qt loop for up to 600 s while the worker moves the bytes. Only
    // after that is the socket closed and the worker joined.
    spin([&] { return done.load(); }, 600s);
    close(fd);
    worker.join();
    if (!ok)
        std::fprintf(stderr, "transfer failed or bytes differed\n");
    return f;
}

// The account's viewer engine: opens a tunnel to the host; its local port, once listening.
struct Viewer {
    std::unique_ptr<ChildProcess> process;
    int port = 0;
};

// Starts the peer program with the account, a resource that tells the runs apart and the host's
// JID. It then waits for the "listening 1 " line. That text is 12 characters long, which is why
// the port is parsed from at + 12. If the line never comes within spin's 120 s, port stays 0.
Viewer startViewer(const corvane::test::ProsodyServer& prosody, const std::string& resource, const QString& hostJid)
{
    Viewer v;
    v.process = std::make_unique<ChildProcess>(
        std::vector<std::string>{CORVANE_E2E_PEER, "alice@localhost", kPassword, resource, hostJid.toStdString()},
        std::vector<std::string>{"CORVANE_XMPP_PORT=" + std::to_string(prosody.c2sPort())});
    v.process->start();
    spin([&] {
        const std::string out = v.process->outputText();
        const auto at = out.find("listening 1 ");
        if (at == std::string::npos)
            return false;
        v.port = std::stoi(out.substr(at + 12));
        return true;
    });
    return v;
}

void print(const char* name, const Figures& f)
{
    std::printf("%-18s %8.1f MB/s (64 MiB echoed); RTT 1 byte median %6.0f us, p99 %6.0f us\n", name, f.mbps, f.medianUs,
                f.p99Us);
}

} // namespace

int main(int argc, char** argv)
{
    // A throwaway HOME, config folder and system root keep the run away from real settings, and
    // they go with the QTemporaryDir.
    QTemporaryDir dir;
    for (const char* sub : {"home", "config", "root/tmp", "root/etc"})
        QDir().mkpath(dir.filePath(QLatin1String(sub)));
    setenv("HOME", qPrintable(dir.filePath(QStringLiteral("home"))), 1);
    setenv("XDG_CONFIG_HOME", qPrintable(dir.filePath(QStringLiteral("config"))), 1);
    setenv("CORVANE_SYSTEM_ROOT", qPrintable(dir.filePath(QStringLiteral("root"))), 1);
    // No system services and no web services beyond this machine.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/corvane-bench-bus", 1);
    // One loopback port with nothing listening serves as the registry, web API and analytics
    // address, so those requests fail locally.
    const std::string nowhere = "127.0.0.1:" + std::to_string(corvane::test::freeTcpPort());
    setenv("CORVANE_SERVER_REGISTRY_URL", ("https://" + nowhere + "/").c_str(), 1);
    setenv("CORVANE_WEB_API_URL", ("https://" + nowhere + "/").c_str(), 1);
    setenv("CORVANE_ANALYTICS_URL", ("https://" + nowhere).c_str(), 1);
    setenv("CORVANE_ICE_LOCAL_ADDRESSES", "127.0.0.1", 1);
    setenv("CORVANE_ICE_NO_SERVERS", "1", 1);
    setenv("CORVANE_XMPP_HOST", "127.0.0.1", 1);

    corvane::test::TestCA::instance();
    corvane::test::ProsodyOptions options;
    options.accounts = {{"alice", kPassword}};
    corvane::test::ProsodyServer prosody(options);
    prosody.start();
    // The port is known only once prosody runs. The agent gets its direct-TLS port here, while
    // viewers are given the c2s port.
    setenv("CORVANE_XMPP_PORT", std::to_string(prosody.directTlsPort()).c_str(), 1);

    QCoreApplication app(argc, argv);
    EchoServer echo;
    OptionsManager* om = OptionsManager::sharedOptionsManager();
    om->setUsername(QStringLiteral("alice@localhost"));
    om->setPassword(QString::fromLatin1(kPassword));
    ConnectionManager* cm = ConnectionManager::sharedConnectionManager();
    JingleClient* jc = cm->jingleClient();

    // The bare tunnel first: the controller does not hear the sign-in, so it arms
    // no proxy, and the engine is armed straight to the echo server.
    JingleClientDelegate* controllerSide = jc->delegate();
    // With no delegate, the controller misses the sign-in and arms no proxy. controllerSide is
    // kept so it can be put back for the agent runs.
    jc->setDelegate(nullptr);
    cm->connect();
    auto vnc = std::make_shared<VNCService>();
    vnc->setIp(QStringLiteral("127.0.0.1"));
    vnc->setPort(corvane::test::freeTcpPort()); // the probe is refused at once
    cm->discoveredServices({vnc});
    // Login state 1 is what this run waits for before it reads the host's JID.
    if (!spin([&] { return jc->getLoginState() == 1; })) {
        std::fprintf(stderr, "sign-in failed\n");
        return 1;
    }
    const QString hostJid = jc->getJIDStr();
    jc->listenForJingleTunnelAndConnectLocallyToIP(QStringLiteral("127.0.0.1"), echo.port(), 1000);
    Viewer bareViewer = startViewer(prosody, "BENCH001", hostJid);
    const Figures bare = measure(bareViewer.port, false);
    // Resetting the pointer destroys this viewer's ChildProcess before the next run starts.
    bareViewer.process.reset();

    // The agent: the controller hears the sign-in now and arms its proxy to the echo server.
    om->vncService()->setPort(echo.port());
    jc->setDelegate(controllerSide);
    cm->OnLoginStateChange();
    Viewer plainViewer = startViewer(prosody, "BENCH002", hostJid);
    const Figures plain = measure(plainViewer.port, false);
    plainViewer.process.reset();

    // The same with the tunnel side encrypted: the client's status asks for it.
    Viewer sealedViewer = startViewer(prosody, "BENCH003", hostJid);
    // The agent sees the third viewer under its resource BENCH003. spin waits until the controller
    // holds settings for that JID before the status change turns encryptionEnabled on, and its
    // result is not checked.
    const QString sealedJid = QStringLiteral("alice@localhost/CorvaneConnect.LINUX.BENCH003");
    spin([&] { return cm->clientSettings().contains(sealedJid); });
    cm->OnRemoteStatusChange(QVariantMap{{QStringLiteral("jid"), sealedJid},
                                         {QStringLiteral("bareJID"), QStringLiteral("alice@localhost")},
                                         {QStringLiteral("isClient"), true},
                                         {QStringLiteral("available"), true},
                                         {QStringLiteral("encryptionEnabled"), true}});
    // encrypt is true so the client side runs the matching cipher.
    const Figures sealed = measure(sealedViewer.port, true);
    sealedViewer.process.reset();

    print("bare tunnel:", bare);
    print("agent, plain:", plain);
    print("agent, encrypted:", sealed);
    // The ratios are printed only when the bare run produced nonzero figures, which avoids
    // dividing by zero.
    if (bare.mbps > 0 && bare.medianUs > 0)
        std::printf("ratio agent/bare: throughput plain %.3f, encrypted %.3f; RTT median plain %.2fx, encrypted %.2fx\n",
                    plain.mbps / bare.mbps, sealed.mbps / bare.mbps, plain.medianUs / bare.medianUs,
                    sealed.medianUs / bare.medianUs);

    // Waits up to 30 s for login state 0, then returns 0 whether or not that state came.
    cm->disconnect();
    spin([&] { return jc->getLoginState() == 0; }, 30s);
    return 0;
}
