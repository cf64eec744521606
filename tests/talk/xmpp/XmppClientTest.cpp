// XmppClient and its tasks signing in to a real prosody on loopback.
#include "talk/xmpp/xmppclient.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ProsodyServer.h"
#include "TestCA.h"
#include "TestXmppSocket.h"
#include "talk/base/ssladapter.h"
#include "talk/base/thread.h"
#include "talk/base/threadtaskrunner.h"
#include "talk/base/timeutils.h"
#include "talk/xmpp/constants.h"
#include "talk/xmpp/jingleinfotask.h"
#include "talk/xmpp/pingtask.h"
#include "talk/xmpp/saslplainmechanism.h"
#include "talk/xmpp/xmlelement.h"

namespace {

using buzz::XmppEngine;
using corvane::test::ProsodyOptions;
using corvane::test::ProsodyServer;

const char kPassword[] = "pw-Zq8#xK2";

talk_base::CryptString Secret(const std::string& text) {
  talk_base::InsecureCryptStringImpl impl;
  impl.password() = text;
  return talk_base::CryptString(impl);
}

// One client on the test's own (wrapped) thread, its runner and its traffic.
class ClientHarness : public sigslot::has_slots<> {
 public:
  ClientHarness() {
    talk_base::InitializeSSL();
    thread_ = talk_base::ThreadManager::WrapCurrentThread();
    runner_ = std::make_unique<talk_base::ThreadTaskRunner>(thread_);
    client_ = new buzz::XmppClient(runner_.get());
    client_->SignalStateChange.connect(this, &ClientHarness::OnState);
    client_->SignalLogInput.connect(this, &ClientHarness::OnLogInput);
    client_->SignalLogOutput.connect(this, &ClientHarness::OnLogOutput);
  }
  ~ClientHarness() override {
    runner_.reset();
    talk_base::ThreadManager::UnwrapCurrentThread();
  }

  void SignIn(uint16_t port, buzz::TlsOptions tls, const std::string& password = kPassword,
              const std::string& tls_domain = "") {
    buzz::XmppClientSettings settings;
    settings.set_user("alice");
    settings.set_host("localhost");
    settings.set_resource("Corvane.LINUX.0123ABCD");
    settings.set_pass(Secret(password));
    settings.set_use_tls(tls);
    settings.set_server(talk_base::SocketAddress("localhost", port));
    settings.set_tls_server_domain(tls_domain);
    ASSERT_EQ(buzz::XMPP_RETURN_OK,
              client_->Connect(settings, "", new xmpp_test::TestXmppSocket(&plain_sent_), nullptr));
    client_->Start();
  }

  // Runs the thread's loop until pred holds or 20 s pass.
  bool PumpUntil(const std::function<bool()>& pred) {
    const int64_t end = talk_base::TimeMillis() + 20000;
    while (!pred()) {
      if (talk_base::TimeMillis() >= end) return pred();
      thread_->ProcessMessages(10);
    }
    return true;
  }
  bool Reached(int state) {
    return PumpUntil([&] { return !states_.empty() && states_.back() == state; });
  }

  // The runner deletes the client soon after it has closed: read its error
  // while it reports the close.
  void OnState(XmppEngine::State state) {
    states_.push_back(state);
    if (state == XmppEngine::STATE_CLOSED) {
      error_ = client_->GetError(nullptr);
      error_text_ = client_->GetErrorText();
    }
  }
  void OnLogInput(const char* bytes, int len) { input_.append(bytes, static_cast<size_t>(len)); }
  void OnLogOutput(const char* bytes, int len) { output_.append(bytes, static_cast<size_t>(len)); }

  talk_base::Thread* thread_ = nullptr;
  std::unique_ptr<talk_base::ThreadTaskRunner> runner_;
  buzz::XmppClient* client_ = nullptr;  // owned by the runner
  std::vector<int> states_;
  std::string input_, output_, plain_sent_;
  int error_ = -1;
  std::string error_text_;
};

std::unique_ptr<ProsodyServer> StartProsody(bool tls) {
  corvane::test::TestCA::instance();
  ProsodyOptions options;
  options.tls = tls;
  options.accounts = {{"alice", kPassword}};
  auto server = std::make_unique<ProsodyServer>(options);
  server->start();
  return server;
}

// A session already open on a fresh prosody (STARTTLS).
class XmppClientSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prosody_ = StartProsody(true);
    h_ = std::make_unique<ClientHarness>();
    h_->SignIn(prosody_->c2sPort(), buzz::TLS_ENABLED);
    ASSERT_TRUE(h_->Reached(XmppEngine::STATE_OPEN)) << h_->input_;
  }
  void TearDown() override {
    h_.reset();
    prosody_.reset();
  }
  std::unique_ptr<ProsodyServer> prosody_;
  std::unique_ptr<ClientHarness> h_;
};

