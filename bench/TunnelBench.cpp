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

#include "BareTunnel.h"
#include "ProsodyServer.h"
#include "TestCA.h"

namespace {

using bench::Clock;
using bench::Rtt;
using bench::Summarize;
using Figures = bench::TunnelFigures;

constexpr uint64_t kBulkBytes = 256ull << 20;
constexpr int kPings = 1000;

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

  Figures tunnel = bench::MeasureBareTunnel(prosody.c2sPort(), "alice", "bench-pw", kBulkBytes, kPings, false);
  Figures tcp = TcpFigures();
  std::printf("tunnel: %.1f MB/s one way (256 MiB); RTT 1 byte median %.0f us, p99 %.0f us\n", tunnel.mbps,
              tunnel.rtt.median_us, tunnel.rtt.p99_us);
  std::printf("tcp:    %.1f MB/s one way (256 MiB); RTT 1 byte median %.0f us, p99 %.0f us\n", tcp.mbps,
              tcp.rtt.median_us, tcp.rtt.p99_us);
  std::printf("ratio tunnel/tcp: throughput %.3f, RTT median %.1fx, p99 %.1fx\n", tunnel.mbps / tcp.mbps,
              tunnel.rtt.median_us / tcp.rtt.median_us, tunnel.rtt.p99_us / tcp.rtt.p99_us);
  return 0;
}
