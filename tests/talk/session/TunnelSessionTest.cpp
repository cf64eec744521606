// Jingle tunnels between two resources signed in to a real prosody, ICE on
// 127.0.0.1 only.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include "ProsodyServer.h"
#include "ScopedEnv.h"
#include "TestCA.h"
#include "TunnelTestPeer.h"
#include "Wait.h"
#include "talk/session/sessionmessages.h"
#include "talk/xmpp/constants.h"
#include "talk/xmpp/xmlelement.h"

namespace {

using corvane::test::ProsodyOptions;
using corvane::test::ProsodyServer;
using corvane::test::ScopedEnv;
using corvane::test::waitUntil;
using tunnel_test::Peer;
using tunnel_test::Transfer;
using namespace std::chrono_literals;

const char kPassword[] = "tunnel-Pw-7q";
const char kDescription[] = "zidaruzTunnel";

class TunnelSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    corvane::test::TestCA::instance();
    ProsodyOptions options;
    options.accounts = {{"alice", kPassword}, {"bob", kPassword}};
    prosody_ = std::make_unique<ProsodyServer>(options);
    prosody_->start();
  }

  std::unique_ptr<Peer> SignedIn(const std::string& user, const std::string& resource, int writable_ms = 50000,
                                 int message_ms = 15000) {
    auto peer = std::make_unique<Peer>(user, kPassword, resource, prosody_->c2sPort());
    peer->writable_timeout_ms = writable_ms;
    peer->message_timeout_ms = message_ms;
    EXPECT_TRUE(peer->SignIn()) << peer->input() << prosody_->logText();
    return peer;
  }

  // a offers a tunnel to b; b sees the offer. Returns a's stream wrapped in a transfer.
  Transfer* Offer(Peer& a, Peer& b, uint64_t bytes) {
    Transfer* t = nullptr;
    a.Call([&] { t = new Transfer(a.tunnels()->CreateTunnel(buzz::Jid(b.jid()), kDescription), bytes, 1); });
    EXPECT_TRUE(waitUntil([&] { return !b.offers().empty(); }, 20s)) << b.input();
    return t;
  }

  // A paused reader stops before its first read: set on the peer's thread,
  // in the same call that accepts.
  Transfer* Accept(Peer& b, uint64_t bytes, bool paused = false) {
    Transfer* t = nullptr;
    b.Call([&] {
      t = new Transfer(b.tunnels()->AcceptTunnel(b.offers().back().session), bytes, 2);
      t->pause_reading = paused;
    });
    return t;
  }

  ScopedEnv local_{"CORVANE_ICE_LOCAL_ADDRESSES", "127.0.0.1"};
  ScopedEnv no_servers_{"CORVANE_ICE_NO_SERVERS", "1"};
  std::unique_ptr<ProsodyServer> prosody_;
};

TEST_F(TunnelSessionTest, CarriesSixtyFourMebibytesBothWaysIntact) {
  const uint64_t kBytes = 64ull << 20;
  auto a = SignedIn("alice", "host");
  auto b = SignedIn("alice", "viewer");
  Transfer* ta = Offer(*a, *b, kBytes);
  ASSERT_EQ(1u, b->offers().size());
  EXPECT_EQ(a->jid(), b->offers()[0].from);
  EXPECT_EQ(kDescription, b->offers()[0].description);
  Transfer* tb = Accept(*b, kBytes);

  ASSERT_TRUE(waitUntil([&] { return ta->received == kBytes && tb->received == kBytes; }, 120s))
      << "a got " << ta->received << ", b got " << tb->received;
  std::string a_sent, a_got, b_sent, b_got;
  a->Call([&] { a_sent = ta->SentDigest(); a_got = ta->ReceivedDigest(); });
  b->Call([&] { b_sent = tb->SentDigest(); b_got = tb->ReceivedDigest(); });
  EXPECT_EQ(a_sent, b_got);
  EXPECT_EQ(b_sent, a_got);
  EXPECT_FALSE(ta->closed || tb->closed);

  // The wire: one Jingle child per iq, the tunnel content and GICE candidates.
  const std::string out = a->output();
  EXPECT_NE(std::string::npos, out.find("action=\"session-initiate\""));
  EXPECT_NE(std::string::npos, out.find("<content name=\"tunnel\" creator=\"initiator\">"));
  EXPECT_NE(std::string::npos, out.find("name=\"tcp\" address=\"127.0.0.1\""));
  EXPECT_EQ(std::string::npos, out.find("google.com/session\""));

  // Closing one end terminates the session; the other end sees a clean close.
  a->Call([&] { ta->stream()->Close(); });
  ASSERT_TRUE(waitUntil([&] { return tb->closed.load(); }, 20s));
  EXPECT_EQ(0, tb->close_error);
  EXPECT_NE(std::string::npos, b->input().find("<success/>"));
  a->Call([&] { delete ta; });
  b->Call([&] { delete tb; });
}

