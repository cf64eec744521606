// How much the VNC proxy costs: throughput and round-trip time through a
// ServerProxy against a direct loopback connection, with and without the
// tunnel cipher, and the cipher's own speed beside `openssl speed`.
// Peers run on their own threads with blocking sockets; the proxy has the
// main thread's event loop to itself, as in the host.
#include "AESStreamEncryptor.h"
#include "ServerProxy.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr qint64 kVolume = 256LL * 1024 * 1024;
constexpr int kRoundTrips = 5000;
constexpr int kPingSize = 64;

// Each instance is one AES-128-CTR stream keyed with the tunnel stream key and an all-zero counter
// block, so each new Ctr starts its keystream from the beginning. Successive apply calls continue
// that same stream.
class Ctr {
public:
    Ctr()
        : _ctx(EVP_CIPHER_CTX_new())
    {
        const unsigned char zero[16] = {};
        const QByteArray key = AESStreamEncryptor::tunnelStreamKey();
        EVP_EncryptInit_ex(_ctx, EVP_aes_128_ctr(), nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
                           zero);
    }
    ~Ctr() { EVP_CIPHER_CTX_free(_ctx); }
    // Works in place. In CTR mode the output is exactly n bytes for n bytes in, so the out count
    // is not needed.
    void apply(char* data, int n)
    {
        int out = 0;
        EVP_EncryptUpdate(_ctx, reinterpret_cast<unsigned char*>(data), &out, reinterpret_cast<unsigned char*>(data),
                          n);
    }

private:
    EVP_CIPHER_CTX* _ctx;
};

