// Tunnels between two engines in two processes through a real prosody, ICE
// on 127.0.0.1 only: the host engine here, armed in incoming mode, and the
// viewer engine in corvane_e2e_peer_engine, in outgoing mode.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "ChildProcess.h"
#include "EchoServer.h"
#include "EngineTestSupport.h"
#include "ProsodyServer.h"
#include "ScopedEnv.h"
#include "TcpClient.h"
#include "TestCA.h"
#include "TunnelEngine.h"
#include "TunnelTestSteps.h"
#include "Wait.h"
#include "XvncServer.h"

namespace {

using corvane::test::ChildProcess;
using corvane::test::ScopedEnv;
using corvane::test::TcpClient;
using corvane::test::waitUntil;
using namespace std::chrono_literals;

const char kPassword[] = "e2e-Pw-5t";

class TunnelEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    corvane::test::TestCA::instance();
    corvane::test::ProsodyOptions options;
    options.accounts = {{"alice", kPassword}, {"mallory", kPassword}};
    prosody_ = std::make_unique<corvane::test::ProsodyServer>(options);
    prosody_->start();
    xmppPort_ = std::make_unique<ScopedEnv>("CORVANE_XMPP_PORT", std::to_string(prosody_->c2sPort()).c_str());
    host_ = std::make_unique<e2e::TunnelEngine>("alice@localhost", kPassword, "HOST0001", true);
    ASSERT_TRUE(host_->signIn(30000)) << host_->logText() << prosody_->logText();
  }
  void TearDown() override {
    peer_.reset();
    host_.reset();
  }

  std::string hostJid() { return host_->engine().GetJID().Str(); }

  // Arms the host to target and starts the viewer; returns the viewer's local port.
  uint16_t Connect(uint16_t target) {
    host_->engine().ListenForJingleTunnelAndConnectLocallyToIPWithDelegateID("127.0.0.1", target, 1);
    peer_ = StartViewer("alice@localhost");
    return e2e::ViewerPort(*peer_);
  }
  std::unique_ptr<ChildProcess> StartViewer(const std::string& user) {
    return e2e::StartViewer(user, kPassword, hostJid());
  }

  ScopedEnv xmppHost_{"CORVANE_XMPP_HOST", "127.0.0.1"};
  ScopedEnv local_{"CORVANE_ICE_LOCAL_ADDRESSES", "127.0.0.1"};
  ScopedEnv noServers_{"CORVANE_ICE_NO_SERVERS", "1"};
  std::unique_ptr<ScopedEnv> xmppPort_;
  std::unique_ptr<corvane::test::ProsodyServer> prosody_;
  std::unique_ptr<e2e::TunnelEngine> host_;
  std::unique_ptr<ChildProcess> peer_;
};

TEST_F(TunnelEndToEndTest, SixtyFourMebibytesGoThroughTheTunnelToTheEchoServerAndBack) {
  connector_test::EchoServer echo;
  const uint16_t port = Connect(echo.port());
  ASSERT_NE(port, 0);
  TcpClient client;
  ASSERT_TRUE(client.connect(port));

  const size_t kBytes = 64u << 20;
  const std::string data = e2e::PatternData(kBytes);
  const auto echoed = e2e::EchoThrough(client, data);
  ASSERT_TRUE(echoed.sentAll);
  ASSERT_EQ(echoed.back.size(), kBytes);
  EXPECT_TRUE(e2e::Sha256(echoed.back) == e2e::Sha256(data));

  const std::string viewer = "alice@localhost/CorvaneConnect.LINUX.VIEW0001";
  EXPECT_EQ(host_->tunnelLines(), (std::vector<std::string>{"incoming 1 " + viewer, "accepted 1 " + viewer}));

  // The viewer's local client leaves: both ends close and the host's
  // connector goes with its map entry.
  client.close();
  ASSERT_TRUE(host_->waitForLine("closed 1", 30000)) << host_->logText();
  EXPECT_TRUE(waitUntil([&] { return peer_->outputText().find("closed 1") != std::string::npos; }, 30s));
  EXPECT_TRUE(waitUntil([&] { return echo.ended() == 1; }, 30s));
  EXPECT_EQ(host_->tunnelLines().size(), 3u);
}

TEST_F(TunnelEndToEndTest, TheLocalServerClosingClosesTheViewersClient) {
  connector_test::EchoServer echo(10);
  const uint16_t port = Connect(echo.port());
  TcpClient client;
  ASSERT_TRUE(client.connect(port));
  ASSERT_TRUE(client.sendAll("0123456789"));
  EXPECT_TRUE(client.waitForClose(60s));
  ASSERT_TRUE(host_->waitForLine("closed 1", 30000));
  EXPECT_TRUE(waitUntil([&] { return peer_->outputText().find("closed 1") != std::string::npos; }, 30s));
}

TEST_F(TunnelEndToEndTest, SigningTheHostOutClosesARunningTunnel) {
  connector_test::EchoServer echo;
  const uint16_t port = Connect(echo.port());
  TcpClient client;
  ASSERT_TRUE(client.connect(port));
  ASSERT_TRUE(client.sendAll("ping"));
  ASSERT_EQ(client.readExactly(4, 60s).value_or(""), "ping");

  host_->engine().SetLoginTarget(JingleLoginTargetSignedOut);
  ASSERT_TRUE(host_->waitForLine("closed 1", 30000));
  EXPECT_TRUE(client.waitForClose(60s));
  EXPECT_TRUE(waitUntil([&] { return echo.ended() == 1; }, 30s));
}