// Closing right after a write: the terminate travels through the server and
// would overtake segments still on their way (pseudo-TCP sends them as the
// window opens), so the close waits for their acknowledgement. The other end
// gets every byte, then the close.
TEST_F(TunnelSessionTest, BytesWrittenJustBeforeTheCloseArriveBeforeIt) {
  auto a = SignedIn("alice", "host");
  auto b = SignedIn("alice", "viewer");
  Transfer* ta = Offer(*a, *b, 0);
  Transfer* tb = Accept(*b, 0);
  ASSERT_TRUE(waitUntil([&] { return ta->opened.load(); }, 30s));
  const std::string last(60000, 'z');
  size_t written = 0;
  a->Call([&] {
    int err = 0;
    ASSERT_EQ(talk_base::SR_SUCCESS, ta->stream()->Write(last.data(), last.size(), &written, &err));
    ta->stream()->Close();
  });
  ASSERT_GT(written, 10000u) << "more than a few segments, so that some are still in flight";
  ASSERT_TRUE(waitUntil([&] { return tb->closed.load(); }, 60s));
  EXPECT_EQ(written, tb->received.load());
  EXPECT_EQ(0, tb->close_error);
  EXPECT_NE(std::string::npos, b->input().find("<success/>"));
  a->Call([&] { delete ta; });
  b->Call([&] { delete tb; });
}

// The wait for that acknowledgement is bounded: a peer that has gone quiet
// gets the terminate once the writable time-out has passed.
TEST_F(TunnelSessionTest, AClosedTunnelWhosePeerNeverAcknowledgesEndsAfterTheWritableTimeOut) {
  auto a = SignedIn("alice", "host");
  auto b = SignedIn("alice", "viewer");
  Transfer* ta = Offer(*a, *b, 0);
  Transfer* tb = Accept(*b, 0);
  // The tunnel opens under the default time-out, which a loaded machine
  // (a sanitizer build on two cores) needs; the close then gets a short one.
  ASSERT_TRUE(waitUntil([&] { return ta->opened.load() && tb->opened.load(); }, 60s))
      << "a closed " << ta->closed << " (" << ta->close_error << "), b closed " << tb->closed << " ("
      << tb->close_error << ")\na sent:\n" << a->output() << "\nb sent:\n" << b->output();
  b->Freeze();
  a->Call([&] {
    a->manager()->set_timeouts(a->message_timeout_ms, 3000);
    const std::string last(60000, 'z');
    size_t written = 0;
    int err = 0;
    ta->stream()->Write(last.data(), last.size(), &written, &err);
    ta->stream()->Close();
  });
  // Well before the transport gives up on the quiet peer by itself (some 50 s).
  EXPECT_TRUE(waitUntil([&] { return a->output().find("<failed-transport/>") != std::string::npos; }, 30s))
      << a->output();
  b->Unfreeze();
  a->Call([&] { delete ta; });
  b->Call([&] { delete tb; });
}