void ExpectNoSecretIn(const std::string& text) {
  EXPECT_EQ(std::string::npos, text.find(kPassword));
  EXPECT_EQ(std::string::npos, text.find(buzz::Base64Encode(std::string("\0alice\0", 7) + kPassword)));
}

TEST(XmppClientTest, SignsInOverStartTlsAndDirectTls) {
  auto prosody = StartProsody(true);
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct TLS" : "STARTTLS");
    ClientHarness h;
    h.SignIn(direct ? prosody->directTlsPort() : prosody->c2sPort(),
             direct ? buzz::TLS_REQUIRED : buzz::TLS_ENABLED);
    ASSERT_TRUE(h.Reached(XmppEngine::STATE_OPEN)) << h.input_ << "\n" << prosody->logText();
    EXPECT_EQ("alice@localhost/Corvane.LINUX.0123ABCD", h.client_->jid().Str());
    // With direct TLS not one byte crossed in the clear; with STARTTLS only
    // the opening up to <starttls/>.
    if (direct) {
      EXPECT_EQ("", h.plain_sent_);
    } else {
      EXPECT_NE(std::string::npos, h.plain_sent_.find("<starttls"));
      EXPECT_EQ(std::string::npos, h.plain_sent_.find("<auth"));
    }
    ExpectNoSecretIn(h.output_);
    ExpectNoSecretIn(h.plain_sent_);
    EXPECT_NE(std::string::npos, h.output_.find("<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"PLAIN\"/>"));

    size_t reports = h.states_.size();
    EXPECT_EQ(buzz::XMPP_RETURN_OK, h.client_->Disconnect());
    // The close is reported before Disconnect returns, with no error.
    ASSERT_EQ(reports + 1, h.states_.size());
    EXPECT_EQ(XmppEngine::STATE_CLOSED, h.states_.back());
    EXPECT_EQ(XmppEngine::ERROR_NONE, h.error_);
    EXPECT_NE(std::string::npos, h.output_.find("</stream:stream>"));
    EXPECT_TRUE(h.PumpUntil([&] { return h.runner_->AllChildrenDone(); }));
  }
}

