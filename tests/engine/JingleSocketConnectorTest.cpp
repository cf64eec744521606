// JingleSocketConnector over real tunnels: two or three resources signed in
// to a real prosody, ICE on 127.0.0.1 only, a loopback echo server as the
// local target.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EchoServer.h"
#include "JingleSocketConnector.h"
#include "ProsodyServer.h"
#include "ScopedEnv.h"
#include "TcpClient.h"
#include "TestCA.h"
#include "TunnelTestPeer.h"
#include "Wait.h"

namespace {

using connector_test::EchoServer;
using corvane::test::ProsodyOptions;
using corvane::test::ProsodyServer;
using corvane::test::ScopedEnv;
using corvane::test::TcpClient;
using corvane::test::waitUntil;
using tunnel_test::Peer;
using tunnel_test::Transfer;
using namespace std::chrono_literals;

// Password shared by both accounts.
const char kPassword[] = "connector-Pw-3k";
// The description carried by every tunnel the peers open.
const char kDescription[] = "zidaruzTunnel";

// Records reports as text, in order; called on the peer's thread.
class RecordingDelegate : public JingleSocketConnectorDelegate {
 public:
  void JingleSocketConnectorDidDie(JingleSocketConnector* c) override { Add("died", c); }
  // The port is stored before the event is added; ArmOutgoing waits on the port, not on the event.
  void OnLocalListening(int port, JingleSocketConnector* c) override {
    listeningPort = port;
    Add("listening", c);
  }
  // The JID and port are written under the lock before "accepted" is added, so a test that sees
  // that event reads both values already set.
  void OnTunnelAccepted(JingleSocketConnector* c) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      acceptedJid = c->GetRemoteJID();
      connectedPort = c->GetConnectedAddress().port();
    }
    Add("accepted", c);
  }
  void OnTunnelClosed(JingleSocketConnector* c) override { Add("closed", c); }
  void OnIncomingTunnel(JingleSocketConnector* c) override { Add("incoming", c); }

  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  // Events of one connector, in order.
  std::vector<std::string> eventsOf(JingleSocketConnector* c) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (size_t i = 0; i < events_.size(); ++i) {
      if (sources_[i] == c) out.push_back(events_[i]);
    }
    return out;
  }
  // Matches the event text from any connector.
  bool has(const std::string& e) {
    std::lock_guard<std::mutex> lock(mu_);
    return std::find(events_.begin(), events_.end(), e) != events_.end();
  }
  std::string jid() {
    std::lock_guard<std::mutex> lock(mu_);
    return acceptedJid;
  }

  // Stays -1 until some connector reports listening; it is shared across connectors, so the last
  // report sets it.
  std::atomic<int> listeningPort{-1};
  std::atomic<int> connectedPort{0};

 private:
  // Both vectors grow under one lock, which keeps their indexes aligned.
  void Add(const char* e, JingleSocketConnector* c) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(e);
    sources_.push_back(c);
  }
  std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<JingleSocketConnector*> sources_;
  std::string acceptedJid;
};

class JingleSocketConnectorTest : public ::testing::Test {
 protected:
  // Each test signs in its own peers; the server carries alice and bob, which lets one test see an
  // offer from a different account.
  void SetUp() override {
    corvane::test::TestCA::instance();
    ProsodyOptions options;
    options.accounts = {{"alice", kPassword}, {"bob", kPassword}};
    prosody_ = std::make_unique<ProsodyServer>(options);
    prosody_->start();
  }

  std::unique_ptr<Peer> SignedIn(const std::string& user, const std::string& resource) {
    auto peer = std::make_unique<Peer>(user, kPassword, resource, prosody_->c2sPort());
    EXPECT_TRUE(peer->SignIn()) << peer->input() << prosody_->logText();
    return peer;
  }