// A reader that stops for a while holds the sender back; once it reads on,
// everything arrives intact.
TEST_F(TunnelSessionTest, SlowReaderLosesNothing) {
  const uint64_t kBytes = 16ull << 20;
  auto a = SignedIn("alice", "host");
  auto b = SignedIn("alice", "viewer");
  Transfer* ta = Offer(*a, *b, kBytes);
  Transfer* tb = Accept(*b, 0, true);
  // More than the stream buffers before it stops taking data.
  ASSERT_TRUE(waitUntil([&] { return ta->sent >= 300u * 1024; }, 30s));
  b->Call([&] { tb->Resume(); });
  ASSERT_TRUE(waitUntil([&] { return tb->received == kBytes; }, 60s)) << "got " << tb->received;
  std::string sent, got;
  a->Call([&] { sent = ta->SentDigest(); });
  b->Call([&] { got = tb->ReceivedDigest(); });
  EXPECT_EQ(sent, got);
  a->Call([&] { delete ta; });
  b->Call([&] { delete tb; });
}

// The reader has stopped when the peer closes: pseudo-TCP has acknowledged
// bytes the stream has not taken (it holds back beyond 256 KiB unread). The
// peer's terminate waited for that acknowledgement, so those bytes were
// delivered as far as the peer knows: the stream still hands them over after
// its close.
TEST_F(TunnelSessionTest, BytesAcknowledgedToAClosingPeerReachAPausedReaderAfterTheClose) {
  // More than the stream takes before it holds pseudo-TCP back, less than
  // the two hold together, so that the peer's close does not wait for reads.
  const uint64_t kBytes = 300 * 1024;
  auto a = SignedIn("alice", "host");
  auto b = SignedIn("alice", "viewer");
  Transfer* ta = Offer(*a, *b, kBytes);
  Transfer* tb = Accept(*b, 0, true);
  ASSERT_TRUE(waitUntil([&] { return ta->sent == kBytes; }, 60s)) << "sent " << ta->sent;
  a->Call([&] { ta->stream()->Close(); });
  ASSERT_TRUE(waitUntil([&] { return tb->closed.load(); }, 60s));
  EXPECT_EQ(0, tb->close_error);
  EXPECT_NE(std::string::npos, b->input().find("<success/>"));
  std::string sent, got;
  b->Call([&] {
    tb->Resume();
    got = tb->ReceivedDigest();
  });
  EXPECT_EQ(kBytes, tb->received.load());
  a->Call([&] { sent = ta->SentDigest(); });
  EXPECT_EQ(sent, got);
  a->Call([&] { delete ta; });
  b->Call([&] { delete tb; });
}

TEST_F(TunnelSessionTest, DeclineArrivesAsClose) {
  auto a = SignedIn("alice", "host");
  auto b = SignedIn("alice", "viewer");
  Transfer* ta = Offer(*a, *b, 0);
  b->Call([&] { b->tunnels()->DeclineTunnel(b->offers()[0].session); });
  ASSERT_TRUE(waitUntil([&] { return ta->closed.load(); }, 20s));
  EXPECT_FALSE(ta->opened);
  EXPECT_EQ(0, ta->close_error);
  EXPECT_NE(std::string::npos, b->output().find("<decline/>"));
  a->Call([&] { delete ta; });
}

// A SessionClient for a description we do not offer tunnels for.
class OtherContent : public cricket::SessionClient, public sigslot::has_slots<> {
 public:
  void OnSessionCreate(cricket::Session* s, bool) override { s->SignalState.connect(this, &OtherContent::OnState); }
  void OnSessionDestroy(cricket::Session*) override {}
  void OnState(cricket::Session* s, cricket::Session::State state) {
    if (state == cricket::Session::STATE_RECEIVEDTERMINATE) reason = s->remote_reason();
  }
  std::string reason;  // peer's thread
};

