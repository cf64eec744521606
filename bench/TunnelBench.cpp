// Tunnel throughput and round-trip time against a plain loopback TCP
// connection, and a new tunnel's set-up time through a real host engine.
// Resources of one account on a local prosody; ICE on 127.0.0.1 only.
// Run by hand: ./tunnel_bench (--help for the usage)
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
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BareTunnel.h"
#include "EchoServer.h"
#include "ProsodyServer.h"
#include "TestCA.h"
#include "TunnelEngine.h"
#include "TunnelTestPeer.h"
#include "Wait.h"

namespace {

using namespace std::chrono_literals;
using bench::Clock;
using bench::Rtt;
using bench::Summarize;
using Figures = bench::TunnelFigures;

// 256 << 20 = 268435456 bytes; the MB/s figures divide by 10^6.
constexpr uint64_t kBulkBytes = 256ull << 20;
constexpr int kPings = 1000;

Figures TcpFigures() {
  Figures f;
  // The zeroed address leaves port 0, so bind picks a free loopback port; getsockname writes that
  // port back into addr for the connects.
  int lsock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(lsock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(lsock, reinterpret_cast<sockaddr*>(&addr), &len);
  listen(lsock, 2);
  // connect returns once the handshake completes into the listen backlog, so the accept that
  // follows does not block. TCP_NODELAY on both ends keeps 1-byte pings from being held back by
  // Nagle's algorithm.
  auto connect_pair = [&](int* c, int* s) {
    *c = socket(AF_INET, SOCK_STREAM, 0);
    connect(*c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    *s = accept(lsock, nullptr, nullptr);
    int one = 1;
    setsockopt(*c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    setsockopt(*s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  };
  int c, s;
  connect_pair(&c, &s);
  auto start = Clock::now();
  // The reader drains until it has every byte or hits EOF or an error, so the writer's blocking
  // writes keep moving.
  std::thread reader([s] {
    std::vector<char> buf(65536);
    uint64_t got = 0;
    while (got < kBulkBytes) {
      ssize_t n = read(s, buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<uint64_t>(n);
    }
  });
  std::vector<char> chunk(65536, 'x');
  for (uint64_t sent = 0; sent < kBulkBytes;) {
    // write may accept less than the chunk, so sent counts only the bytes actually taken.
    ssize_t n = write(c, chunk.data(), chunk.size());
    if (n <= 0) break;
    sent += static_cast<uint64_t>(n);
  }
  reader.join();
  // The clock stops after the reader has joined, so the figure covers delivery and not just
  // handing bytes to the kernel.
  f.mbps = kBulkBytes / 1e6 / std::chrono::duration<double>(Clock::now() - start).count();
  close(c);
  close(s);

  connect_pair(&c, &s);
  // The echo side returns each byte, so each timed write-then-read below is one round trip,
  // recorded in microseconds.
  std::thread echo([s] {
    char b;
    for (int i = 0; i < kPings; ++i) {
      if (read(s, &b, 1) != 1 || write(s, &b, 1) != 1) break;
    }
  });
  std::vector<double> us;
  for (int i = 0; i < kPings; ++i) {
    char b = 'x';
    auto t0 = Clock::now();
    if (write(c, &b, 1) != 1 || read(c, &b, 1) != 1) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  echo.join();
  // Summarize yields the median and p99 that main prints.
  f.rtt = Summarize(us);
  close(c);
  close(s);
  close(lsock);
  return f;
}

// Writes one byte once the tunnel opens and notes when it comes back; on
// the viewer's thread.
class FirstByte : public sigslot::has_slots<> {
 public:
  // The stream is owned through a unique_ptr and closes when the FirstByte is deleted.
  explicit FirstByte(talk_base::StreamInterface* s) : s_(s) { s_->SignalEvent.connect(this, &FirstByte::OnEvent); }
  void OnEvent(talk_base::StreamInterface*, int events, int) {
    int err = 0;
    // When the tunnel opens, one byte goes out; the echo server sends it back, and it arrives as
    // SE_READ.
    if (events & talk_base::SE_OPEN) s_->WriteAll("x", 1, nullptr, &err);
    if (!(events & talk_base::SE_READ)) return;
    char b;
    size_t n = 0;
    // Only the first byte read sets the time. echoed is atomic because the main thread polls it
    // while the viewer's thread sets it.
    if (s_->Read(&b, 1, &n, &err) == talk_base::SR_SUCCESS && !echoed) {
      at = Clock::now();
      echoed = true;
    }
  }
  std::unique_ptr<talk_base::StreamInterface> s_;
  std::atomic<bool> echoed{false};
  Clock::time_point at;
};

constexpr int kSetups = 20;

// Milliseconds from arming the host's connector to the first byte echoed
// back through the new tunnel; the median of kSetups, or -1.
double SetupMedianMs(uint16_t port) {
  // The host and the viewer read the XMPP host and port from these variables, so they are set
  // before either is created.
  setenv("CORVANE_XMPP_HOST", "127.0.0.1", 1);
  setenv("CORVANE_XMPP_PORT", std::to_string(port).c_str(), 1);
  connector_test::EchoServer echo;
  e2e::TunnelEngine host("alice@localhost", "bench-pw", "BENCH001", true);
  if (!host.signIn(30000)) return -1;
  tunnel_test::Peer viewer("alice", "bench-pw", "setup-viewer", port);
  if (!viewer.SignIn()) return -1;
  const std::string to = host.engine().GetJID().Str();
  std::vector<double> ms;
  for (int i = 1; i <= kSetups; ++i) {
    FirstByte* f = nullptr;
    // Timing starts before the connector is armed, so each figure covers arming, tunnel
    // negotiation and one echo round trip.
    const auto start = Clock::now();
    host.engine().ListenForJingleTunnelAndConnectLocallyToIPWithDelegateID("127.0.0.1", echo.port(), i);
    // The FirstByte is created on the viewer's thread through Call and owns the new tunnel's
    // stream.
    viewer.Call([&] { f = new FirstByte(viewer.tunnels()->CreateTunnel(buzz::Jid(to), "zidaruzTunnel")); });
    if (!corvane::test::waitUntil([&] { return f->echoed.load(); }, 60s)) return -1;
    ms.push_back(std::chrono::duration<double, std::milli>(f->at - start).count());
    // Deleting f on the viewer's thread closes the tunnel. Waiting for the host's "closed i" line
    // ensures the next round starts with the previous tunnel gone.
    viewer.Call([&] { delete f; });
    if (!host.waitForLine("closed " + std::to_string(i), 30000)) return -1;
  }
  std::sort(ms.begin(), ms.end());
  // The mean of the 10th and 11th of the 20 sorted values.
  return (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf(
          "usage: %s [--help]\n"
          "Starts a private prosody on 127.0.0.1 and prints, for a Jingle tunnel against plain\n"
          "loopback TCP: one-way throughput (256 MiB), 1-byte round trips (median, p99), and the\n"
          "median of %d tunnel set-ups through a host engine (arming to first echoed byte).\n",
          argv[0], kSetups);
      return 0;
    }
    std::fprintf(stderr, "%s: unknown argument '%s' (try --help)\n", argv[0], argv[i]);
    return 2;
  }
  setenv("CORVANE_ICE_LOCAL_ADDRESSES", "127.0.0.1", 1);
  setenv("CORVANE_ICE_NO_SERVERS", "1", 1);
  corvane::test::TestCA::instance();
  corvane::test::ProsodyOptions options;
  options.accounts = {{"alice", "bench-pw"}};
  corvane::test::ProsodyServer prosody(options);
  prosody.start();

  // The same byte count and ping count are used for the tunnel and for TCP, so the ratios compare
  // equal work.
  Figures tunnel = bench::MeasureBareTunnel(prosody.c2sPort(), "alice", "bench-pw", kBulkBytes, kPings, false);
  Figures tcp = TcpFigures();
  const double setup = SetupMedianMs(prosody.c2sPort());
  std::printf("tunnel: %.1f MB/s one way (256 MiB); RTT 1 byte median %.0f us, p99 %.0f us\n", tunnel.mbps,
              tunnel.rtt.median_us, tunnel.rtt.p99_us);
  std::printf("tcp:    %.1f MB/s one way (256 MiB); RTT 1 byte median %.0f us, p99 %.0f us\n", tcp.mbps,
              tcp.rtt.median_us, tcp.rtt.p99_us);
  // A throughput ratio below 1, or an RTT ratio above 1, means the tunnel is slower than plain
  // TCP.
  std::printf("ratio tunnel/tcp: throughput %.3f, RTT median %.1fx, p99 %.1fx\n", tunnel.mbps / tcp.mbps,
              tunnel.rtt.median_us / tcp.rtt.median_us, tunnel.rtt.p99_us / tcp.rtt.p99_us);
  if (setup < 0)
    std::printf("tunnel set-up: failed\n");
  else
    std::printf("tunnel set-up (arming to first echoed byte): median %.1f ms of %d\n", setup, kSetups);
  return 0;
}