  // Arms an incoming-mode connector on the peer's thread and waits until it listens.
  JingleSocketConnector* ArmIncoming(Peer& host, uint16_t port, cricket::TunnelSessionClient* client) {
    // The connector is built on the host's thread with the given client, which may be null, and is
    // sent its listen message there; the second Call returns only after that message has run.
    JingleSocketConnector* c = nullptr;
    host.Call([&] {
      c = new JingleSocketConnector(&delegate_, client, "127.0.0.1", port);
      host.thread()->Post(c, ConnectorMessageListenForTunnel);
    });
    host.Call([] {});  // runs after the start message
    return c;
  }

  // Arms an outgoing-mode connector on viewer's thread towards hostJid and
  // returns it once it has reported its loopback port (delegate_.listeningPort).
  JingleSocketConnector* ArmOutgoing(Peer& viewer, const std::string& hostJid) {
    // Builds the viewer-side connector towards hostJid and tells it to listen on loopback; if no
    // port appears within 10s, that is only a non-fatal failure, and c is still returned.
    JingleSocketConnector* c = nullptr;
    viewer.Call([&] {
      c = new JingleSocketConnector(&delegate_, viewer.tunnels(), hostJid);
      viewer.thread()->Post(c, ConnectorMessageListenOnLoopback);
    });
    EXPECT_TRUE(waitUntil([&] { return delegate_.listeningPort >= 0; }, 10s));
    return c;
  }

  // peer opens a tunnel to host; the transfer sends `bytes`.
  Transfer* Open(Peer& peer, Peer& host, uint64_t bytes) {
    // The Transfer is built on the peer's thread and must be deleted there.
    Transfer* t = nullptr;
    peer.Call([&] { t = new Transfer(peer.tunnels()->CreateTunnel(buzz::Jid(host.jid()), kDescription), bytes, 7); });
    return t;
  }

  using Events = std::vector<std::string>;

  // Loopback-only ICE with no servers, set before SetUp and restored after all later members are
  // destroyed.
  ScopedEnv local_{"CORVANE_ICE_LOCAL_ADDRESSES", "127.0.0.1"};
  ScopedEnv no_servers_{"CORVANE_ICE_NO_SERVERS", "1"};
  std::unique_ptr<ProsodyServer> prosody_;
  RecordingDelegate delegate_;
};

TEST_F(JingleSocketConnectorTest, RelaysATunnelToTheLocalServerAndEndsWithItsPeer) {
  EchoServer echo;
  auto host = SignedIn("alice", "host");
  auto viewer = SignedIn("alice", "viewer");
  JingleSocketConnector* c = ArmIncoming(*host, echo.port(), host->tunnels());

  // 8ull << 20 is 8,388,608 bytes, hence the 120s allowance.
  const uint64_t kBytes = 8ull << 20;
  Transfer* t = Open(*viewer, *host, kBytes);
  ASSERT_TRUE(waitUntil([&] { return t->received == kBytes; }, 120s))
      << t->received << " of " << kBytes << "; events " << delegate_.events().size();
  std::string sent, got;
  viewer->Call([&] { sent = t->SentDigest(); got = t->ReceivedDigest(); });
  EXPECT_EQ(sent, got);
  EXPECT_EQ(delegate_.eventsOf(c), (Events{"incoming", "accepted"}));
  EXPECT_EQ(delegate_.jid(), viewer->jid());
  ASSERT_EQ(echo.peerPorts().size(), 1u);
  // The connector's local port is the peer port the echo server saw on its one connection.
  EXPECT_EQ(delegate_.connectedPort, echo.peerPorts()[0]);

  viewer->Call([&] { t->stream()->Close(); });
  // "died" is the connector's final report; the full sequence is checked right after.
  ASSERT_TRUE(waitUntil([&] { return delegate_.has("died"); }, 30s));
  EXPECT_EQ(delegate_.eventsOf(c), (Events{"incoming", "accepted", "closed", "died"}));
  EXPECT_TRUE(waitUntil([&] { return echo.ended() == 1; }, 30s));
  viewer->Call([&] { delete t; });
}