TEST_F(TunnelSessionTest, ForeignDescriptionIsAnsweredWithIncompatibleParameters) {
  auto a = SignedIn("alice", "host");
  auto b = SignedIn("alice", "viewer");
  OtherContent other;
  a->Call([&] {
    a->manager()->AddClient("urn:example:whiteboard", &other);
    cricket::Session* s = a->manager()->CreateSession(a->client()->jid(), "urn:example:whiteboard");
    s->Initiate(buzz::Jid(b->jid()), "board");
  });
  std::string reason;
  ASSERT_TRUE(waitUntil([&] {
    a->Call([&] { reason = other.reason; });
    return !reason.empty();
  }, 20s)) << b->output();
  EXPECT_EQ("incompatible-parameters", reason);
  EXPECT_TRUE(b->offers().empty());
  a->Call([&] { a->manager()->RemoveClient("urn:example:whiteboard"); });
}

TEST_F(TunnelSessionTest, PeerThatVanishesMidTransferClosesTheStream) {
  const uint64_t kBytes = 1ull << 30;  // far more than ever gets through
  // Long enough that a loaded machine (a sanitizer build on two cores) still
  // opens the transport and moves the first MiB; short enough to end soon
  // after the freeze.
  auto a = SignedIn("alice", "host", 10000);
  auto b = SignedIn("alice", "viewer", 10000);
  Transfer* ta = Offer(*a, *b, kBytes);
  Transfer* tb = Accept(*b, 0);
  ASSERT_TRUE(waitUntil([&] { return tb->received >= (1u << 20); }, 60s));
  b->Freeze();
  // Well before the transport gives up on the quiet peer by itself (some 50 s).
  ASSERT_TRUE(waitUntil([&] { return ta->closed.load(); }, 30s)) << "sent " << ta->sent;
  EXPECT_EQ(ECONNRESET, ta->close_error);
  EXPECT_NE(std::string::npos, a->output().find("<failed-transport/>"));
  b->Unfreeze();
  a->Call([&] { delete ta; });
  b->Call([&] { delete tb; });
}

TEST_F(TunnelSessionTest, UnansweredOfferClosesTheStream) {
  auto a = SignedIn("alice", "host", 50000, 2000);
  auto b = SignedIn("alice", "viewer");
  b->Freeze();  // b never answers the initiate
  Transfer* ta = nullptr;
  a->Call([&] { ta = new Transfer(a->tunnels()->CreateTunnel(buzz::Jid(b->jid()), kDescription), 0, 1); });
  ASSERT_TRUE(waitUntil([&] { return ta->closed.load(); }, 60s));
  EXPECT_FALSE(ta->opened);
  EXPECT_EQ(ETIMEDOUT, ta->close_error);
  b->Unfreeze();
  a->Call([&] { delete ta; });
}

TEST_F(TunnelSessionTest, TransportThatNeverBecomesWritableEndsTheSession) {
  auto a = SignedIn("alice", "host", 2000);
  auto b = SignedIn("alice", "viewer");
  Transfer* ta = Offer(*a, *b, 0);
  // b accepts and then stops: its ICE agent never answers a check.
  Transfer* tb = nullptr;
  b->Call([&] {
    tb = new Transfer(b->tunnels()->AcceptTunnel(b->offers()[0].session), 0, 2);
    b->Freeze();
  });
  ASSERT_TRUE(waitUntil([&] { return ta->closed.load(); }, 60s));
  EXPECT_FALSE(ta->opened);
  EXPECT_EQ(ECONNRESET, ta->close_error);
  EXPECT_NE(std::string::npos, a->output().find("<failed-transport/>"));
  b->Unfreeze();
  a->Call([&] { delete ta; });
  b->Call([&] { delete tb; });
}

// Raw iqs from a's client to b, as a broken or hostile peer might send them.
void SendRaw(Peer& from, const std::string& to, const std::string& id, buzz::XmlElement* child) {
  from.Call([&] {
    buzz::XmlElement iq(buzz::QN_IQ);
    iq.SetAttr(buzz::QN_TYPE, "set");
    iq.SetAttr(buzz::QN_TO, to);
    iq.SetAttr(buzz::QN_ID, id);
    iq.AddElement(child);
    from.client()->SendStanza(&iq);
  });
}

