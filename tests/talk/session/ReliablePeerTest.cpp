// Our tunnel stack against a peer built the way independent peers are: a
// reliable Google-mode libnice agent (its own pseudo-TCP, which offers
// FIN-ACK), driven by the test, which writes the peer's Jingle messages and
// hands them to our SessionManager in-process. ICE on 127.0.0.1 only.
#include <gtest/gtest.h>
#include <nice/agent.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ScopedEnv.h"
#include "talk/base/network.h"
#include "talk/base/stream.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "talk/p2p/client/httpportallocator.h"
#include "talk/session/sessionmanager.h"
#include "talk/session/sessionmessages.h"
#include "talk/session/tunnel/tunnelsessionclient.h"
#include "talk/xmpp/constants.h"
#include "talk/xmpp/xmlelement.h"

namespace {

using buzz::XmlElement;
using corvane::test::ScopedEnv;

const char kOurJid[] = "alice@example.test/host";
const char kPeerJid[] = "bob@example.test/peer";
const char kDescription[] = "zidaruzTunnel";
constexpr guint kComponent = 1;

std::string Pattern(size_t bytes, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string out(bytes, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// The peer: one reliable agent and just enough Jingle to open and end one
// tunnel session with our manager.
class ReliablePeer : public sigslot::has_slots<> {
 public:
  ReliablePeer(cricket::SessionManager* manager, GMainContext* context) : manager_(manager) {
    agent_ = nice_agent_new_reliable(context, NICE_COMPATIBILITY_GOOGLE);
    g_object_set(G_OBJECT(agent_), "upnp", FALSE, nullptr);
    NiceAddress local;
    nice_address_init(&local);
    nice_address_set_from_string(&local, "127.0.0.1");
    nice_agent_add_local_address(agent_, &local);
    stream_ = nice_agent_add_stream(agent_, 1);
    g_signal_connect(G_OBJECT(agent_), "candidate-gathering-done", G_CALLBACK(&ReliablePeer::OnGathered), this);
    g_signal_connect(G_OBJECT(agent_), "reliable-transport-writable", G_CALLBACK(&ReliablePeer::OnWritable), this);
    g_signal_connect(G_OBJECT(agent_), "component-state-changed", G_CALLBACK(&ReliablePeer::OnState), this);
    nice_agent_attach_recv(agent_, stream_, kComponent, context, &ReliablePeer::OnReceive, this);
    manager_->SignalOutgoingMessage.connect(this, &ReliablePeer::OnOutgoing);
  }

  ~ReliablePeer() override {
    g_signal_handlers_disconnect_by_data(agent_, this);
    RemoveStream();
    g_object_unref(agent_);
  }

  // The peer offers the tunnel; it controls ICE, as libjingle's initiator.
  void Offer() {
    initiator_ = true;
    g_object_set(G_OBJECT(agent_), "controlling-mode", TRUE, nullptr);
    sid_ = "reliable-peer-1";
    Send(cricket::ACTION_SESSION_INITIATE);
  }

  // Sends these bytes as the window allows.
  void Write(std::string bytes) {
    out_ = std::move(bytes);
    WriteMore();
  }

  // As a peer ends a session: the terminate, then the stream goes.
  void Close() {
    Send(cricket::ACTION_SESSION_TERMINATE, {}, "success");
    RemoveStream();
  }

  // Handles what our manager sent since the last call; never from inside
  // the manager's own signal.
  void Process() {
    WriteMore();
    while (!inbox_.empty()) {
      std::unique_ptr<XmlElement> stanza = std::move(inbox_.front());
      inbox_.pop_front();
      Handle(*stanza);
    }
  }

  const std::string& received() const { return in_; }
  size_t written() const { return out_pos_; }
  const std::string& sent_data() const { return out_; }
  bool failed() const { return failed_; }
  bool terminated() const { return terminated_; }
  const std::string& terminate_reason() const { return terminate_reason_; }
  // What had arrived when our terminate came: the stream's end.
  size_t received_at_terminate() const { return received_at_terminate_; }
  std::vector<std::string> errors;  // error answers to the peer's messages

 private:
  void OnOutgoing(cricket::SessionManager*, const XmlElement* stanza) {
    inbox_.push_back(std::make_unique<XmlElement>(*stanza));
  }

  void Handle(const XmlElement& stanza) {
    const std::string& type = stanza.Attr(buzz::QN_TYPE);
    if (type == buzz::STR_ERROR) {
      errors.push_back(stanza.Str());
      return;
    }
    if (type != buzz::STR_SET) return;
    cricket::SessionMessage msg;
    ASSERT_TRUE(cricket::ParseSessionMessage(&stanza, &msg)) << stanza.Str();
    XmlElement result(buzz::QN_IQ);
    result.SetAttr(buzz::QN_TYPE, buzz::STR_RESULT);
    result.SetAttr(buzz::QN_FROM, kPeerJid);
    result.SetAttr(buzz::QN_TO, kOurJid);
    result.SetAttr(buzz::QN_ID, stanza.Attr(buzz::QN_ID));
    manager_->OnIncomingResponse(&result);
    switch (msg.action) {
      case cricket::ACTION_SESSION_INITIATE:
        sid_ = msg.sid;
        g_object_set(G_OBJECT(agent_), "controlling-mode", FALSE, nullptr);
        Send(cricket::ACTION_SESSION_ACCEPT);
        StartTransport();
        break;
      case cricket::ACTION_SESSION_ACCEPT:
        StartTransport();
        break;
      case cricket::ACTION_TRANSPORT_INFO:
        pending_remote_.insert(pending_remote_.end(), msg.candidates.begin(), msg.candidates.end());
        if (gathered_) ApplyRemote();
        break;
      case cricket::ACTION_SESSION_TERMINATE:
        terminated_ = true;
        terminate_reason_ = msg.reason;
        received_at_terminate_ = in_.size();
        RemoveStream();
        break;
      default:
        break;
    }
  }

  void Send(cricket::ActionType action, std::vector<cricket::Candidate> candidates = {},
            const std::string& reason = {}) {
    cricket::SessionMessage msg;
    msg.action = action;
    msg.sid = sid_;
    msg.initiator = initiator_ ? kPeerJid : kOurJid;
    msg.description_ns = cricket::NS_TUNNEL;
    msg.description_type = kDescription;
    msg.candidates = std::move(candidates);
    msg.reason = reason;
    XmlElement iq(buzz::QN_IQ);
    iq.SetAttr(buzz::QN_TYPE, buzz::STR_SET);
    iq.SetAttr(buzz::QN_FROM, kPeerJid);
    iq.SetAttr(buzz::QN_TO, kOurJid);
    iq.SetAttr(buzz::QN_ID, "peer" + std::to_string(++next_id_));
    iq.AddElement(cricket::WriteSessionMessage(msg));
    manager_->OnIncomingMessage(&iq);
  }

  void StartTransport() {
    if (started_) return;
    started_ = true;
    ASSERT_TRUE(nice_agent_gather_candidates(agent_, stream_));
  }

  static void OnGathered(NiceAgent* agent, guint stream_id, gpointer data) {
    auto* self = static_cast<ReliablePeer*>(data);
    if (stream_id != self->stream_ || self->gathered_) return;
    self->gathered_ = true;
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    nice_agent_get_local_credentials(agent, stream_id, &ufrag, &pwd);
    std::vector<cricket::Candidate> out;
    GSList* list = nice_agent_get_local_candidates(agent, stream_id, kComponent);
    for (GSList* i = list; i; i = i->next) {
      auto* c = static_cast<NiceCandidate*>(i->data);
      if (c->transport != NICE_CANDIDATE_TRANSPORT_UDP) continue;
      gchar text[NICE_ADDRESS_STRING_LEN];
      nice_address_to_string(&c->addr, text);
      cricket::Candidate cand;
      cand.address = text;
      cand.port = static_cast<int>(nice_address_get_port(&c->addr));
      cand.username = c->username ? c->username : ufrag;
      cand.password = c->password ? c->password : pwd;
      cand.preference = c->priority / 1000.0;
      out.push_back(cand);
    }
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
    g_free(ufrag);
    g_free(pwd);
    self->ApplyRemote();
    self->Send(cricket::ACTION_TRANSPORT_INFO, out);
  }

  // Our checks may have taught the agent our address already: adding it
  // again aborts libnice 0.1.21, so known addresses are dropped.
  void ApplyRemote() {
    if (pending_remote_.empty() || !stream_) return;
    std::vector<cricket::Candidate> batch;
    batch.swap(pending_remote_);
    if (!credentials_set_) {
      credentials_set_ = true;
      nice_agent_set_remote_credentials(agent_, stream_, batch.front().username.c_str(), "");
    }
    GSList* known = nice_agent_get_remote_candidates(agent_, stream_, kComponent);
    GSList* add = nullptr;
    for (const cricket::Candidate& c : batch) {
      NiceAddress addr;
      nice_address_init(&addr);
      if (!nice_address_set_from_string(&addr, c.address.c_str())) continue;
      nice_address_set_port(&addr, static_cast<guint>(c.port));
      bool dup = false;
      for (GSList* k = known; k && !dup; k = k->next)
        dup = nice_address_equal(&static_cast<NiceCandidate*>(k->data)->addr, &addr);
      if (dup) continue;
      NiceCandidate* nc = nice_candidate_new(NICE_CANDIDATE_TYPE_HOST);
      nc->stream_id = stream_;
      nc->component_id = kComponent;
      nc->transport = NICE_CANDIDATE_TRANSPORT_UDP;
      nc->addr = addr;
      nc->priority = static_cast<guint32>(c.preference * 1000.0);
      nc->username = g_strdup(c.username.c_str());
      nc->password = g_strdup(c.password.c_str());
      g_strlcpy(nc->foundation, "1", sizeof(nc->foundation));
      add = g_slist_append(add, nc);
    }
    g_slist_free_full(known, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
    if (add) nice_agent_set_remote_candidates(agent_, stream_, kComponent, add);
    g_slist_free_full(add, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
  }

  void WriteMore() {
    while (stream_ && out_pos_ < out_.size()) {
      const guint len = static_cast<guint>(std::min<size_t>(out_.size() - out_pos_, 16384));
      const gint sent = nice_agent_send(agent_, stream_, kComponent, len, out_.data() + out_pos_);
      if (sent <= 0) return;
      out_pos_ += static_cast<size_t>(sent);
    }
  }

  void RemoveStream() {
    if (!stream_) return;
    nice_agent_remove_stream(agent_, stream_);
    stream_ = 0;
  }

  static void OnWritable(NiceAgent*, guint stream_id, guint, gpointer data) {
    auto* self = static_cast<ReliablePeer*>(data);
    if (stream_id == self->stream_) self->WriteMore();
  }

  static void OnState(NiceAgent*, guint stream_id, guint, guint state, gpointer data) {
    auto* self = static_cast<ReliablePeer*>(data);
    if (stream_id != self->stream_) return;
    if (state == NICE_COMPONENT_STATE_FAILED) self->failed_ = true;
    // The pseudo-TCP connection may already take bytes.
    if (state == NICE_COMPONENT_STATE_READY) self->WriteMore();
  }

  static void OnReceive(NiceAgent*, guint stream_id, guint, guint len, gchar* buf, gpointer data) {
    auto* self = static_cast<ReliablePeer*>(data);
    if (stream_id == self->stream_) self->in_.append(buf, len);
  }

  cricket::SessionManager* manager_;
  NiceAgent* agent_ = nullptr;
  guint stream_ = 0;
  bool initiator_ = false;
  bool started_ = false;
  bool gathered_ = false;
  bool credentials_set_ = false;
  bool failed_ = false;
  bool terminated_ = false;
  std::string terminate_reason_;
  size_t received_at_terminate_ = 0;
  std::string sid_;
  unsigned next_id_ = 0;
  std::deque<std::unique_ptr<XmlElement>> inbox_;
  std::vector<cricket::Candidate> pending_remote_;
  std::string out_;
  size_t out_pos_ = 0;
  std::string in_;
};

// Our end of the tunnel: writes its bytes as the stream takes them and keeps
// everything it reads.
class OurEnd : public sigslot::has_slots<> {
 public:
  OurEnd(talk_base::StreamInterface* stream, std::string out) : stream_(stream), out_(std::move(out)) {
    stream_->SignalEvent.connect(this, &OurEnd::OnEvent);
  }

  talk_base::StreamInterface* stream() { return stream_.get(); }
  const std::string& received() const { return in_; }
  size_t written() const { return out_pos_; }
  bool closed() const { return closed_; }
  int close_error() const { return close_error_; }
  // Bytes that arrived after the close was reported.
  size_t received_after_close() const { return after_close_; }

 private:
  void OnEvent(talk_base::StreamInterface*, int events, int error) {
    if (events & talk_base::SE_READ) ReadAll();
    if (events & (talk_base::SE_OPEN | talk_base::SE_WRITE)) WriteMore();
    if (events & talk_base::SE_CLOSE) {
      closed_ = true;
      close_error_ = error;
      // What the stream still holds is read after its close.
      const size_t before = in_.size();
      ReadAll();
      after_close_ = in_.size() - before;
    }
  }

  void ReadAll() {
    char buf[16384];
    size_t read = 0;
    int err = 0;
    while (stream_->Read(buf, sizeof(buf), &read, &err) == talk_base::SR_SUCCESS) in_.append(buf, read);
  }

  void WriteMore() {
    while (out_pos_ < out_.size()) {
      size_t written = 0;
      int err = 0;
      if (stream_->Write(out_.data() + out_pos_, out_.size() - out_pos_, &written, &err) != talk_base::SR_SUCCESS)
        return;
      out_pos_ += written;
    }
  }

  std::unique_ptr<talk_base::StreamInterface> stream_;
  std::string out_;
  size_t out_pos_ = 0;
  std::string in_;
  bool closed_ = false;
  int close_error_ = -1;
  size_t after_close_ = 0;
};

struct Case {
  const char* name;
  bool we_offer;  // our side initiates and controls ICE, else the peer does
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ReliablePeerTest : public ::testing::TestWithParam<Case>, public sigslot::has_slots<> {
 protected:
  static constexpr size_t kBig = 4u << 20;
  static constexpr size_t kSmall = 1u << 20;

  void SetUp() override {
    thread_ = talk_base::ThreadManager::WrapCurrentThread();
    allocator_ = std::make_unique<cricket::HttpPortAllocator>(&network_, "test");
    manager_ = std::make_unique<cricket::SessionManager>(allocator_.get(), thread_);
    manager_->OnSignalingReady();
    tunnels_ = std::make_unique<cricket::TunnelSessionClient>(buzz::Jid(kOurJid), manager_.get());
    tunnels_->SignalIncomingTunnel.connect(this, &ReliablePeerTest::OnIncomingTunnel);
    peer_ = std::make_unique<ReliablePeer>(manager_.get(), thread_->context());
  }

  void TearDown() override {
    ours_.reset();
    peer_.reset();
    tunnels_.reset();
    manager_.reset();
    allocator_.reset();
    talk_base::ThreadManager::UnwrapCurrentThread();
  }

  // Opens the tunnel in the case's direction; our end writes out.
  void Open(std::string out) {
    if (GetParam().we_offer) {
      ours_ = std::make_unique<OurEnd>(tunnels_->CreateTunnel(buzz::Jid(kPeerJid), kDescription), std::move(out));
    } else {
      peer_->Offer();
      ASSERT_TRUE(Pump([&] { return offer_ != nullptr; }));
      ours_ = std::make_unique<OurEnd>(tunnels_->AcceptTunnel(offer_), std::move(out));
    }
  }

  bool Pump(const std::function<bool()>& done, int deadline_ms = 120000) {
    const int64_t end = talk_base::TimeMillis() + deadline_ms;
    for (;;) {
      peer_->Process();
      if (done()) return true;
      if (talk_base::TimeMillis() >= end) return false;
      thread_->ProcessMessages(5);
    }
  }

  void OnIncomingTunnel(cricket::TunnelSessionClient*, buzz::Jid, std::string, cricket::Session* session) {
    offer_ = session;
  }

  ScopedEnv local_{cricket::kLocalAddressesEnv, "127.0.0.1"};
  ScopedEnv no_servers_{cricket::kNoServersEnv, "1"};
  talk_base::Thread* thread_ = nullptr;
  talk_base::BasicNetworkManager network_;
  std::unique_ptr<cricket::HttpPortAllocator> allocator_;
  std::unique_ptr<cricket::SessionManager> manager_;
  std::unique_ptr<cricket::TunnelSessionClient> tunnels_;
  std::unique_ptr<ReliablePeer> peer_;
  std::unique_ptr<OurEnd> ours_;
  cricket::Session* offer_ = nullptr;
};

// Both ways at once; our end closes right after its last write, with
// segments still in flight. The peer gets every byte, then the terminate.
TEST_P(ReliablePeerTest, OurCloseAfterWritingReachesThePeerAfterEveryByte) {
  const std::string ours = Pattern(kBig, 1);
  const std::string theirs = Pattern(kSmall, 2);
  Open(ours);
  peer_->Write(theirs);
  ASSERT_TRUE(Pump([&] { return ours_->written() == kBig && ours_->received().size() == kSmall; }))
      << "we wrote " << ours_->written() << ", got " << ours_->received().size() << "; peer got "
      << peer_->received().size();
  EXPECT_TRUE(ours_->received() == theirs);
  ours_->stream()->Close();

  ASSERT_TRUE(Pump([&] { return peer_->terminated(); })) << "peer got " << peer_->received().size();
  EXPECT_EQ("success", peer_->terminate_reason());
  EXPECT_EQ(kBig, peer_->received_at_terminate());
  EXPECT_TRUE(peer_->received() == ours);
  EXPECT_FALSE(peer_->failed()) << "the peer's pseudo-TCP was reset";
  EXPECT_TRUE(peer_->errors.empty()) << peer_->errors.front();
}

// The peer ends the session as such peers do: a terminate, and its stream
// goes at once. Our end reports a clean close and keeps what it had
// received, though its own writes were cut off.
TEST_P(ReliablePeerTest, PeerCloseIsReportedWithEveryByteReceivedBeforeIt) {
  const std::string ours = Pattern(kBig, 3);
  const std::string theirs = Pattern(kBig, 4);
  Open(ours);
  peer_->Write(theirs);
  ASSERT_TRUE(Pump([&] { return ours_->received().size() == kBig && peer_->received().size() >= kSmall; }))
      << "we got " << ours_->received().size() << ", peer got " << peer_->received().size();
  peer_->Close();

  ASSERT_TRUE(Pump([&] { return ours_->closed(); }));
  EXPECT_EQ(0, ours_->close_error());
  EXPECT_TRUE(ours_->received() == theirs);
  EXPECT_TRUE(peer_->received() == ours.substr(0, peer_->received().size())) << "what the peer got is what we sent";
  EXPECT_TRUE(peer_->errors.empty()) << peer_->errors.front();
}

INSTANTIATE_TEST_SUITE_P(Roles, ReliablePeerTest,
                         ::testing::Values(Case{"WeOffer", true}, Case{"PeerOffers", false}),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