TEST(XmppClientTest, LoginFailuresEndClosedWithTheirError) {
  auto prosody = StartProsody(true);
  auto plain = StartProsody(false);
  struct Case {
    const char* name;
    ProsodyServer* server;
    bool direct;
    std::string password;
    std::string tls_domain;
    int error;
  };
  const Case cases[] = {
      {"wrong password", prosody.get(), false, "not-the-password", "", XmppEngine::ERROR_UNAUTHORIZED},
      // No STARTTLS on offer: the password is never sent in the clear.
      {"server without TLS", plain.get(), false, kPassword, "", XmppEngine::ERROR_AUTH},
      // The certificate is not issued to the name STARTTLS checks.
      {"certificate for another name", prosody.get(), false, kPassword, "wrong.invalid",
       XmppEngine::ERROR_CONNECTION_CLOSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientHarness h;
    h.SignIn(c.server->c2sPort(), buzz::TLS_ENABLED, c.password, c.tls_domain);
    ASSERT_TRUE(h.Reached(XmppEngine::STATE_CLOSED)) << h.input_;
    EXPECT_EQ(c.error, h.error_) << h.error_text_;
    ExpectNoSecretIn(h.output_);
    ExpectNoSecretIn(h.plain_sent_);
    ExpectNoSecretIn(h.error_text_);
    EXPECT_TRUE(h.PumpUntil([&] { return h.runner_->AllChildrenDone(); }));
  }
}

// Notes each stanza it is offered; claims those that carry its marker.
class ClaimTask : public buzz::XmppTask {
 public:
  ClaimTask(buzz::XmppTaskParentInterface* parent, buzz::XmppEngine::HandlerLevel level, std::string name,
            std::string claims, std::vector<std::string>* seen)
      : XmppTask(parent, level), name_(std::move(name)), claims_(std::move(claims)), seen_(seen) {}

  int ProcessStart() override {
    const buzz::XmlElement* stanza = NextStanza();
    if (!stanza) return STATE_BLOCKED;
    seen_->push_back(name_ + " processed " + stanza->Attr(buzz::QN_ID));
    return STATE_START;
  }
  bool HandleStanza(const buzz::XmlElement* stanza) override {
    if (stanza->Name() != buzz::QName(buzz::QN_MESSAGE)) return false;
    seen_->push_back(name_ + " offered " + stanza->Attr(buzz::QN_ID));
    if (stanza->Attr(buzz::QN_ID).find(claims_) == std::string::npos) return false;
    QueueStanza(stanza);
    return true;
  }

 private:
  std::string name_, claims_;
  std::vector<std::string>* seen_;
};

// Sends one disco#info query to the account and waits for its answer.
class QueryTask : public buzz::XmppTask {
 public:
  // answer outlives the task, which the runner deletes once it is done.
  QueryTask(buzz::XmppTaskParentInterface* parent, std::string* answer)
      : XmppTask(parent, buzz::XmppEngine::HL_SINGLE), answer_(answer) {}
  int ProcessStart() override {
    to_ = GetClient()->jid().BareJid();
    std::unique_ptr<buzz::XmlElement> iq(MakeIq(buzz::STR_GET, to_, task_id()));
    iq->AddElement(new buzz::XmlElement(buzz::QN_DISCO_INFO_QUERY, true));
    SendStanza(iq.get());
    return STATE_RESPONSE;
  }
  int ProcessResponse() override {
    const buzz::XmlElement* reply = NextStanza();
    if (!reply) return STATE_BLOCKED;
    *answer_ = reply->Attr(buzz::QN_TYPE);
    return STATE_DONE;
  }
  bool HandleStanza(const buzz::XmlElement* stanza) override {
    if (!MatchResponseIq(stanza, to_, task_id())) return false;
    QueueStanza(stanza);
    return true;
  }

 private:
  std::string* answer_;
  buzz::Jid to_;
};

std::vector<std::string> Matching(const std::vector<std::string>& events, const std::string& word) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.find(word) != std::string::npos) out.push_back(e);
  return out;
}

TEST_F(XmppClientSessionTest, TasksClaimStanzasByLevelInCreationOrder) {
  ClientHarness& h = *h_;

  std::vector<std::string> seen;
  auto* all = new ClaimTask(h.client_, XmppEngine::HL_ALL, "all", "m-", &seen);
  auto* first = new ClaimTask(h.client_, XmppEngine::HL_TYPE, "first", "one", &seen);
  auto* second = new ClaimTask(h.client_, XmppEngine::HL_TYPE, "second", "two", &seen);
  auto* third = new ClaimTask(h.client_, XmppEngine::HL_TYPE, "third", "three", &seen);
  for (auto* t : {all, first, second, third}) t->Start();
  // Each task took its id from the client's counter when it was made.
  EXPECT_LT(std::stoi(all->task_id()), std::stoi(third->task_id()));

  // Messages to our own full JID come back through the server.
  for (const char* id : {"m-one", "m-two", "m-three", "m-four"}) {
    buzz::XmlElement message(buzz::QN_MESSAGE);
    message.SetAttr(buzz::QN_TO, h.client_->jid().Str());
    message.SetAttr(buzz::QN_ID, id);
    ASSERT_EQ(buzz::XMPP_RETURN_OK, h.client_->SendStanza(&message));
  }
  ASSERT_TRUE(h.PumpUntil([&] { return Matching(seen, "processed").size() == 4; }))
      << ::testing::PrintToString(seen);
  EXPECT_EQ((std::vector<std::string>{
                "first offered m-one",
                "first offered m-two", "second offered m-two",
                "first offered m-three", "second offered m-three", "third offered m-three",
                "first offered m-four", "second offered m-four", "third offered m-four", "all offered m-four"}),
            Matching(seen, "offered"));
  for (const char* expected : {"first processed m-one", "second processed m-two", "third processed m-three",
                               "all processed m-four"})
    EXPECT_EQ(1u, Matching(seen, expected).size()) << expected;

  // An iq answered by the server on the account's behalf matches its task.
  std::string answer;
  (new QueryTask(h.client_, &answer))->Start();
  ASSERT_TRUE(h.PumpUntil([&] { return !answer.empty(); }));
  EXPECT_EQ("result", answer);
}