buzz::XmlElement* TransportInfo(const std::string& sid, const std::string& initiator,
                                const std::vector<std::vector<std::pair<std::string, std::string>>>& cands) {
  using buzz::QName;
  auto* j = new buzz::XmlElement(QName(cricket::NS_JINGLE, "jingle"), true);
  j->SetAttr(QName("", "action"), "transport-info");
  j->SetAttr(QName("", "sid"), sid);
  j->SetAttr(QName("", "initiator"), initiator);
  auto* c = new buzz::XmlElement(QName(cricket::NS_JINGLE, "content"));
  c->SetAttr(QName("", "name"), "tunnel");
  c->SetAttr(QName("", "creator"), "initiator");
  auto* t = new buzz::XmlElement(QName(cricket::NS_P2P, "transport"), true);
  for (const auto& attrs : cands) {
    auto* e = new buzz::XmlElement(QName(cricket::NS_P2P, "candidate"));
    for (const auto& [k, v] : attrs) e->SetAttr(QName("", k), v);
    t->AddElement(e);
  }
  c->AddElement(t);
  j->AddElement(c);
  return j;
}

TEST_F(TunnelSessionTest, MalformedCandidatesAndUnknownSessionsAreDropped) {
  auto a = SignedIn("alice", "host");
  auto b = SignedIn("alice", "viewer");

  SendRaw(*a, b->jid(), "unknown1", TransportInfo("no-such-session", a->jid(), {{{"name", "tcp"}}}));
  ASSERT_TRUE(waitUntil([&] { return a->input().find("unknown1") != std::string::npos; }, 20s));
  EXPECT_NE(std::string::npos, a->input().find("item-not-found"));

  const uint64_t kBytes = 1 << 20;
  Transfer* ta = Offer(*a, *b, kBytes);
  const std::string sid = b->offers()[0].session->id();
  auto good = [](std::vector<std::pair<std::string, std::string>> change) {
    std::vector<std::pair<std::string, std::string>> attrs = {
        {"name", "tcp"},       {"address", "127.0.0.1"}, {"port", "9"},         {"username", "AAAAAAAAAAAAAAAA"},
        {"password", ""},      {"protocol", "udp"},      {"generation", "0"},   {"preference", "1.0"},
        {"type", "local"}};
    for (auto& [k, v] : change)
      for (auto& a : attrs)
        if (a.first == k) a.second = v;
    return attrs;
  };
  SendRaw(*a, b->jid(), "bad1",
          TransportInfo(sid, a->jid(),
                        {good({{"port", "abc"}}), good({{"port", "70000"}}), good({{"address", ""}}),
                         good({{"address", "not-an-address"}}), good({{"preference", "nan"}}),
                         good({{"preference", "1e308"}}), good({{"type", "bogus"}}), good({{"protocol", "sctp"}}),
                         good({{"username", ""}}), good({{"name", "video"}})}));
  // The same iq from another resource does not reach the session at all.
  auto c = SignedIn("alice", "intruder");
  SendRaw(*c, b->jid(), "bad2", TransportInfo(sid, a->jid(), {good({})}));
  ASSERT_TRUE(waitUntil([&] { return c->input().find("bad2") != std::string::npos; }, 20s));
  EXPECT_NE(std::string::npos, c->input().find("item-not-found"));

  Transfer* tb = Accept(*b, kBytes);
  ASSERT_TRUE(waitUntil([&] { return ta->received == kBytes && tb->received == kBytes; }, 60s));
  a->Call([&] { delete ta; });
  b->Call([&] { delete tb; });
}