// sin_port stays zero from the value-initialisation, so bind lets the kernel pick a free port.
// getsockname then reads back which port was chosen.
int listenLoopback(quint16* port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 4);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// Any connect failure ends the whole benchmark with status 1. TCP_NODELAY keeps Nagle's algorithm
// from holding back the small round-trip messages while earlier ones are unacknowledged.
int connectLoopback(quint16 port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        perror("connect");
        std::exit(1);
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Returns false on end of stream or error. The bytes already read are then lost to the caller,
// which only stops.
bool readFully(int fd, char* buffer, int n)
{
    while (n > 0) {
        const ssize_t r = recv(fd, buffer, size_t(n), 0);
        if (r <= 0)
            return false;
        buffer += r;
        n -= int(r);
    }
    return true;
}

// Runs the main event loop, sleeping in poll as the host's loop does, until done is set.
void runUntil(const std::atomic<bool>& done)
{
    while (!done.load())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// Sets done from a peer thread and wakes the main loop to see it.
void finish(std::atomic<bool>& done)
{
    done = true;
    // The empty queued lambda posts an event to the main thread's loop. That wakes processEvents
    // so runUntil rechecks done. Without it, the loop could sleep in poll forever once the proxy
    // has no more socket activity.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] {}, Qt::QueuedConnection);
}

struct Route {
    quint16 port;                       // where the client connects
    std::unique_ptr<ServerProxy> proxy; // null for the direct route
};

Route makeRoute(quint16 serverPort, bool viaProxy, bool encrypted)
{
    // On the direct route the client connects straight to the server's port, and no proxy exists.
    Route route{serverPort, nullptr};
    if (!viaProxy)
        return route;
    route.proxy = std::make_unique<ServerProxy>();
    // The proxy listens on loopback and forwards to serverPort. The client is then pointed at the
    // proxy's own port instead of the server's.
    route.proxy->startLoopbackServer();
    route.proxy->setServerPort(serverPort);
    route.proxy->setUseEncryption(encrypted);
    route.port = quint16(route.proxy->localPort());
    return route;
}

// Seconds to move kVolume bytes from a client to a sink.
double throughput(bool viaProxy, bool encrypted)
{
    quint16 sinkPort = 0;
    const int listener = listenLoopback(&sinkPort);
    std::atomic<bool> done{false};
    Clock::time_point end;
    // Receives until kVolume bytes arrive or the stream ends or fails. The end time is recorded at
    // that moment, and finish then releases the main loop.
    std::thread sink([&] {
        const int fd = accept(listener, nullptr, nullptr);
        std::vector<char> buffer(1 << 20);
        qint64 got = 0;
        while (got < kVolume) {
            const ssize_t r = recv(fd, buffer.data(), buffer.size(), 0);
            if (r <= 0)
                break;
            got += r;
        }
        end = Clock::now();
        close(fd);
        finish(done);
    });
    // The listener is already listening, so the proxy's connection to the sink waits in its accept
    // queue even if the sink thread has not reached accept yet.
    Route route = makeRoute(sinkPort, viaProxy, encrypted);
    // The start time is taken before the client connects, so connection setup counts in the
    // measured time.
    const Clock::time_point start = Clock::now();
    std::thread client([&] {
        const int fd = connectLoopback(route.port);
        // 256 KiB pieces: 256 MiB / 256 KiB = 1024 sends of one piece each. The same buffer is
        // encrypted again on every pass, which only changes its content, not its length.
        std::vector<char> piece(256 * 1024, 'x');
        Ctr ctr;
        for (qint64 sent = 0; sent < kVolume; sent += qint64(piece.size())) {
            if (encrypted)
                ctr.apply(piece.data(), int(piece.size()));
            for (size_t off = 0; off < piece.size();) {
                const ssize_t w = send(fd, piece.data() + off, piece.size() - off, 0);
                if (w <= 0)
                    return;
                off += size_t(w);
            }
        }
        // Held open until the sink has everything; closing early would race the relay.
        while (!done.load())
            std::this_thread::yield();
        close(fd);
    });
    // The main thread serves the proxy's sockets here until the sink has received everything.
    runUntil(done);
    client.join();
    sink.join();
    close(listener);
    // Deleting the proxy and then delivering pending DeferredDelete events removes any objects
    // queued with deleteLater before the next run starts.
    route.proxy.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return std::chrono::duration<double>(end - start).count();
}

// Median microseconds of one kPingSize round trip through an echo server
// (the median, since other load on the machine skews the mean).
double roundTrip(bool viaProxy, bool encrypted)
{
    quint16 echoPort = 0;
    const int listener = listenLoopback(&echoPort);
    // Echoes each complete kPingSize message back until its peer closes.
    std::thread echo([&] {
        const int fd = accept(listener, nullptr, nullptr);
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char buffer[kPingSize];
        while (readFully(fd, buffer, kPingSize))
            send(fd, buffer, kPingSize, 0);
        close(fd);
    });
    Route route = makeRoute(echoPort, viaProxy, encrypted);
    std::atomic<bool> done{false};
    double micros = 0;
    std::thread client([&] {
        const int fd = connectLoopback(route.port);
        // Separate streams for each direction. Each starts from the zero counter and advances only
        // by the bytes sent or received that way.
        Ctr out, in;
        char buffer[kPingSize] = {};
        std::vector<double> samples;
        samples.reserve(kRoundTrips);
        for (int i = 0; i < kRoundTrips; ++i) {
            const Clock::time_point start = Clock::now();
            if (encrypted)
                out.apply(buffer, kPingSize);
            send(fd, buffer, kPingSize, 0);
            if (!readFully(fd, buffer, kPingSize))
                break;
            if (encrypted)
                in.apply(buffer, kPingSize);
            samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        // nth_element places the median at index size/2. For 5000 samples that is index 2500, the
        // upper of the two middle values. An empty sample list yields 0.
        std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
        micros = samples.empty() ? 0 : samples[samples.size() / 2];
        close(fd);
        finish(done);
    });
    runUntil(done);
    client.join();
    // The proxy closes the echo server's side once the client has gone.
    route.proxy.reset();
    // This join has to follow the proxy's reset. Before the reset the echo thread is still blocked
    // reading, and joining it first would wait forever.
    echo.join();
    close(listener);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return micros;
}

// 1 GiB in 16 KiB calls is 65536 in-place encryptions. The result is in MB of 10^6 bytes, like the
// throughput figures.
double encryptorMBps()
{
    AESStreamEncryptor encryptor;
    std::vector<char> data(16384, 'x');
    constexpr qint64 kTotal = 1LL << 30;
    const Clock::time_point start = Clock::now();
    for (qint64 done = 0; done < kTotal; done += qint64(data.size()))
        encryptor.encryptBytes(data.data(), int(data.size()), data.data());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return double(kTotal) / seconds / 1e6;
}

// `openssl speed` reports 1000s of bytes per second for 16384-byte blocks.
double opensslMBps()
{
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"), {QStringLiteral("speed"), QStringLiteral("-evp"),
                                              QStringLiteral("aes-128-ctr"), QStringLiteral("-bytes"),
                                              QStringLiteral("16384"), QStringLiteral("-seconds"),
                                              QStringLiteral("3")});
    // A run that has not finished within 60 seconds counts as not available, shown by -1.
    if (!openssl.waitForFinished(60000))
        return -1;
    const QString output = QString::fromLatin1(openssl.readAllStandardOutput());
    static const QRegularExpression line(QStringLiteral("^aes-128-ctr\\s+([0-9.]+)k\\s*$"),
                                         QRegularExpression::MultilineOption | QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = line.match(output);
    // For example, a line "aes-128-ctr 5000000.00k" gives 5000000 × 1000 / 10^6 = 5000 MB/s.
    // Output without such a line gives -1.
    return match.hasMatch() ? match.captured(1).toDouble() * 1000 / 1e6 : -1;
}

const char kUsage[] = "usage: proxy_bench\n"
                      "  Throughput and round-trip time through a ServerProxy against a direct\n"
                      "  loopback connection, clear and encrypted, and the tunnel cipher's speed\n"
                      "  beside `openssl speed`. Everything on 127.0.0.1; takes no options.\n"
                      "  --help  this text\n";

} // namespace

int main(int argc, char** argv)
{
    // Any argument other than the help flags is rejected with status 2. Arguments are checked
    // before QCoreApplication is created.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        std::fprintf(stderr, "proxy_bench: bad argument '%s'\n%s", arg.c_str(), kUsage);
        return 2;
    }
    QCoreApplication app(argc, argv);
    std::printf("VNC proxy benchmark (loopback, %lld MiB per throughput run, %d round trips of %d bytes)\n",
                kVolume >> 20, kRoundTrips, kPingSize);

    // The result is discarded. This run only pays the first-use costs so they do not land in the
    // measured runs.
    throughput(true, false); // warm-up, as below
    const double directSeconds = throughput(false, false);
    // For example, 256 MiB is 268435456 bytes, so a 1-second run gives 268.4 MB/s.
    const double directMBps = double(kVolume) / directSeconds / 1e6;
    std::printf("direct                 %8.1f MB/s\n", directMBps);
    for (bool encrypted : {false, true}) {
        const double mbps = double(kVolume) / throughput(true, encrypted) / 1e6;
        std::printf("proxy %-16s %8.1f MB/s   ratio to direct %.2f\n", encrypted ? "encrypted" : "clear", mbps,
                    mbps / directMBps);
    }

    // The direct round trip needs no proxy warm-up, so it is measured first.
    const double directRtt = roundTrip(false, false);
    std::printf("direct round trip      %8.1f us\n", directRtt);
    roundTrip(true, false); // warm-up: the first relay pays for first-use setup
    for (bool encrypted : {false, true}) {
        const double rtt = roundTrip(true, encrypted);
        std::printf("proxy %-16s %8.1f us   ratio to direct %.2f   added %.1f us\n",
                    encrypted ? "encrypted" : "clear", rtt, rtt / directRtt, rtt - directRtt);
    }

    const double ours = encryptorMBps();
    const double reference = opensslMBps();
    std::printf("AESStreamEncryptor     %8.1f MB/s (16 KiB calls)\n", ours);
    // This test rejects both the -1 failure value and a parsed rate of zero, which would otherwise
    // divide ours by zero.
    if (reference > 0)
        std::printf("openssl speed          %8.1f MB/s (aes-128-ctr, 16 KiB blocks)   ratio %.2f\n", reference,
                    ours / reference);
    else
        std::printf("openssl speed          not available\n");
    return 0;
}
