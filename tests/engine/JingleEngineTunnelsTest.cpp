// The engine's connector map over real tunnels: arming from the test's
// thread, reports carrying the delegate ID, the map entry leaving with its
// connector. The session stack is the tunnel test peer's, on its own thread.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "EchoServer.h"
#include "JingleEngine.h"
#include "JingleEngineTunnels.h"
#include "ProsodyServer.h"
#include "ScopedEnv.h"
#include "TunnelRecorder.h"
#include "TestCA.h"
#include "TunnelTestPeer.h"
#include "Wait.h"
#include "talk/base/cryptstring.h"
#include "talk/base/thread.h"
#include "talk/p2p/client/httpportallocator.h"
#include "talk/xmpp/xmppclient.h"
#include "talk/xmpp/xmppclientsettings.h"
#include "xmpppump.h"
#include "xmppsocket.h"

namespace {

using connector_test::EchoServer;
using corvane::test::ScopedEnv;
using corvane::test::waitUntil;
using tunnel_test::Peer;
using tunnel_test::Transfer;
using namespace std::chrono_literals;

// Password shared by every peer in this file; each peer signs in as alice with its own resource.
const char kPassword[] = "tunnels-Pw-8r";

// Each test gets a fresh prosody server with one account, two signed-in peers ("host" and
// "viewer"), and a JingleEngineTunnels that reports to a TunnelRecorder and uses the host peer's
// tunnel client.
class JingleEngineTunnelsTest : public ::testing::Test {
 protected:
  // The order matters: the server must run before peers sign in to its c2s port, and the engine
  // needs the host peer before it can take that peer's tunnel client.
  void SetUp() override {
    // Touches the shared test CA before prosody starts.
    corvane::test::TestCA::instance();
    corvane::test::ProsodyOptions options;
    options.accounts = {{"alice", kPassword}};
    prosody_ = std::make_unique<corvane::test::ProsodyServer>(options);
    prosody_->start();
    host_ = SignedIn("host");
    viewer_ = SignedIn("viewer");
    tunnels_ = std::make_unique<JingleEngineTunnels>(&delegate_);
    // The tunnel client is handed over on the host peer's thread, where that client lives.
    host_->Call([&] { tunnels_->SetTunnelClient(host_->tunnels()); });
  }
  // Shutdown runs on the host's thread while the engine still exists; the guard skips it when no
  // host peer was set.
  void TearDown() override {
    if (host_) host_->Call([&] { tunnels_->Shutdown(); });
    tunnels_.reset();
  }

  // A failed sign-in is only a non-fatal expectation, reported with the peer's input and the
  // server log; the peer is returned either way.
  std::unique_ptr<Peer> SignedIn(const std::string& resource) {
    auto peer = std::make_unique<Peer>("alice", kPassword, resource, prosody_->c2sPort());
    EXPECT_TRUE(peer->SignIn()) << peer->input() << prosody_->logText();
    return peer;
  }
  void ArmIncoming(uint16_t port, int id) {
    tunnels_->ListenForJingleTunnelAndConnectLocallyToIPWithDelegateID("127.0.0.1", port, id,
                                                                      host_->thread());
    host_->Call([] {});  // the start message has run
  }
  // The viewer offers a tunnel to the host's JID with the description used throughout; the
  // Transfer is built on the viewer's thread, and the caller must delete it there.
  Transfer* Open(uint64_t bytes) {
    Transfer* t = nullptr;
    const std::string to = host_->jid();
    viewer_->Call([&] { t = new Transfer(viewer_->tunnels()->CreateTunnel(buzz::Jid(to), "zidaruzTunnel"), bytes, 3); });
    return t;
  }
  // Closes the viewer's end of the tunnel on the viewer's thread, which is where the close reaches
  // the engine from.
  void Close(Transfer* t) {
    viewer_->Call([&] { t->stream()->Close(); });
  }