TEST_F(JingleSocketConnectorTest, TheLocalServerClosingEndsTheTunnel) {
  // The test expects at least 1000 bytes back and then a closed tunnel, with the same four reports
  // as a close from the viewer.
  EchoServer echo(1000);
  auto host = SignedIn("alice", "host");
  auto viewer = SignedIn("alice", "viewer");
  JingleSocketConnector* c = ArmIncoming(*host, echo.port(), host->tunnels());
  Transfer* t = Open(*viewer, *host, 4000);
  ASSERT_TRUE(waitUntil([&] { return t->closed.load(); }, 60s));
  EXPECT_GE(t->received, 1000u);
  ASSERT_TRUE(waitUntil([&] { return delegate_.has("died"); }, 30s));
  EXPECT_EQ(delegate_.eventsOf(c), (Events{"incoming", "accepted", "closed", "died"}));
  viewer->Call([&] { delete t; });
}

TEST_F(JingleSocketConnectorTest, AnOfferFromAnotherAccountIsLeftAndTheOwnAccountsIsTaken) {
  EchoServer echo;
  auto host = SignedIn("alice", "host");
  auto stranger = SignedIn("bob", "other");
  auto viewer = SignedIn("alice", "viewer");
  JingleSocketConnector* c = ArmIncoming(*host, echo.port(), host->tunnels());

  // bob's offer reaches the host (one offer recorded) but draws no report from alice's connector.
  Transfer* foreign = Open(*stranger, *host, 100);
  ASSERT_TRUE(waitUntil([&] { return host->offers().size() == 1; }, 20s));
  host->Call([] {});  // the offer's emission is over
  EXPECT_TRUE(delegate_.events().empty());

  Transfer* own = Open(*viewer, *host, 100);
  // The same connector then takes alice's own viewer's offer.
  ASSERT_TRUE(waitUntil([&] { return own->received == 100; }, 60s));
  EXPECT_EQ(delegate_.eventsOf(c), (Events{"incoming", "accepted"}));
  EXPECT_EQ(delegate_.jid(), viewer->jid());
  // bob's tunnel never opened, and the echo server saw only one connection.
  EXPECT_FALSE(foreign->opened);
  EXPECT_EQ(echo.accepted(), 1);
  viewer->Call([&] { delete own; });
  stranger->Call([&] { delete foreign; });
}

TEST_F(JingleSocketConnectorTest, TwoWaitingConnectorsNeverTakeOneOffer) {
  EchoServer echo;
  auto host = SignedIn("alice", "host");
  auto viewer = SignedIn("alice", "viewer");
  // Both connectors wait on the same client and target.
  JingleSocketConnector* first = ArmIncoming(*host, echo.port(), host->tunnels());
  JingleSocketConnector* second = ArmIncoming(*host, echo.port(), host->tunnels());

  Transfer* t1 = Open(*viewer, *host, 100);
  ASSERT_TRUE(waitUntil([&] { return t1->received == 100; }, 60s));
  EXPECT_EQ(delegate_.eventsOf(first), (Events{"incoming", "accepted"}));
  // Only one connector takes an offer; the second stays silent.
  EXPECT_TRUE(delegate_.eventsOf(second).empty());
  // The echo server serves one connection at a time.
  viewer->Call([&] { t1->stream()->Close(); });
  // Four events means the first connector has reported closed and died.
  ASSERT_TRUE(waitUntil([&] { return delegate_.eventsOf(first).size() == 4; }, 30s));
  EXPECT_TRUE(delegate_.eventsOf(second).empty());

  // With the first connector gone, the next offer goes to the second, and the echo server counts
  // its second connection.
  Transfer* t2 = Open(*viewer, *host, 100);
  ASSERT_TRUE(waitUntil([&] { return t2->received == 100; }, 60s));
  EXPECT_EQ(delegate_.eventsOf(second), (Events{"incoming", "accepted"}));
  EXPECT_EQ(echo.accepted(), 2);
  viewer->Call([&] { delete t1; delete t2; });
  // The test expects deleting the transfers to end the second tunnel with its own four reports.
  ASSERT_TRUE(waitUntil([&] { return delegate_.eventsOf(second).size() == 4; }, 30s));
}

