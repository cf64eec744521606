// The bare tunnel's figures: two resources of one account, each with the
// tunnel stack on its own thread, bytes written and read on the library's
// streams with nothing around them. Shared by the tunnel and agent benchmarks
// so that both compare against the same measurement.
#ifndef BENCH_BARETUNNEL_H_
#define BENCH_BARETUNNEL_H_

#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TunnelTestPeer.h"
#include "Wait.h"

namespace bench {

using Clock = std::chrono::steady_clock;

struct Rtt {
  double median_us = 0, p99_us = 0;
};

inline Rtt Summarize(std::vector<double> us) {
  Rtt r;
  if (us.empty()) return r;
  std::sort(us.begin(), us.end());
  r.median_us = us[us.size() / 2];
  r.p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  return r;
}

// Echoes every byte back; on the answering peer's thread. Reads only what it
// can write again, so a full send window holds the reads back and nothing is lost.
class Echo : public sigslot::has_slots<> {
 public:
  explicit Echo(talk_base::StreamInterface* s) : s_(s), buf_(64 * 1024) {
    s_->SignalEvent.connect(this, &Echo::OnEvent);
  }
  void OnEvent(talk_base::StreamInterface*, int events, int) {
    if (!(events & (talk_base::SE_READ | talk_base::SE_WRITE | talk_base::SE_OPEN))) return;
    for (;;) {
      while (pos_ < len_) {
        size_t n = 0;
        int err = 0;
        if (s_->Write(buf_.data() + pos_, len_ - pos_, &n, &err) != talk_base::SR_SUCCESS) return;
        pos_ += n;
      }
      pos_ = len_ = 0;
      int err = 0;
      if (s_->Read(buf_.data(), buf_.size(), &len_, &err) != talk_base::SR_SUCCESS) {
        len_ = 0;
        return;
      }
    }
  }
  std::unique_ptr<talk_base::StreamInterface> s_;

 private:
  std::vector<char> buf_;
  size_t pos_ = 0, len_ = 0;
};

// Sends one byte, waits for it to come back, `count` times.
class Pinger : public sigslot::has_slots<> {
 public:
  Pinger(talk_base::StreamInterface* s, int count) : s_(s), count_(count) {
    s_->SignalEvent.connect(this, &Pinger::OnEvent);
  }
  void OnEvent(talk_base::StreamInterface*, int events, int) {
    if ((events & talk_base::SE_OPEN) && samples.empty() && !started_) Ping();
    if (!(events & talk_base::SE_READ)) return;
    char b;
    size_t n = 0;
    int err = 0;
    while (s_->Read(&b, 1, &n, &err) == talk_base::SR_SUCCESS) {
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0_).count());
      if (static_cast<int>(samples.size()) < count_) Ping();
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

 private:
  int count_;
  bool started_ = false;
  Clock::time_point t0_;
};

// Per thread of this process, by thread ID: its name, the seconds it has run
// and the seconds it has waited, runnable, for a CPU. Which thread saturates
// during a run, and whether the machine kept it waiting.
struct ThreadCpu {
  struct Entry {
    std::string name;
    double ran = 0, waited = 0;
  };
  std::map<int, Entry> threads;

  static ThreadCpu Now() {
    ThreadCpu t;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return t;
    while (dirent* e = readdir(dir)) {
      const int tid = std::atoi(e->d_name);
      if (tid <= 0) continue;
      const std::string base = "/proc/self/task/" + std::string(e->d_name);
      Entry entry;
      std::ifstream comm(base + "/comm"), sched(base + "/schedstat");
      double ranNs = 0, waitedNs = 0;
      if (!std::getline(comm, entry.name) || !(sched >> ranNs >> waitedNs)) continue;
      entry.ran = ranNs / 1e9;
      entry.waited = waitedNs / 1e9;
      t.threads[tid] = entry;
    }
    closedir(dir);
    return t;
  }