  using Events = std::vector<std::string>;
  // Loopback-only ICE with no servers; these members come first, so the environment is set before
  // SetUp and restored only after every later member is destroyed.
  ScopedEnv local_{"CORVANE_ICE_LOCAL_ADDRESSES", "127.0.0.1"};
  ScopedEnv no_servers_{"CORVANE_ICE_NO_SERVERS", "1"};
  std::unique_ptr<corvane::test::ProsodyServer> prosody_;
  std::unique_ptr<Peer> host_, viewer_;
  // Declared before tunnels_, so it is destroyed after the engine that reports to it.
  connector_test::TunnelRecorder delegate_;
  std::unique_ptr<JingleEngineTunnels> tunnels_;
};

TEST_F(JingleEngineTunnelsTest, ReportsCarryTheDelegateIdAndTheEntryLeavesWithItsConnector) {
  EchoServer echo;
  ArmIncoming(echo.port(), 42);
  Transfer* t = Open(1000);
  // The full 1000 bytes echoed back means the tunnel and the local connection both stand; on
  // timeout the recorded line count is printed.
  ASSERT_TRUE(waitUntil([&] { return t->received == 1000; }, 60s)) << delegate_.size();
  const std::string jid = viewer_->jid();
  EXPECT_EQ(delegate_.lines(), (Events{"incoming 42 " + jid, "accepted 42 " + jid}));

  // The echo server's single connection comes from the connector, so its peer port is the
  // connector's local port, the key the engine looks up.
  ASSERT_EQ(echo.peerPorts().size(), 1u);
  const int localPort = echo.peerPorts()[0];
  const std::string address = "127.0.0.1:" + std::to_string(localPort);
  struct Case {
    std::string address;
    int port;
    std::string expected;
  } cases[] = {
      {address, localPort, jid},
      {"127.0.0.1", localPort, ""},          // the address text must carry the port
      {address, localPort + 1, ""},
      {"127.0.0.2:" + std::to_string(localPort), localPort, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tunnels_->GetConnectedJidForRemoteAddressAndPort(c.address, c.port), c.expected)
        << c.address << " " << c.port;
  }

  Close(t);
  // A third line means the close was reported.
  ASSERT_TRUE(waitUntil([&] { return delegate_.size() == 3; }, 30s));
  EXPECT_EQ(delegate_.lines().back(), "closed 42");
  // The empty Call drains the host's thread, so the map entry has been removed before the lookup
  // below.
  host_->Call([] {});  // the disposal has run
  EXPECT_EQ(tunnels_->GetConnectedJidForRemoteAddressAndPort(address, localPort), "");
  // The Transfer is deleted on the viewer's thread, where it was created.
  viewer_->Call([&] { delete t; });
}

TEST_F(JingleEngineTunnelsTest, ArmingAnIdTwiceLeavesTheFirstConnectorWaitingButUnheard) {
  EchoServer echo;
  ArmIncoming(echo.port(), 5);  // first: receives offers first, but no longer in the map
  ArmIncoming(echo.port(), 5);
  Transfer* t1 = Open(100);
  ASSERT_TRUE(waitUntil([&] { return t1->received == 100; }, 60s));
  Close(t1);
  // One ended echo connection means the first connector's tunnel is gone.
  ASSERT_TRUE(waitUntil([&] { return echo.ended() == 1; }, 30s));
  // Draining the host's thread first means that any report from the first connector would already
  // be recorded.
  host_->Call([] {});
  EXPECT_TRUE(delegate_.lines().empty());

  // The first connector's death left the second's entry in place.
  Transfer* t2 = Open(100);
  // The second offer goes to the connector that holds the map entry, so its reports appear under
  // ID 5.
  ASSERT_TRUE(waitUntil([&] { return t2->received == 100; }, 60s));
  const std::string jid = viewer_->jid();
  EXPECT_EQ(delegate_.lines(), (Events{"incoming 5 " + jid, "accepted 5 " + jid}));
  Close(t2);
  // Waits for the close report before the transfers are deleted.
  ASSERT_TRUE(waitUntil([&] { return delegate_.size() == 3; }, 30s));
  viewer_->Call([&] { delete t1; delete t2; });
}

// With the tunnel client cleared, the arming still runs, but the offer is only seen by the host
// peer: no report, and the echo server accepts nothing.
TEST_F(JingleEngineTunnelsTest, WithoutATunnelClientAConnectorNeverTakesAnOffer) {
  EchoServer echo;
  host_->Call([&] { tunnels_->SetTunnelClient(nullptr); });  // as after a sign-out
  ArmIncoming(echo.port(), 3);
  // Zero bytes: only the offer matters here.
  Transfer* t = Open(0);
  ASSERT_TRUE(waitUntil([&] { return host_->offers().size() == 1; }, 30s));
  // Drains the host's thread so that any report caused by the offer would already be recorded.
  host_->Call([] {});
  EXPECT_TRUE(delegate_.lines().empty());
  EXPECT_EQ(echo.accepted(), 0);
  viewer_->Call([&] { delete t; });
}

// The engine's own path: a client signed in through XmppPump and
// XmppSocket on an engine thread, with the session stack that StartSession
// builds on it.
class SignedInHost : public XmppPumpNotify, public talk_base::MessageHandler {
 public:
  SignedInHost(JingleEngineTunnels* tunnels, uint16_t port) : tunnels_(tunnels), port_(port) {
    thread_.Start();
    Call([this] {
      pump_ = std::make_unique<XmppPump>(this);
      buzz::XmppClientSettings settings;
      settings.set_user("alice");
      settings.set_host("localhost");
      settings.set_resource("engine");
      // The settings take the password only as a CryptString, so it is wrapped in
      // InsecureCryptStringImpl first.
      talk_base::InsecureCryptStringImpl pass;
      pass.password() = kPassword;
      settings.set_pass(talk_base::CryptString(pass));
      settings.set_server(talk_base::SocketAddress("127.0.0.1", port_));
      settings.set_use_tls(buzz::TLS_ENABLED);
      pump_->DoLogin(settings, new XmppSocket(buzz::TLS_ENABLED), nullptr);
    });
  }
  // On its own thread, the engine's tunnels are shut down before the pump disconnects and is
  // dropped; the thread is stopped only after that Call has returned.
  ~SignedInHost() override {
    Call([this] {
      tunnels_->Shutdown();
      if (pump_) pump_->DoDisconnect();
      pump_.reset();
    });
    thread_.Stop();
  }
  // Runs on thread_ for each state change; only STATE_OPEN starts the engine's session on this
  // client and thread, then publishes the JID under mu_ for the test thread.
  void OnStateChange(buzz::XmppEngine::State state) override {
    if (state != buzz::XmppEngine::STATE_OPEN) return;
    tunnels_->StartSession(pump_->client(), &thread_);
    std::lock_guard<std::mutex> lock(mu_);
    jid_ = pump_->client()->jid().Str();
  }
  std::string jid() {
    std::lock_guard<std::mutex> lock(mu_);
    return jid_;
  }
  // Posts fn to thread_ and blocks until it has run; the lambda captures fn and done by reference,
  // which holds only because Call does not return before set_value. Calling it from thread_ itself
  // would wait forever.
  void Call(std::function<void()> fn) {
    std::promise<void> done;
    auto* data = new talk_base::TypedMessageData<std::function<void()>>([&] {
      fn();
      done.set_value();
    });
    thread_.Post(this, 0, data);
    done.get_future().wait();
  }
  // Unwraps the function posted by Call, runs it, and frees the message data that Call allocated.
  void OnMessage(talk_base::Message* msg) override {
    auto* data = static_cast<talk_base::TypedMessageData<std::function<void()>>*>(msg->pdata);
    data->data()();
    delete data;
  }
  talk_base::Thread* thread() { return &thread_; }