TEST_F(TunnelEndToEndTest, TheVncServersGreetingComesThroughTheTunnel) {
  corvane::test::XvncServer vnc;
  vnc.start();
  const uint16_t port = Connect(static_cast<uint16_t>(vnc.rfbPort()));
  TcpClient client;
  ASSERT_TRUE(client.connect(port));
  auto greeting = client.readExactly(12, 60s);
  ASSERT_TRUE(greeting) << host_->logText();
  EXPECT_EQ(greeting->substr(0, 4), "RFB ");
  EXPECT_EQ(greeting->back(), '\n');
}

// A VNC server that refuses (TigerVNC's answer once it black-lists an address:
// its version, no security types, the reason) and hangs up at once, before the
// tunnel is up: the viewer's client still gets every byte of it, then the close.
TEST_F(TunnelEndToEndTest, AVncServersRefusalBeforeTheTunnelStandsReachesTheViewerThenTheClose) {
  const std::string reason = "Too many security failures";
  std::string refusal = "RFB 003.008\n";
  refusal += std::string("\0\0\0\0", 4);
  refusal += std::string("\0\0\0", 3) + static_cast<char>(reason.size());
  refusal += reason;
  ASSERT_EQ(refusal.size(), 46u);
  corvane::test::ScriptedServer vnc([&](corvane::test::ScriptedServer::Connection& c) {
    c.send(refusal);
    c.close();
  });
  const uint16_t port = Connect(vnc.port());
  ASSERT_NE(port, 0);
  TcpClient client;
  ASSERT_TRUE(client.connect(port));
  std::string got;
  for (std::string part; !(part = client.readSome(60s)).empty();) got += part;
  EXPECT_TRUE(client.eof()) << "the close follows the bytes";
  EXPECT_EQ(got, refusal) << "viewer:\n" << peer_->outputText() << "host:\n" << host_->logText();
  EXPECT_EQ(vnc.connections(), 1);
  ASSERT_TRUE(host_->waitForLine("closed 1", 30000));
  EXPECT_TRUE(waitUntil([&] { return peer_->outputText().find("closed 1") != std::string::npos; }, 30s));
}

// The viewer's client leaves before its tunnel stands (the host has not taken
// the offer yet): the viewer's engine ends the session, which the host hears.
TEST_F(TunnelEndToEndTest, AViewerClientLeavingBeforeTheTunnelStandsEndsTheSession) {
  peer_ = StartViewer("alice@localhost");
  const uint16_t port = e2e::ViewerPort(*peer_);
  ASSERT_NE(port, 0);
  TcpClient client;
  ASSERT_TRUE(client.connect(port));
  ASSERT_TRUE(waitUntil([&] { return host_->logText().find("session-initiate") != std::string::npos; }, 60s))
      << host_->logText();
  client.close();
  EXPECT_TRUE(waitUntil([&] { return peer_->outputText().find("closed 1") != std::string::npos; }, 60s))
      << peer_->outputText();
  // From the viewer, not the host's own terminate at its offer time-out.
  const auto heardTerminate = [&] {
    const std::string log = host_->logText();
    const size_t at = log.find("session-terminate");
    if (at == std::string::npos) return false;
    const size_t in = log.rfind("In: ", at);
    const size_t out = log.rfind("Out: ", at);
    return in != std::string::npos && (out == std::string::npos || in > out);
  };
  EXPECT_TRUE(waitUntil(heardTerminate, 60s)) << host_->logText();
  EXPECT_EQ(peer_->outputText().find("accepted"), std::string::npos);

  // The ended offer is no longer open: a connector armed now takes nothing.
  connector_test::EchoServer echo;
  host_->engine().ListenForJingleTunnelAndConnectLocallyToIPWithDelegateID("127.0.0.1", echo.port(), 1);
  ASSERT_TRUE(corvane::test::engineBarrier(host_->engine(), 0, 30s));
  EXPECT_TRUE(host_->tunnelLines().empty());
  EXPECT_EQ(echo.accepted(), 0);
}

TEST_F(TunnelEndToEndTest, AnOfferFromAnotherAccountIsDeclinedAtOnce) {
  connector_test::EchoServer echo;
  host_->engine().ListenForJingleTunnelAndConnectLocallyToIPWithDelegateID("127.0.0.1", echo.port(), 1);
  auto stranger = StartViewer("mallory@localhost");
  const uint16_t strangerPort = e2e::ViewerPort(*stranger);
  TcpClient intruder;
  ASSERT_TRUE(intruder.connect(strangerPort));
  // The decline reaches the stranger's engine, which closes its side: no
  // waiting for a time-out.
  ASSERT_TRUE(waitUntil([&] { return stranger->outputText().find("closed 1") != std::string::npos; }, 60s))
      << "viewer:\n" << stranger->outputText() << "host:\n" << host_->logText();
  EXPECT_TRUE(intruder.waitForClose(60s));

  // The same connector still waits and takes the account's own viewer.
  peer_ = StartViewer("alice@localhost");
  TcpClient client;
  ASSERT_TRUE(client.connect(e2e::ViewerPort(*peer_)));
  ASSERT_TRUE(client.sendAll("mine"));
  ASSERT_EQ(client.readExactly(4, 60s).value_or(""), "mine");
  const std::string viewer = "alice@localhost/CorvaneConnect.LINUX.VIEW0001";
  EXPECT_EQ(host_->tunnelLines(), (std::vector<std::string>{"incoming 1 " + viewer, "accepted 1 " + viewer}));
  EXPECT_EQ(echo.accepted(), 1);
  EXPECT_EQ(stranger->outputText().find("accepted"), std::string::npos);
}

}  // namespace