TEST_F(JingleSocketConnectorTest, ATunnelClosedBeforeTheLocalConnectionStandsIsReportedWithoutAcceptance) {
  // Nothing listens on this port: the local connect fails, which the
  // connector does not watch; only the tunnel's close ends it.
  const uint16_t deadPort = corvane::test::closedTcpPort();
  auto host = SignedIn("alice", "host");
  auto viewer = SignedIn("alice", "viewer");
  JingleSocketConnector* c = ArmIncoming(*host, deadPort, host->tunnels());
  // Zero bytes: the tunnel only has to open.
  Transfer* t = Open(*viewer, *host, 0);
  ASSERT_TRUE(waitUntil([&] { return delegate_.has("incoming"); }, 30s));
  // The tunnel stands on the viewer's side even though the local connect failed.
  ASSERT_TRUE(waitUntil([&] { return t->opened.load(); }, 60s));
  viewer->Call([&] { t->stream()->Close(); });
  ASSERT_TRUE(waitUntil([&] { return delegate_.has("died"); }, 30s));
  // No "accepted": the connector reports the close and its death without ever taking the local
  // connection.
  EXPECT_EQ(delegate_.eventsOf(c), (Events{"incoming", "closed", "died"}));
  viewer->Call([&] { delete t; });
}

TEST_F(JingleSocketConnectorTest, WithoutATunnelClientTheConnectorStaysSilent) {
  auto host = SignedIn("alice", "host");
  // With a null client the port is never used; deleting the connector on the host's thread
  // produces its only report, "died".
  JingleSocketConnector* c = ArmIncoming(*host, 1, nullptr);
  EXPECT_TRUE(delegate_.events().empty());
  host->Call([&] { delete c; });
  EXPECT_EQ(delegate_.events(), (Events{"died"}));
}

// A local TCP client on the viewer's loopback port is carried by the outgoing connector to the
// host's incoming connector and on to the echo server.
TEST_F(JingleSocketConnectorTest, OutgoingModeTunnelsOneLocalClientToTheRemoteJid) {
  EchoServer echo;
  auto host = SignedIn("alice", "host");
  auto viewer = SignedIn("alice", "viewer");
  JingleSocketConnector* in = ArmIncoming(*host, echo.port(), host->tunnels());
  JingleSocketConnector* out = ArmOutgoing(*viewer, host->jid());
  ASSERT_GT(delegate_.listeningPort, 0);
  const auto port = static_cast<uint16_t>(delegate_.listeningPort.load());

  TcpClient client;
  ASSERT_TRUE(client.connect(port));
  ASSERT_TRUE(client.sendAll("hello through the tunnel"));
  // 24 is the length of "hello through the tunnel".
  auto back = client.readExactly(24, 60s);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "hello through the tunnel");
  EXPECT_EQ(delegate_.eventsOf(out), (Events{"listening", "accepted"}));
  EXPECT_EQ(delegate_.eventsOf(in), (Events{"incoming", "accepted"}));

  // One local client per connector: the listener is gone.
  TcpClient second;
  // A second connect within 500ms fails because the listener closed after the first client.
  EXPECT_FALSE(second.connect(port, 500ms));

  client.close();
  // Closing the client ends both sides; each connector reaches four reports.
  ASSERT_TRUE(waitUntil([&] { return delegate_.eventsOf(in).size() == 4 && delegate_.eventsOf(out).size() == 4; }, 30s));
  EXPECT_EQ(delegate_.eventsOf(out), (Events{"listening", "accepted", "closed", "died"}));
}