 private:
  // Not owned; it must outlive this object because the destructor calls Shutdown on it.
  JingleEngineTunnels* tunnels_;
  uint16_t port_;
  talk_base::Thread thread_;
  std::unique_ptr<XmppPump> pump_;
  // Guards jid_, which is written on thread_ and read from the test thread.
  std::mutex mu_;
  std::string jid_;
};

// The engine builds its own session stack here; ID 9 carries a checked 2 MiB tunnel, ID 10 is left
// waiting, and EndSession must close the first without any report from the second.
TEST_F(JingleEngineTunnelsTest, TheSessionStackCarriesATunnelAndEndingItClosesTheTunnelCleanly) {
  EchoServer echo;
  JingleEngineTunnels engineSide(&delegate_);
  SignedInHost host(&engineSide, prosody_->c2sPort());
  // An empty JID means the session has not reached STATE_OPEN yet.
  ASSERT_TRUE(waitUntil([&] { return !host.jid().empty(); }, 30s)) << prosody_->logText();

  engineSide.ListenForJingleTunnelAndConnectLocallyToIPWithDelegateID("127.0.0.1", echo.port(), 9,
                                                                      host.thread());
  // Drains the host's thread so that ID 9 is armed before the offer is sent.
  host.Call([] {});
  Transfer* t = nullptr;
  const std::string to = host.jid();
  viewer_->Call([&] { t = new Transfer(viewer_->tunnels()->CreateTunnel(buzz::Jid(to), "zidaruzTunnel"), 2u << 20, 4); });
  // 2u << 20 is 2,097,152 bytes, all of which must come back.
  ASSERT_TRUE(waitUntil([&] { return t->received == 2u << 20; }, 60s)) << t->received;
  std::string sent, got;
  // The digests are read on the viewer's thread, which owns the Transfer.
  viewer_->Call([&] { sent = t->SentDigest(); got = t->ReceivedDigest(); });
  EXPECT_EQ(sent, got);
  engineSide.ListenForJingleTunnelAndConnectLocallyToIPWithDelegateID("127.0.0.1", echo.port(), 10,
                                                                      host.thread());
  host.Call([] {});

  // Signing out ends the session: the running tunnel closes at both ends,
  // the waiting connector goes quiet.
  host.Call([&] { engineSide.EndSession(); });
  ASSERT_TRUE(waitUntil([&] { return t->closed.load(); }, 30s));
  ASSERT_TRUE(waitUntil([&] { return delegate_.size() == 3; }, 30s));
  const std::string jid = viewer_->jid();
  EXPECT_EQ(delegate_.lines(), (Events{"incoming 9 " + jid, "accepted 9 " + jid, "closed 9"}));
  EXPECT_TRUE(waitUntil([&] { return echo.ended() == 1; }, 30s));
  // After one more drain there are still exactly three lines, so the waiting ID 10 connector
  // reported nothing.
  host.Call([] {});
  EXPECT_EQ(delegate_.size(), 3u);
  viewer_->Call([&] { delete t; });
}

// The relay information replaces only the lists it names; the token always.
TEST_F(JingleEngineTunnelsTest, RelayInformationWithAnEmptyListKeepsTheAllocatorsDefaults) {
  JingleEngineTunnels engineSide(&delegate_);
  SignedInHost host(&engineSide, prosody_->c2sPort());
  ASSERT_TRUE(waitUntil([&] { return !host.jid().empty(); }, 30s)) << prosody_->logText();
  using Stun = std::vector<talk_base::SocketAddress>;
  // The stun list expected whenever a step passes an empty one.
  const Stun defaults = {talk_base::SocketAddress("stun.l.google.com", 19302)};
  const Stun theirs = {talk_base::SocketAddress("192.0.2.9", 3478)};
  // Step 1 (token t1, empty lists) leaves the relays empty and the stun defaults in place; step 2
  // replaces all three, including an empty token; step 3 (t2, empty lists) changes only the token
  // and keeps relay.example and 192.0.2.9.
  struct Step {
    std::string token;
    std::vector<std::string> relays;
    Stun stun;
    std::string wantToken;
    std::vector<std::string> wantRelays;
    Stun wantStun;
  } steps[] = {
      {"t1", {}, {}, "t1", {}, defaults},
      {"", {"relay.example"}, theirs, "", {"relay.example"}, theirs},
      {"t2", {}, {}, "t2", {"relay.example"}, theirs},
  };
  for (const Step& step : steps) {
    // Labels failures with the step's expected token.
    SCOPED_TRACE(step.wantToken);
    // SetRelayInfo and the allocator reads run on the host's thread; an ASSERT failure inside the
    // lambda leaves only the lambda.
    host.Call([&] {
      engineSide.SetRelayInfo(step.token, step.relays, step.stun);
      cricket::HttpPortAllocator* allocator = engineSide.portAllocator();
      ASSERT_NE(allocator, nullptr);
      EXPECT_EQ(allocator->relay_token(), step.wantToken);
      EXPECT_EQ(allocator->relay_hosts(), step.wantRelays);
      ASSERT_EQ(allocator->stun_hosts().size(), step.wantStun.size());
      for (size_t i = 0; i < step.wantStun.size(); ++i) {
        EXPECT_EQ(allocator->stun_hosts()[i].ToString(), step.wantStun[i].ToString());
      }
    });
  }
}

}  // namespace
