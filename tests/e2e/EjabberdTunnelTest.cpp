// A tunnel between two engines in two processes through ejabberd, ICE on
// 127.0.0.1 only: the host engine here, armed in incoming mode, the viewer
// engine in corvane_e2e_peer_engine. ejabberd starts once for the program.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "ChildProcess.h"
#include "EchoServer.h"
#include "EjabberdServer.h"
#include "ScopedEnv.h"
#include "TcpClient.h"
#include "TestCA.h"
#include "TunnelEngine.h"
#include "TunnelTestSteps.h"
#include "Wait.h"

namespace {

using corvane::test::ChildProcess;
using corvane::test::ScopedEnv;
using corvane::test::TcpClient;
using corvane::test::waitUntil;
using namespace std::chrono_literals;

// The password of the one account, alice, used by both the host engine and the viewer child.
const char kPassword[] = "e2e-Ej-Pw-3v";

class EjabberdTunnelTest : public ::testing::Test {
 protected:
  // Starts ejabberd once for the suite. A start failure is stored rather than thrown, so each test
  // fails in SetUp with the message. release() happens only on success, so a server that failed to
  // start is deleted by its unique_ptr.
  static void SetUpTestSuite() {
    corvane::test::TestCA::instance();
    auto server = std::make_unique<corvane::test::EjabberdServer>(
        corvane::test::EjabberdOptions{.accounts = {{"alice", kPassword}}});
    try {
      server->start();
      server_ = server.release();
    } catch (const std::exception& e) {
      startError_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    // A failed assertion here skips the test body; TearDown still runs.
    ASSERT_NE(server_, nullptr) << startError_;
    // Created per test, because the port is known only after the server starts; it must be set
    // before the host engine is built.
    xmppPort_ = std::make_unique<ScopedEnv>("CORVANE_XMPP_PORT", std::to_string(server_->c2sPort()).c_str());
    host_ = std::make_unique<e2e::TunnelEngine>("alice@localhost", kPassword, "HOST0001", true);
    // Sign-in is given 60 seconds, and both the host's and the server's logs are printed if it
    // fails.
    ASSERT_TRUE(host_->signIn(60000)) << host_->logText() << server_->logText();
  }
  void TearDown() override {
    // The viewer is dropped first, then the host, the reverse of creation.
    viewer_.reset();
    host_.reset();
  }

  // Arms the host to target and starts the viewer; returns the viewer's local port.
  uint16_t Connect(uint16_t target) {
    // The host is armed before the viewer starts, so the viewer's offer finds a waiting connector.
    host_->engine().ListenForJingleTunnelAndConnectLocallyToIPWithDelegateID("127.0.0.1", target, 1);
    viewer_ = e2e::StartViewer("alice@localhost", kPassword, host_->engine().GetJID().Str());
    return e2e::ViewerPort(*viewer_);
  }

  static corvane::test::EjabberdServer* server_;
  static std::string startError_;
  // These members are built before SetUp runs, so the XMPP host and the loopback-only ICE settings
  // are in place before any engine exists.
  ScopedEnv xmppHost_{"CORVANE_XMPP_HOST", "127.0.0.1"};
  ScopedEnv local_{"CORVANE_ICE_LOCAL_ADDRESSES", "127.0.0.1"};
  ScopedEnv noServers_{"CORVANE_ICE_NO_SERVERS", "1"};
  std::unique_ptr<ScopedEnv> xmppPort_;
  std::unique_ptr<e2e::TunnelEngine> host_;
  std::unique_ptr<ChildProcess> viewer_;
};

corvane::test::EjabberdServer* EjabberdTunnelTest::server_ = nullptr;
std::string EjabberdTunnelTest::startError_;

TEST_F(EjabberdTunnelTest, BytesGoThroughTheTunnelToTheEchoServerAndBackAndTheClientsCloseEndsIt) {
  connector_test::EchoServer echo;
  const uint16_t port = Connect(echo.port());
  ASSERT_NE(port, 0);
  TcpClient client;
  ASSERT_TRUE(client.connect(port));

  // 8u << 20 is 8 MiB, which is 8,388,608 bytes.
  const size_t kBytes = 8u << 20;
  const std::string data = e2e::PatternData(kBytes);
  const auto echoed = e2e::EchoThrough(client, data);
  ASSERT_TRUE(echoed.sentAll);
  ASSERT_EQ(echoed.back.size(), kBytes) << host_->logText() << viewer_->outputText();
  EXPECT_TRUE(e2e::Sha256(echoed.back) == e2e::Sha256(data));

  const std::string viewer = "alice@localhost/CorvaneConnect.LINUX.VIEW0001";
  EXPECT_EQ(host_->tunnelLines(), (std::vector<std::string>{"incoming 1 " + viewer, "accepted 1 " + viewer}));

  // The viewer's local client leaving must close both ends and the echo server's connection.
  client.close();
  ASSERT_TRUE(host_->waitForLine("closed 1", 30000)) << host_->logText();
  EXPECT_TRUE(waitUntil([&] { return viewer_->outputText().find("closed 1") != std::string::npos; }, 30s));
  EXPECT_TRUE(waitUntil([&] { return echo.ended() == 1; }, 30s));
}

TEST_F(EjabberdTunnelTest, SigningTheHostOutClosesARunningTunnel) {
  connector_test::EchoServer echo;
  const uint16_t port = Connect(echo.port());
  TcpClient client;
  ASSERT_TRUE(client.connect(port));
  ASSERT_TRUE(client.sendAll("ping"));
  ASSERT_EQ(client.readExactly(4, 60s).value_or(""), "ping");

  // Signing out must tear down the running tunnel without the client closing it.
  host_->engine().SetLoginTarget(JingleLoginTargetSignedOut);
  ASSERT_TRUE(host_->waitForLine("closed 1", 30000));
  EXPECT_TRUE(client.waitForClose(60s));
  EXPECT_TRUE(waitUntil([&] { return echo.ended() == 1; }, 30s));
}

}  // namespace
