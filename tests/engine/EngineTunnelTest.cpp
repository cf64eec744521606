// A real JingleEngine as host against viewers of the account (and one
// stranger) signed in to a real prosody, ICE on 127.0.0.1 only: who gets a
// tunnel, who is declined, and what a lost XMPP stream leaves running.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "JingleEngine.h"
#include "ProsodyServer.h"
#include "ScopedEnv.h"
#include "TestCA.h"
#include "TunnelRecorder.h"
#include "TunnelTestPeer.h"
#include "Wait.h"

namespace {

using corvane::test::ScopedEnv;
using corvane::test::waitUntil;
using tunnel_test::Peer;
using tunnel_test::Transfer;
using namespace std::chrono_literals;

const char kPassword[] = "engine-tunnel-Pw-2m";
const char kDescription[] = "zidaruzTunnel";

// Echoes every connection on 127.0.0.1 at the same time, a thread each.
class ConcurrentEcho {
 public:
  ConcurrentEcho() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 64) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("echo: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Run(); });
  }
  ~ConcurrentEcho() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Shutting each accepted socket makes its worker's recv return, so the joins below finish.
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    ::close(listen_);
  }
  uint16_t port() const { return port_; }

 private:
  void Run() {
    while (!stop_) {
      const int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      // The lock covers both lists, which the destructor takes over after the acceptor stops.
      std::lock_guard<std::mutex> lock(mu_);
      fds_.push_back(fd);
      workers_.emplace_back([fd] {
        char buf[65536];
        ssize_t n;
        // Each worker echoes until the peer closes or a receive fails, looping over short sends;
        // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE.
        while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) {
          for (ssize_t off = 0; off < n;) {
            const ssize_t w = ::send(fd, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
            if (w <= 0) return;
            off += w;
          }
        }
        ::close(fd);
      });
    }
  }
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// The host application's habit: arm the next connector from inside the
// accepted report, on the engine thread.
class RearmingHost : public connector_test::TunnelRecorder {
 public:
  void OnLoginStateChange() override {
    // State lines read state, then the state, then the error; tests match them by prefix, as
    // SignInHost does with state 1.
    if (engine) Add("state " + std::to_string(engine->GetLoginState()) + " " + std::to_string(engine->GetError()));
  }
  void OnTunnelAccepted(std::string jid, int id) override {
    TunnelRecorder::OnTunnelAccepted(jid, id);
    // Runs on the engine thread inside the report; with lastId at 1 the first re-arm uses id 2,
    // the next 3, so every connector gets its own id.
    if (rearm) engine->ListenForJingleTunnelAndConnectLocallyToIPWithDelegateID("127.0.0.1", port, ++lastId);
  }
  void OnLog(std::string text) override {
    std::lock_guard<std::mutex> lock(logMu_);
    log_ += text;
  }
  std::string log() {
    std::lock_guard<std::mutex> lock(logMu_);
    return log_;
  }
  std::vector<std::string> tunnelLines() {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      // rfind at position 0 is a prefix test: every line not starting with state is a tunnel
      // report.
      if (l.rfind("state", 0) != 0) out.push_back(l);
    }
    return out;
  }
  JingleEngine* engine = nullptr;
  std::atomic<bool> rearm{false};
  int port = 0;
  std::atomic<int> lastId{0};

 private:
  std::mutex logMu_;
  std::string log_;
};

// Reads what comes back on a tunnel stream; on the peer's thread.
class Collector : public sigslot::has_slots<> {
 public:
  // The Collector owns the stream from here and subscribes to its events; it must be created and
  // used on the peer's thread.
  explicit Collector(talk_base::StreamInterface* s) : s_(s) { s_->SignalEvent.connect(this, &Collector::OnEvent); }
  void OnEvent(talk_base::StreamInterface*, int events, int) {
    if (events & talk_base::SE_OPEN) opened = true;
    if (events & talk_base::SE_READ) {
      char buf[4096];
      size_t n = 0;
      int err = 0;
      // Reads until the stream stops returning success, so one read event empties everything
      // buffered; got_ is locked because the test thread reads it.
      while (s_->Read(buf, sizeof(buf), &n, &err) == talk_base::SR_SUCCESS) {
        std::lock_guard<std::mutex> lock(mu_);
        got_.append(buf, n);
      }
    }
    if (events & talk_base::SE_CLOSE) closed = true;
  }
  void Write(const std::string& text) {
    size_t written = 0;
    int err = 0;
    // Must run on the peer's thread, as the tests do through Call.
    s_->WriteAll(text.data(), text.size(), &written, &err);
  }
  std::string got() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }
  std::unique_ptr<talk_base::StreamInterface> s_;
  std::atomic<bool> opened{false}, closed{false};

 private:
  std::mutex mu_;
  std::string got_;
};

class EngineTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    corvane::test::TestCA::instance();
    corvane::test::ProsodyOptions options;
    options.accounts = {{"alice", kPassword}, {"mallory", kPassword}};
    prosody_ = std::make_unique<corvane::test::ProsodyServer>(options);
    prosody_->start();
    // The port is known only once prosody has started, hence a pointer member set here rather than
    // a plain member.
    xmppPort_ = std::make_unique<ScopedEnv>("CORVANE_XMPP_PORT", std::to_string(prosody_->c2sPort()).c_str());
    // The engine gets host_ as its delegate, and host_ gets the engine back for its state lines
    // and re-arming.
    engine_ = std::make_unique<JingleEngine>(&host_);
    host_.engine = engine_.get();
    engine_->SetValueForKey("alice@localhost", "JingleKVUsername");
    engine_->SetValueForKey(kPassword, "JingleKVPassword");
    engine_->SetValueForKey("CorvaneConnect", "JingleKVAppName");
    engine_->SetValueForKey("LINUX", "JingleKVOSTyype");
    engine_->SetValueForKey("HOST0001", "JingleKVResourceID");
    engine_->SetValueForKey("JingleConnectionXMPP", "JingleKVConnectionType");
  }
  void TearDown() override {
    // Re-arming stops before the engine goes, so no accepted report during shutdown arms a new
    // connector; the engine is reset before the viewers are cleared.
    host_.rearm = false;
    engine_.reset();
    viewers_.clear();
  }
  void SignInHost(JingleLoginTarget_ target) {
    engine_->SetLoginTarget(target);
    ASSERT_TRUE(host_.waitForLine("state 1", 60000)) << host_.log() << prosody_->logText();
  }
  Peer& Viewer(const std::string& user, const std::string& resource) {
    // Peers are held by pointer, so the returned reference stays valid as the vector grows.
    viewers_.push_back(std::make_unique<Peer>(user, kPassword, resource, prosody_->c2sPort()));
    EXPECT_TRUE(viewers_.back()->SignIn()) << prosody_->logText();
    return *viewers_.back();
  }
  std::string hostJid() { return engine_->GetJID().Str(); }

  // These members are set before SetUp runs and are undone only after TearDown has reset the
  // engine.
  ScopedEnv xmppHost_{"CORVANE_XMPP_HOST", "127.0.0.1"};
  ScopedEnv local_{"CORVANE_ICE_LOCAL_ADDRESSES", "127.0.0.1"};
  ScopedEnv noServers_{"CORVANE_ICE_NO_SERVERS", "1"};
  std::unique_ptr<ScopedEnv> xmppPort_;
  std::unique_ptr<corvane::test::ProsodyServer> prosody_;
  RearmingHost host_;
  std::unique_ptr<JingleEngine> engine_;
  std::vector<std::unique_ptr<Peer>> viewers_;
};

// Eight devices of the account open tunnels at the same moment; the host
// re-arms from inside each accepted report. Every one gets its tunnel.
TEST_F(EngineTunnelTest, SimultaneousOffersOfTheAccountAreTakenInTurnByRearmedConnectors) {
  ConcurrentEcho echo;
  SignInHost(JingleLoginTargetStaySignedIn);
  host_.port = echo.port();
  host_.rearm = true;
  // lastId matches the id of the first connector armed below, so re-arms continue from 2.
  host_.lastId = 1;
  engine_->ListenForJingleTunnelAndConnectLocallyToIPWithDelegateID("127.0.0.1", echo.port(), 1);

  constexpr int kViewers = 8;
  constexpr uint64_t kBytes = 256 * 1024;
  std::vector<Peer*> peers;
  for (int i = 0; i < kViewers; ++i) peers.push_back(&Viewer("alice", "viewer" + std::to_string(i)));
  const std::string to = hostJid();
  std::vector<Transfer*> transfers(kViewers, nullptr);
  std::vector<std::thread> openers;
  for (int i = 0; i < kViewers; ++i) {
    // Each offer is made from its own thread through the peer's Call, so all eight go out as close
    // together as possible.
    openers.emplace_back([&, i] {
      peers[i]->Call([&] {
        transfers[i] = new Transfer(peers[i]->tunnels()->CreateTunnel(buzz::Jid(to), kDescription), kBytes, 10 + i);
      });
    });
  }
  for (auto& t : openers) t.join();

  for (int i = 0; i < kViewers; ++i) {
    ASSERT_TRUE(waitUntil([&] { return transfers[i]->received == kBytes; }, 120s))
        << "viewer " << i << " got " << transfers[i]->received << "\n" << host_.log();
    std::string sent, got;
    peers[i]->Call([&] {
      // Digests are read on the peer's thread, where the transfer lives.
      sent = transfers[i]->SentDigest();
      got = transfers[i]->ReceivedDigest();
    });
    EXPECT_EQ(sent, got) << "viewer " << i;
  }
  // One connector per tunnel, each reported accepted once, each for a different viewer.
  std::set<std::string> accepted;
  for (const std::string& line : host_.lines()) {
    // Lines read accepted, then the id, then the JID; searching for a space from position 9, just
    // past the word and its space, skips the id and leaves the viewer's JID, so eight distinct
    // JIDs means each viewer was accepted.
    if (line.rfind("accepted ", 0) == 0) accepted.insert(line.substr(line.find(' ', 9) + 1));
  }
  EXPECT_EQ(accepted.size(), static_cast<size_t>(kViewers));
  host_.rearm = false;
  // Each transfer is deleted on its own peer's thread, after re-arming has stopped.
  for (int i = 0; i < kViewers; ++i) peers[i]->Call([&] { delete transfers[i]; });
}