buzz::XmlElement* GingleInitiate(const std::string& sid, const std::string& initiator) {
  using buzz::QName;
  auto* s = new buzz::XmlElement(QName(cricket::NS_GINGLE, "session"), true);
  s->SetAttr(QName("", "type"), "initiate");
  s->SetAttr(QName("", "id"), sid);
  s->SetAttr(QName("", "initiator"), initiator);
  auto* d = new buzz::XmlElement(QName(cricket::NS_TUNNEL, "description"), true);
  auto* t = new buzz::XmlElement(QName(cricket::NS_TUNNEL, "type"));
  t->SetBodyText(kDescription);
  d->AddElement(t);
  s->AddElement(d);
  return s;
}

// An offer in the legacy GINGLE form is answered in that form.
TEST_F(TunnelSessionTest, AnswersInTheProtocolOfTheOffer) {
  auto a = SignedIn("alice", "host");
  auto b = SignedIn("alice", "viewer");
  a->Call([&] {
    buzz::XmlElement iq(buzz::QN_IQ);
    iq.SetAttr(buzz::QN_TYPE, "set");
    iq.SetAttr(buzz::QN_TO, b->jid());
    iq.SetAttr(buzz::QN_ID, "gingle1");
    iq.AddElement(GingleInitiate("sid-gingle", a->jid()));
    a->client()->SendStanza(&iq);
  });
  ASSERT_TRUE(waitUntil([&] { return !b->offers().empty(); }, 20s)) << b->input();
  EXPECT_EQ(a->jid(), b->offers()[0].from);
  EXPECT_EQ(kDescription, b->offers()[0].description);
  Transfer* tb = Accept(*b, 0);
  ASSERT_TRUE(waitUntil([&] { return b->output().find("type=\"candidates\"") != std::string::npos; }, 20s));
  const std::string out = b->output();
  EXPECT_NE(std::string::npos, out.find("type=\"accept\""));
  EXPECT_EQ(std::string::npos, out.find("urn:xmpp:jingle:1"));
  b->Call([&] { delete tb; });
}

TEST_F(TunnelSessionTest, OfferFromAnotherAccountCarriesItsSender) {
  auto a = SignedIn("alice", "host");
  auto other = SignedIn("bob", "laptop");
  Transfer* t = Offer(*other, *a, 0);
  ASSERT_EQ(1u, a->offers().size());
  EXPECT_EQ(other->jid(), a->offers()[0].from);
  EXPECT_EQ("bob@localhost/laptop", a->offers()[0].from);
  other->Call([&] { delete t; });
}

