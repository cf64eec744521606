// Tunnel throughput and round-trip time against a plain loopback TCP
// connection. Two resources of one account on a local prosody; ICE on
// 127.0.0.1 only. Run by hand: ./tunnel_bench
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
#include <memory>
#include <thread>
#include <vector>

#include "ProsodyServer.h"
#include "TestCA.h"
#include "TunnelTestPeer.h"
#include "Wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint64_t kBulkBytes = 256ull << 20;
constexpr int kPings = 1000;

struct Rtt {
  double median_us = 0, p99_us = 0;
};

Rtt Summarize(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  Rtt r;
  r.median_us = us[us.size() / 2];
  r.p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  return r;
}

// Echoes every byte back; on the answering peer's thread.
class Echo : public sigslot::has_slots<> {
 public:
  explicit Echo(talk_base::StreamInterface* s) : s_(s) { s_->SignalEvent.connect(this, &Echo::OnEvent); }
  void OnEvent(talk_base::StreamInterface*, int events, int) {
    if (!(events & talk_base::SE_READ)) return;
    char buf[256];
    size_t n = 0;
    int err = 0;
    while (s_->Read(buf, sizeof(buf), &n, &err) == talk_base::SR_SUCCESS) s_->WriteAll(buf, n, nullptr, &err);
  }
  std::unique_ptr<talk_base::StreamInterface> s_;
};

// Sends one byte, waits for it to come back, kPings times.
class Pinger : public sigslot::has_slots<> {
 public:
  explicit Pinger(talk_base::StreamInterface* s) : s_(s) { s_->SignalEvent.connect(this, &Pinger::OnEvent); }
  void OnEvent(talk_base::StreamInterface*, int events, int) {
    if ((events & talk_base::SE_OPEN) && samples.empty() && !started_) Ping();
    if (!(events & talk_base::SE_READ)) return;
    char b;
    size_t n = 0;
    int err = 0;
    while (s_->Read(&b, 1, &n, &err) == talk_base::SR_SUCCESS) {
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0_).count());
      if (samples.size() < kPings) Ping();
      else done = true;
    }
  }
  void Ping() {
    started_ = true;
    char b = 'x';
    int err = 0;
    t0_ = Clock::now();
    s_->WriteAll(&b, 1, nullptr, &err);
  }
  std::unique_ptr<talk_base::StreamInterface> s_;
  std::vector<double> samples;
  std::atomic<bool> done{false};
  bool started_ = false;
  Clock::time_point t0_;
};

struct Figures {
  double mbps = 0;
  Rtt rtt;
};

Figures TunnelFigures(uint16_t port) {
  Figures f;
  tunnel_test::Peer a("alice", "bench-pw", "host", port), b("alice", "bench-pw", "viewer", port);
  if (!a.SignIn() || !b.SignIn()) {
    std::fprintf(stderr, "sign-in failed\n");
    std::exit(1);
  }
  // Bulk: a sends, b counts.
  tunnel_test::Transfer* ta = nullptr;
  a.Call([&] { ta = new tunnel_test::Transfer(a.tunnels()->CreateTunnel(buzz::Jid(b.jid()), "zidaruzTunnel"), kBulkBytes, 1); });
  corvane::test::waitUntil([&] { return !b.offers().empty(); }, 20s);
  tunnel_test::Transfer* tb = nullptr;
  b.Call([&] { tb = new tunnel_test::Transfer(b.tunnels()->AcceptTunnel(b.offers().back().session), 0, 2); });
  corvane::test::waitUntil([&] { return ta->opened.load(); }, 60s);
  auto start = Clock::now();
  corvane::test::waitUntil([&] { return tb->received == kBulkBytes; }, 600s);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  f.mbps = kBulkBytes / 1e6 / secs;
  a.Call([&] { delete ta; });
  b.Call([&] { delete tb; });

  // Round trips.
  size_t offers = b.offers().size();
  Pinger* pinger = nullptr;
  a.Call([&] { pinger = new Pinger(a.tunnels()->CreateTunnel(buzz::Jid(b.jid()), "zidaruzTunnel")); });
  corvane::test::waitUntil([&] { return b.offers().size() > offers; }, 20s);
  Echo* echo = nullptr;
  b.Call([&] { echo = new Echo(b.tunnels()->AcceptTunnel(b.offers().back().session)); });
  corvane::test::waitUntil([&] { return pinger->done.load(); }, 120s);
  a.Call([&] {
    f.rtt = Summarize(pinger->samples);
    delete pinger;
  });
  b.Call([&] { delete echo; });
  return f;
}

Figures TcpFigures() {
  Figures f;
  int lsock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(lsock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(lsock, reinterpret_cast<sockaddr*>(&addr), &len);
  listen(lsock, 2);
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
    ssize_t n = write(c, chunk.data(), chunk.size());
    if (n <= 0) break;
    sent += static_cast<uint64_t>(n);
  }
  reader.join();
  f.mbps = kBulkBytes / 1e6 / std::chrono::duration<double>(Clock::now() - start).count();
  close(c);
  close(s);

  connect_pair(&c, &s);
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
  f.rtt = Summarize(us);
  close(c);
  close(s);
  close(lsock);
  return f;
}

}  // namespace

int main() {
  setenv("CORVANE_ICE_LOCAL_ADDRESSES", "127.0.0.1", 1);
  setenv("CORVANE_ICE_NO_SERVERS", "1", 1);
  corvane::test::TestCA::instance();
  corvane::test::ProsodyOptions options;
  options.accounts = {{"alice", "bench-pw"}};
  corvane::test::ProsodyServer prosody(options);
  prosody.start();

  Figures tunnel = TunnelFigures(prosody.c2sPort());
  Figures tcp = TcpFigures();
  std::printf("tunnel: %.1f MB/s one way (256 MiB); RTT 1 byte median %.0f us, p99 %.0f us\n", tunnel.mbps,
              tunnel.rtt.median_us, tunnel.rtt.p99_us);
  std::printf("tcp:    %.1f MB/s one way (256 MiB); RTT 1 byte median %.0f us, p99 %.0f us\n", tcp.mbps,
              tcp.rtt.median_us, tcp.rtt.p99_us);
  std::printf("ratio tunnel/tcp: throughput %.3f, RTT median %.1fx, p99 %.1fx\n", tunnel.mbps / tcp.mbps,
              tunnel.rtt.median_us / tcp.rtt.median_us, tunnel.rtt.p99_us / tcp.rtt.p99_us);
  return 0;
}