// Counts relay-information results; notes pings and the ping time-out.
class Listener : public sigslot::has_slots<> {
 public:
  void OnJingleInfo(const std::string& token, const std::vector<std::string>& relays,
                    const std::vector<talk_base::SocketAddress>& stuns) {
    ++infos;
    relay_token = token;
    relay_hosts = relays;
    stun_hosts.clear();
    for (const auto& a : stuns) stun_hosts.push_back(a.hostname() + ":" + std::to_string(a.port()));
  }
  void OnPingTimeout() { ++timeouts; }
  int infos = 0;
  int timeouts = 0;
  std::string relay_token;
  std::vector<std::string> relay_hosts, stun_hosts;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(XmppClientSessionTest, PingKeepsAnsweringUntilTheServerStops) {
  ClientHarness& h = *h_;

  Listener listener;
  auto* ping = new buzz::PingTask(h.client_, h.thread_, 100, 1000);
  ping->SignalTimeout.connect(&listener, &Listener::OnPingTimeout);
  ping->Start();
  // Three pings out, each answered: no time-out.
  ASSERT_TRUE(h.PumpUntil([&] { return Count(h.output_, "<ping xmlns=\"urn:xmpp:ping\"/>") >= 3; }));
  EXPECT_EQ(std::string::npos, h.output_.find("<iq type=\"get\" to="));  // pings carry no "to"
  EXPECT_EQ(0, listener.timeouts);
  EXPECT_FALSE(ping->IsDone());

  prosody_->pause();
  // The task ends in error on the time-out and the runner deletes it.
  ASSERT_TRUE(h.PumpUntil([&] { return listener.timeouts == 1; }));
  prosody_->resume();
}

TEST_F(XmppClientSessionTest, RelayQueryThatTheServerRefusesLeavesNoResult) {
  ClientHarness& h = *h_;

  Listener listener;
  auto* info = new buzz::JingleInfoTask(h.client_);
  info->SignalJingleInfo.connect(&listener, &Listener::OnJingleInfo);
  info->Start();
  info->RefreshJingleInfoNow();
  // prosody does not know google:jingleinfo and answers with an error.
  ASSERT_TRUE(h.PumpUntil([&] { return h.input_.find("type='error'") != std::string::npos ||
                                       h.input_.find("type=\"error\"") != std::string::npos; }))
      << h.input_;
  ASSERT_TRUE(h.PumpUntil([&] { return info->AllChildrenDone(); }));
  EXPECT_NE(std::string::npos, h.output_.find("<query xmlns=\"google:jingleinfo\"/>"));
  EXPECT_EQ(0, listener.infos);
  EXPECT_FALSE(info->IsDone());
}

TEST_F(XmppClientSessionTest, RelayInformationPushedByTheAccountIsParsed) {
  ClientHarness& h = *h_;
  Listener listener;
  auto* info = new buzz::JingleInfoTask(h.client_);
  info->SignalJingleInfo.connect(&listener, &Listener::OnJingleInfo);
  info->Start();
  // Sent to ourselves, it arrives from our own account, the only sender
  // whose relay settings the task takes.
  std::unique_ptr<buzz::XmlElement> push(buzz::XmlElement::ForStr(
      "<iq xmlns='jabber:client' type='set' id='push1'><query xmlns='google:jingleinfo'>"
      "<stun><server host='stun.example' udp='19302'/><server host='bad.example' udp='x'/>"
      "<server host='' udp='3478'/></stun>"
      "<relay><token>tok-1</token><server host='relay.example' udp='3478'/></relay></query></iq>"));
  ASSERT_TRUE(push);
  push->SetAttr(buzz::QN_TO, h.client_->jid().Str());
  ASSERT_EQ(buzz::XMPP_RETURN_OK, h.client_->SendStanza(push.get()));
  ASSERT_TRUE(h.PumpUntil([&] { return listener.infos == 1; }));
  EXPECT_EQ("tok-1", listener.relay_token);
  EXPECT_EQ(std::vector<std::string>{"relay.example"}, listener.relay_hosts);
  EXPECT_EQ(std::vector<std::string>{"stun.example:19302"}, listener.stun_hosts);
  // The push is acknowledged.
  EXPECT_NE(std::string::npos, h.output_.find("type=\"result\""));
}

}  // namespace