buzz::XmlElement* JingleInitiate(const std::string& sid, const std::string& initiator) {
  using buzz::QName;
  auto* j = new buzz::XmlElement(QName(cricket::NS_JINGLE, "jingle"), true);
  j->SetAttr(QName("", "action"), "session-initiate");
  j->SetAttr(QName("", "sid"), sid);
  j->SetAttr(QName("", "initiator"), initiator);
  auto* c = new buzz::XmlElement(QName(cricket::NS_JINGLE, "content"));
  c->SetAttr(QName("", "name"), "tunnel");
  c->SetAttr(QName("", "creator"), "initiator");
  auto* d = new buzz::XmlElement(QName(cricket::NS_TUNNEL, "description"), true);
  auto* t = new buzz::XmlElement(QName(cricket::NS_TUNNEL, "type"));
  t->SetBodyText(kDescription);
  d->AddElement(t);
  c->AddElement(d);
  c->AddElement(new buzz::XmlElement(QName(cricket::NS_P2P, "transport"), true));
  j->AddElement(c);
  return j;
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Offers wait, oldest first, until someone takes or declines them.
TEST_F(TunnelSessionTest, OpenOffersAreOldestFirstAndLeaveWhenTakenOrDeclined) {
  auto a = SignedIn("alice", "viewer");
  auto b = SignedIn("alice", "host");
  std::vector<Transfer*> ts;
  for (int i = 0; i < 3; ++i) {
    a->Call([&] { ts.push_back(new Transfer(a->tunnels()->CreateTunnel(buzz::Jid(b->jid()), kDescription), 0, 1)); });
    ASSERT_TRUE(waitUntil([&] { return b->offers().size() == static_cast<size_t>(i + 1); }, 20s));
  }
  const auto offers = b->offers();
  b->Call([&] {
    EXPECT_EQ(b->tunnels()->OpenOffers(),
              (std::vector<cricket::Session*>{offers[0].session, offers[1].session, offers[2].session}));
  });
  Transfer* taken = nullptr;
  b->Call([&] {
    taken = new Transfer(b->tunnels()->AcceptTunnel(offers[1].session), 0, 2);
    b->tunnels()->DeclineTunnel(offers[0].session);
    EXPECT_EQ(b->tunnels()->OpenOffers(), std::vector<cricket::Session*>{offers[2].session});
    EXPECT_FALSE(b->tunnels()->IsOpenOffer(offers[1].session));
  });
  ASSERT_TRUE(waitUntil([&] { return ts[0]->closed.load() && ts[1]->opened.load(); }, 60s));
  a->Call([&] { for (Transfer* t : ts) delete t; });
  b->Call([&] { delete taken; });
}

// Nobody takes the offer: it ends after the time a transport may take to
// open, and its initiator hears the end instead of waiting for ever.
TEST_F(TunnelSessionTest, AnOfferNobodyTakesEnds) {
  auto a = SignedIn("alice", "viewer");
  auto b = SignedIn("alice", "host", 1500);
  Transfer* t = Offer(*a, *b, 0);
  ASSERT_TRUE(waitUntil([&] { return t->closed.load(); }, 60s));
  EXPECT_FALSE(t->opened);
  EXPECT_NE(std::string::npos, a->input().find("<timeout"));
  b->Call([&] { EXPECT_TRUE(b->tunnels()->OpenOffers().empty()); });
  a->Call([&] { delete t; });
}

// A hostile peer: more offers than one peer may hold, and a flood of
// candidates for one of them. Neither is kept beyond its bound.
TEST_F(TunnelSessionTest, OnePeerCannotMakeUsKeepUnboundedSessionsOrCandidates) {
  auto b = SignedIn("alice", "host");
  auto mallory = SignedIn("bob", "flood");
  const size_t cap = cricket::SessionManager::kMaxSessionsPerPeer;
  for (size_t i = 0; i < cap + 8; ++i) {
    SendRaw(*mallory, b->jid(), "offer" + std::to_string(i), JingleInitiate("sid" + std::to_string(i), mallory->jid()));
  }
  // prosody writes attributes in single quotes.
  const std::string last = "id='offer" + std::to_string(cap + 7) + "'";
  ASSERT_TRUE(waitUntil([&] { return mallory->input().find(last) != std::string::npos; }, 30s))
      << mallory->input().substr(mallory->input().size() > 3000 ? mallory->input().size() - 3000 : 0);
  EXPECT_EQ(b->offers().size(), cap);
  EXPECT_EQ(Count(mallory->input(), "resource-constraint"), 8u);

  std::vector<std::pair<std::string, std::string>> candidate = {
      {"name", "tcp"}, {"address", "127.0.0.1"}, {"port", "9"},        {"username", "AAAAAAAAAAAAAAAA"},
      {"password", ""}, {"protocol", "udp"},     {"generation", "0"}, {"preference", "1.0"}, {"type", "local"}};
  std::vector<std::vector<std::pair<std::string, std::string>>> batch(50, candidate);
  for (int i = 0; i < 3; ++i) SendRaw(*mallory, b->jid(), "cands" + std::to_string(i), TransportInfo("sid0", mallory->jid(), batch));
  ASSERT_TRUE(waitUntil([&] { return mallory->input().find("id='cands2'") != std::string::npos; }, 30s));
  cricket::Session* first = b->offers()[0].session;
  b->Call([&] { EXPECT_EQ(first->remote_candidate_count(), cricket::Session::kMaxRemoteCandidates); });
}

}  // namespace