// The local client leaves before its tunnel stands (the host has not taken
// the offer): the connector ends the session, which the host hears as a
// terminate, reports the close and is freed.
TEST_F(JingleSocketConnectorTest, OutgoingModeEndsTheSessionWhenItsClientLeavesBeforeTheTunnelStands) {
  auto host = SignedIn("alice", "host");
  auto viewer = SignedIn("alice", "viewer");
  JingleSocketConnector* out = ArmOutgoing(*viewer, host->jid());
  ASSERT_GT(delegate_.listeningPort, 0);
  TcpClient client;
  ASSERT_TRUE(client.connect(static_cast<uint16_t>(delegate_.listeningPort.load())));
  // The host has the offer but no incoming connector to take it, so the tunnel never stands.
  ASSERT_TRUE(waitUntil([&] { return host->offers().size() == 1; }, 30s)) << host->input();

  client.close();
  ASSERT_TRUE(waitUntil([&] { return delegate_.eventsOf(out).size() == 3; }, 30s));
  EXPECT_EQ(delegate_.eventsOf(out), (Events{"listening", "closed", "died"}));
  EXPECT_TRUE(waitUntil([&] { return host->input().find("session-terminate") != std::string::npos; }, 30s))
      << host->input();
  // Starts at 1 so the wait cannot pass before the first read; OpenOffers is read on the host's
  // thread on each poll.
  size_t open = 1;
  EXPECT_TRUE(waitUntil(
      [&] {
        host->Call([&] { open = host->tunnels()->OpenOffers().size(); });
        return open == 0;
      },
      30s));
}

// Another local user (nobody, in a child process) connects to the loopback
// port first: 0 when its connection was closed without a byte, else why not.
int ConnectAsAnotherUser(uint16_t port) {
  // The child sets the group before the user, since after giving up root the setgid call would
  // fail. Exit codes: 10 switch failed, 11 connect failed, 12 no readable event within 60s, 13 a
  // byte arrived, 0 EOF or a read error.
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) _exit(11);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 60000) != 1) _exit(12);
    char b;
    _exit(read(fd, &b, 1) <= 0 ? 0 : 13);
  }
  int status = 0;
  // -1 for a fork or wait failure, or for a child that did not exit normally.
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(JingleSocketConnectorTest, OutgoingModeRefusesAnotherLocalUserAndStillServesItsOwn) {
  // Switching to another user needs root, so the test is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  EchoServer echo;
  auto host = SignedIn("alice", "host");
  auto viewer = SignedIn("alice", "viewer");
  ArmIncoming(*host, echo.port(), host->tunnels());
  JingleSocketConnector* out = ArmOutgoing(*viewer, host->jid());
  ASSERT_GT(delegate_.listeningPort, 0);
  const auto port = static_cast<uint16_t>(delegate_.listeningPort.load());

  EXPECT_EQ(ConnectAsAnotherUser(port), 0);
  // Drains the viewer's thread so that any report from the refused connection is recorded; only
  // "listening" is expected, and no offer is sent.
  viewer->Call([] {});
  EXPECT_EQ(delegate_.eventsOf(out), (Events{"listening"}));
  EXPECT_EQ(host->offers().size(), 0u);

  TcpClient client;
  ASSERT_TRUE(client.connect(port));
  ASSERT_TRUE(client.sendAll("mine"));
  // value_or("") turns a timed-out read into a failed comparison instead of an empty-optional
  // access.
  EXPECT_EQ(client.readExactly(4, 60s).value_or(""), "mine");
  EXPECT_EQ(delegate_.eventsOf(out), (Events{"listening", "accepted"}));
  client.close();
  ASSERT_TRUE(waitUntil([&] { return delegate_.eventsOf(out).size() == 4; }, 30s));
}

}  // namespace