  struct Use {
    double ran, waited;
    std::string name;
  };
  // What each thread used between before and this snapshot, busiest first.
  std::vector<Use> Since(const ThreadCpu& before) const {
    std::vector<Use> used;
    for (const auto& [tid, entry] : threads) {
      auto was = before.threads.find(tid);
      const bool old = was != before.threads.end();
      const double ran = entry.ran - (old ? was->second.ran : 0);
      if (ran > 0) used.push_back({ran, entry.waited - (old ? was->second.waited : 0), entry.name});
    }
    std::sort(used.begin(), used.end(), [](const Use& x, const Use& y) { return x.ran > y.ran; });
    return used;
  }
  // The busiest threads as "name 97% (+20% waiting), ..." in percent of wallSeconds.
  static std::string Describe(const std::vector<Use>& used, double wallSeconds, size_t top = 4) {
    std::string out;
    for (size_t i = 0; i < used.size() && i < top; ++i) {
      char part[96];
      std::snprintf(part, sizeof(part), "%s%s %.0f%% (+%.0f%% waiting)", i ? ", " : "", used[i].name.c_str(),
                    100 * used[i].ran / wallSeconds, 100 * used[i].waited / wallSeconds);
      out += part;
    }
    return out;
  }
};

struct TunnelFigures {
  double mbps = 0;       // one way: a sends, b counts
  double echo_mbps = -1; // a sends, b echoes, a counts what came back; -1 when not measured
  std::string echo_busiest; // the busiest threads during the echo run
  double echo_busiest_cpu = 0; // seconds the busiest thread ran during the echo run
  Rtt rtt;
};

// Signs two resources of user in to 127.0.0.1:port and measures a tunnel
// between them: bulkBytes one way, then (withEcho) bulkBytes echoed, then
// `pings` one-byte round trips. Exits the program when a step fails.
inline TunnelFigures MeasureBareTunnel(uint16_t port, const std::string& user, const std::string& password,
                                       uint64_t bulkBytes, int pings, bool withEcho) {
  using namespace std::chrono_literals;
  TunnelFigures f;
  tunnel_test::Peer a(user, password, "host", port), b(user, password, "viewer", port);
  if (!a.SignIn() || !b.SignIn()) {
    std::fprintf(stderr, "sign-in failed\n");
    std::exit(1);
  }
  // Named while idle: a call queued behind a running transfer would wait for its end.
  a.Call([] { pthread_setname_np(pthread_self(), "bare-sender"); });
  b.Call([] { pthread_setname_np(pthread_self(), "bare-echo"); });
  auto must = [](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "bare tunnel: %s\n", what);
      std::exit(1);
    }
  };
  // Bulk: a sends, b counts.
  tunnel_test::Transfer* ta = nullptr;
  a.Call([&] { ta = new tunnel_test::Transfer(a.tunnels()->CreateTunnel(buzz::Jid(b.jid()), "zidaruzTunnel"), bulkBytes, 1); });
  must(corvane::test::waitUntil([&] { return !b.offers().empty(); }, 20s), "no tunnel offer");
  tunnel_test::Transfer* tb = nullptr;
  b.Call([&] { tb = new tunnel_test::Transfer(b.tunnels()->AcceptTunnel(b.offers().back().session), 0, 2); });
  must(corvane::test::waitUntil([&] { return ta->opened.load(); }, 60s), "tunnel did not open");
  auto start = Clock::now();
  must(corvane::test::waitUntil([&] { return tb->received == bulkBytes; }, 600s), "bulk transfer stalled");
  f.mbps = bulkBytes / 1e6 / std::chrono::duration<double>(Clock::now() - start).count();
  a.Call([&] { delete ta; });
  b.Call([&] { delete tb; });

  if (withEcho) {
    size_t offers = b.offers().size();
    a.Call([&] { ta = new tunnel_test::Transfer(a.tunnels()->CreateTunnel(buzz::Jid(b.jid()), "zidaruzTunnel"), bulkBytes, 3); });
    must(corvane::test::waitUntil([&] { return b.offers().size() > offers; }, 20s), "no tunnel offer");
    Echo* echo = nullptr;
    b.Call([&] { echo = new Echo(b.tunnels()->AcceptTunnel(b.offers().back().session)); });
    must(corvane::test::waitUntil([&] { return ta->opened.load(); }, 60s), "tunnel did not open");
    const ThreadCpu cpu = ThreadCpu::Now();
    start = Clock::now();
    must(corvane::test::waitUntil([&] { return ta->received == bulkBytes; }, 600s), "echo transfer stalled");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.echo_mbps = bulkBytes / 1e6 / seconds;
    const std::vector<ThreadCpu::Use> used = ThreadCpu::Now().Since(cpu);
    f.echo_busiest = ThreadCpu::Describe(used, seconds);
    f.echo_busiest_cpu = used.empty() ? 0 : used.front().ran;
    must(ta->SentDigest() == ta->ReceivedDigest(), "echoed bytes differ");
    a.Call([&] { delete ta; });
    b.Call([&] { delete echo; });
  }

  // Round trips.
  size_t offers = b.offers().size();
  Pinger* pinger = nullptr;
  a.Call([&] { pinger = new Pinger(a.tunnels()->CreateTunnel(buzz::Jid(b.jid()), "zidaruzTunnel"), pings); });
  must(corvane::test::waitUntil([&] { return b.offers().size() > offers; }, 20s), "no tunnel offer");
  Echo* echo = nullptr;
  b.Call([&] { echo = new Echo(b.tunnels()->AcceptTunnel(b.offers().back().session)); });
  must(corvane::test::waitUntil([&] { return pinger->done.load(); }, 120s), "round trips stalled");
  a.Call([&] {
    f.rtt = Summarize(pinger->samples);
    delete pinger;
  });
  b.Call([&] { delete echo; });
  return f;
}

}  // namespace bench

#endif  // BENCH_BARETUNNEL_H_