// Another account's offer is declined on the spot (its peer hears the
// decline rather than its own time-out); the account's own is taken.
TEST_F(EngineTunnelTest, AnotherAccountsOfferIsDeclinedAtOnce) {
  ConcurrentEcho echo;
  SignInHost(JingleLoginTargetStaySignedIn);
  engine_->ListenForJingleTunnelAndConnectLocallyToIPWithDelegateID("127.0.0.1", echo.port(), 1);
  Peer& mallory = Viewer("mallory", "probe");
  Transfer* foreign = nullptr;
  const std::string to = hostJid();
  mallory.Call([&] { foreign = new Transfer(mallory.tunnels()->CreateTunnel(buzz::Jid(to), kDescription), 10, 1); });
  // The foreign transfer must close without ever opening, its peer must have received a decline,
  // and the host must report nothing about it.
  ASSERT_TRUE(waitUntil([&] { return foreign->closed.load(); }, 60s)) << mallory.input();
  EXPECT_FALSE(foreign->opened);
  EXPECT_NE(std::string::npos, mallory.input().find("<decline"));
  EXPECT_TRUE(host_.tunnelLines().empty());

  // The account's own viewer is then accepted on connector 1, which the declined offer did not
  // use.
  Peer& own = Viewer("alice", "viewer");
  Transfer* mine = nullptr;
  own.Call([&] { mine = new Transfer(own.tunnels()->CreateTunnel(buzz::Jid(to), kDescription), 1000, 2); });
  ASSERT_TRUE(waitUntil([&] { return mine->received == 1000; }, 60s)) << host_.log();
  EXPECT_EQ(host_.tunnelLines(),
            (std::vector<std::string>{"incoming 1 " + own.jid(), "accepted 1 " + own.jid()}));
  mallory.Call([&] { delete foreign; });
  own.Call([&] { delete mine; });
}

// The XMPP stream is lost (another login takes the host's resource): the
// running tunnel needs no XMPP and goes on; the next sign-in ends it.
TEST_F(EngineTunnelTest, ALostStreamLeavesTheRunningTunnelUntilTheNextSignIn) {
  ConcurrentEcho echo;
  SignInHost(JingleLoginTargetSignInOnce);
  engine_->ListenForJingleTunnelAndConnectLocallyToIPWithDelegateID("127.0.0.1", echo.port(), 1);
  Peer& viewer = Viewer("alice", "viewer");
  Collector* c = nullptr;
  const std::string to = hostJid();
  viewer.Call([&] { c = new Collector(viewer.tunnels()->CreateTunnel(buzz::Jid(to), kDescription)); });
  ASSERT_TRUE(waitUntil([&] { return c->opened.load(); }, 60s)) << host_.log();
  ASSERT_TRUE(host_.waitForLine("accepted 1", 60000));
  viewer.Call([&] { c->Write("before"); });
  ASSERT_TRUE(waitUntil([&] { return c->got() == "before"; }, 60s));

  // Same full JID: the server ends the host's stream.
  const std::string resource = to.substr(to.find('/') + 1);
  Peer& usurper = Viewer("alice", resource);
  (void)usurper;
  // Waits until the newest state line is state 0, not merely any earlier one.
  ASSERT_TRUE(host_.waitFor(
      [](const std::vector<std::string>& ls) { return !ls.empty() && ls.back().rfind("state 0", 0) == 0; }, 60000));
  viewer.Call([&] { c->Write(" and after"); });
  ASSERT_TRUE(waitUntil([&] { return c->got() == "before and after"; }, 60s)) << c->got();
  // A zero deadline checks at once that the tunnel has not been reported closed.
  EXPECT_FALSE(host_.waitForLine("closed 1", 0));

  // The next sign-in ends what the lost session left.
  engine_->SetLoginTarget(JingleLoginTargetStaySignedIn);
  // Tunnel id 1 is the one the viewer opened before the stream was lost.
  ASSERT_TRUE(host_.waitForLine("closed 1", 60000)) << host_.log();
  // The Collector, and with it the stream it owns, is deleted on the viewer's thread.
  viewer.Call([&] { delete c; });
}

}  // namespace
