// A tunnel between two engines in two processes through ejabberd, ICE on
// 127.0.0.1 only: the host engine here, armed in incoming mode, the viewer
// engine in corvane_e2e_peer_engine. ejabberd starts once for the program.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "ChildProcess.h"
#include "EchoServer.h"
#include "EjabberdServer.h"
#include "ScopedEnv.h"
#include "TcpClient.h"
#include "TestCA.h"
#include "TunnelEngine.h"
#include "Wait.h"

namespace {

using corvane::test::ChildProcess;
using corvane::test::ScopedEnv;
using corvane::test::TcpClient;
using corvane::test::waitUntil;
using namespace std::chrono_literals;

const char kPassword[] = "e2e-Ej-Pw-3v";

std::string Sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

class EjabberdTunnelTest : public ::testing::Test {
 protected:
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
    ASSERT_NE(server_, nullptr) << startError_;
    xmppPort_ = std::make_unique<ScopedEnv>("CORVANE_XMPP_PORT", std::to_string(server_->c2sPort()).c_str());
    host_ = std::make_unique<e2e::TunnelEngine>("alice@localhost", kPassword, "HOST0001", true);
    ASSERT_TRUE(host_->signIn(60000)) << host_->logText() << server_->logText();
  }
  void TearDown() override {
    viewer_.reset();
    host_.reset();
  }

  // Arms the host to target and starts the viewer; returns the viewer's local port.
  uint16_t Connect(uint16_t target) {
    host_->engine().ListenForJingleTunnelAndConnectLocallyToIPWithDelegateID("127.0.0.1", target, 1);
    viewer_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        CORVANE_E2E_PEER, "alice@localhost", kPassword, "VIEW0001", host_->engine().GetJID().Str()});
    viewer_->start();
    uint16_t port = 0;
    EXPECT_TRUE(waitUntil(
        [&] {
          const std::string out = viewer_->outputText();
          const auto at = out.find("listening 1 ");
          if (at == std::string::npos) return false;
          port = static_cast<uint16_t>(std::stoi(out.substr(at + 12)));
          return true;
        },
        60s))
        << viewer_->outputText();
    return port;
  }

  static corvane::test::EjabberdServer* server_;
  static std::string startError_;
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

  const size_t kBytes = 8u << 20;
  std::string data(kBytes, '\0');
  for (size_t i = 0; i < kBytes; ++i) data[i] = static_cast<char>((i * 131 + (i >> 16)) & 0xff);
  bool sentAll = false;
  std::thread writer([&] { sentAll = client.sendAll(data); });
  std::string back;
  back.reserve(kBytes);
  while (back.size() < kBytes) {
    auto chunk = client.readExactly(std::min<size_t>(1u << 20, kBytes - back.size()), 120s);
    if (!chunk) break;
    back += *chunk;
  }
  writer.join();
  ASSERT_TRUE(sentAll);
  ASSERT_EQ(back.size(), kBytes) << host_->logText() << viewer_->outputText();
  EXPECT_TRUE(Sha256(back) == Sha256(data));

  const std::string viewer = "alice@localhost/CorvaneConnect.LINUX.VIEW0001";
  EXPECT_EQ(host_->tunnelLines(), (std::vector<std::string>{"incoming 1 " + viewer, "accepted 1 " + viewer}));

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

  host_->engine().SetLoginTarget(JingleLoginTargetSignedOut);
  ASSERT_TRUE(host_->waitForLine("closed 1", 30000));
  EXPECT_TRUE(client.waitForClose(60s));
  EXPECT_TRUE(waitUntil([&] { return echo.ended() == 1; }, 30s));
}

}  // namespace
