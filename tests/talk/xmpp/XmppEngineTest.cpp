// The engine against scripted server transcripts: what it writes, when it
// starts TLS, and how each login failure ends.
#include "talk/xmpp/xmppengineimpl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "talk/xmpp/constants.h"
#include "talk/xmpp/saslplainmechanism.h"
#include "talk/xmpp/xmlelement.h"

namespace {

using buzz::XmppEngine;

const char kPassword[] = "s3cret-Pa55word";

const char kHeader[] =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' id='s1' from='localhost' version='1.0'>";
const char kStartTlsFeatures[] =
    "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/></starttls>"
    "</stream:features>";
const char kSaslFeatures[] =
    "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
    "<mechanism>SCRAM-SHA-1</mechanism><mechanism>PLAIN</mechanism></mechanisms></stream:features>";
const char kBothFeatures[] =
    "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"
    "<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>PLAIN</mechanism></mechanisms>"
    "</stream:features>";
const char kProceed[] = "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>";
const char kSuccess[] = "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>";
const char kBindFeatures[] =
    "<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>"
    "<session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></stream:features>";
const char kBindResult[] =
    "<iq type='result' id='0'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
    "<jid>alice@localhost/Corvane.LINUX.0123ABCD</jid></bind></iq>";
const char kSessionResult[] = "<iq type='result' id='1'/>";

// The connection side of the engine: records every byte, TLS start and close.
class ScriptedConnection : public buzz::XmppOutputHandler, public buzz::XmppSessionHandler {
 public:
  explicit ScriptedConnection(buzz::TlsOptions tls, bool allow_plain = false)
      : sasl_(buzz::Jid("alice@localhost"), [](std::string* p) { *p = kPassword; }, allow_plain) {
    engine_.SetOutputHandler(this);
    engine_.SetSessionHandler(this);
    engine_.SetUser(buzz::Jid("alice@localhost"));
    engine_.SetSaslHandler(&sasl_);
    engine_.SetTls(tls);
    engine_.SetTlsServer("xmpp.localhost", "localhost");
    engine_.SetRequestedResource("Corvane.LINUX.0123ABCD");
  }

  void WriteOutput(const char* bytes, size_t len) override {
    Record(std::string(bytes, len), std::string(bytes, len));
  }
  void WriteSensitiveOutput(const char* bytes, size_t len, const std::string& loggable) override {
    Record(std::string(bytes, len), loggable);
  }
  void Record(const std::string& text, const std::string& loggable) {
    wire_ += text;
    (tls_started_ ? encrypted_wire_ : plain_wire_) += text;
    log_ += loggable;
    writes_.push_back(text);
  }
  bool StartTls(const std::string& name) override {
    if (refuse_tls_) return false;
    tls_started_ = true;
    tls_names_.push_back(name);
    writes_.push_back("[tls " + name + "]");
    return true;
  }
  void CloseConnection() override { ++closes_; }
  void OnStateChange(int state) override { states_.push_back(state); }

  void Feed(const std::string& text) { engine_.HandleInput(text.data(), text.size()); }
  // The last thing the engine wrote.
  std::string Last() const { return writes_.empty() ? "" : writes_.back(); }
  int Error() { return engine_.GetError(nullptr); }

  buzz::XmppEngineImpl engine_;
  buzz::PlainSaslHandler sasl_;
  std::string wire_, plain_wire_, encrypted_wire_, log_;
  std::vector<std::string> writes_;
  std::vector<std::string> tls_names_;
  std::vector<int> states_;
  bool tls_started_ = false;
  bool refuse_tls_ = false;
  int closes_ = 0;
};

const std::string kStreamOpen =
    "<stream:stream to=\"localhost\" version=\"1.0\" xmlns:stream=\"http://etherx.jabber.org/streams\""
    " xmlns=\"jabber:client\">\r\n";

std::string Base64Credentials() { return buzz::Base64Encode(std::string("\0alice\0", 7) + kPassword); }

TEST(XmppEngineTest, StartTlsLoginBindAndSession) {
  ScriptedConnection c(buzz::TLS_ENABLED);
  ASSERT_EQ(buzz::XMPP_RETURN_OK, c.engine_.Connect());
  EXPECT_EQ(kStreamOpen, c.Last());

  c.Feed(std::string(kHeader) + kStartTlsFeatures);
  EXPECT_EQ("<starttls xmlns=\"urn:ietf:params:xml:ns:xmpp-tls\"/>", c.Last());
  c.Feed(kProceed);
  ASSERT_EQ(std::vector<std::string>{"localhost"}, c.tls_names_);
  // The new stream header follows the TLS start.
  ASSERT_GE(c.writes_.size(), 2u);
  EXPECT_EQ("[tls localhost]", c.writes_[c.writes_.size() - 2]);
  EXPECT_EQ(kStreamOpen, c.Last());

  c.Feed(std::string(kHeader) + kSaslFeatures);
  EXPECT_EQ("<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"PLAIN\">" + Base64Credentials() +
                "</auth>",
            c.Last());
  c.Feed(kSuccess);
  EXPECT_EQ(kStreamOpen, c.Last());
  c.Feed(std::string(kHeader) + kBindFeatures);
  EXPECT_EQ(
      "<iq type=\"set\" id=\"0\"><bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\">"
      "<resource>Corvane.LINUX.0123ABCD</resource></bind></iq>",
      c.Last());
  c.Feed(kBindResult);
  EXPECT_EQ("<iq type=\"set\" id=\"1\"><session xmlns=\"urn:ietf:params:xml:ns:xmpp-session\"/></iq>", c.Last());
  EXPECT_EQ(XmppEngine::STATE_OPENING, c.engine_.GetState());
  c.Feed(kSessionResult);
  EXPECT_EQ(XmppEngine::STATE_OPEN, c.engine_.GetState());
  EXPECT_EQ("alice@localhost/Corvane.LINUX.0123ABCD", c.engine_.FullJid().Str());
  EXPECT_EQ((std::vector<int>{XmppEngine::STATE_START, XmppEngine::STATE_OPENING, XmppEngine::STATE_OPEN}),
            c.states_);
  EXPECT_EQ("2", c.engine_.NextId());

  // The password went out only under TLS and never into the traffic record.
  EXPECT_EQ(std::string::npos, c.plain_wire_.find(Base64Credentials()));
  EXPECT_NE(std::string::npos, c.encrypted_wire_.find(Base64Credentials()));
  EXPECT_EQ(std::string::npos, c.log_.find(Base64Credentials()));
  EXPECT_EQ(std::string::npos, c.log_.find(kPassword));
  EXPECT_NE(std::string::npos, c.log_.find("<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"PLAIN\"/>"));

  buzz::XmlElement message(buzz::QN_MESSAGE);
  message.SetAttr(buzz::QN_TO, "bob@localhost");
  EXPECT_EQ(buzz::XMPP_RETURN_OK, c.engine_.SendStanza(&message));
  EXPECT_EQ("<message to=\"bob@localhost\"/>", c.Last());

  c.engine_.Disconnect();
  EXPECT_EQ("</stream:stream>", c.Last());
  EXPECT_EQ(1, c.closes_);
  EXPECT_EQ(XmppEngine::STATE_CLOSED, c.engine_.GetState());
  EXPECT_EQ(XmppEngine::ERROR_NONE, c.Error());
  EXPECT_EQ(buzz::XMPP_RETURN_BADSTATE, c.engine_.SendStanza(&message));
}

TEST(XmppEngineTest, DirectTlsComesBeforeTheStreamAndSkipsStartTls) {
  ScriptedConnection c(buzz::TLS_REQUIRED);
  c.engine_.Connect();
  // The first thing is the TLS start with the server host's name, then the header.
  ASSERT_EQ(2u, c.writes_.size());
  EXPECT_EQ("[tls xmpp.localhost]", c.writes_[0]);
  EXPECT_EQ(kStreamOpen, c.writes_[1]);
  EXPECT_EQ(buzz::TLS_DISABLED, c.engine_.GetTls());
  EXPECT_TRUE(c.engine_.IsEncrypted());

  // STARTTLS on offer over TLS is ignored and PLAIN may go.
  c.Feed(std::string(kHeader) + kBothFeatures);
  EXPECT_EQ(0u, c.Last().find("<auth "));
  c.Feed(kSuccess);
  c.Feed(std::string(kHeader) +
         "<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>"
         "<session xmlns='urn:ietf:params:xml:ns:xmpp-session'><optional/></session></stream:features>");
  c.Feed(kBindResult);
  // An optional session is skipped.
  EXPECT_EQ(XmppEngine::STATE_OPEN, c.engine_.GetState());
  EXPECT_EQ(std::string::npos, c.wire_.find("starttls"));
  EXPECT_EQ(std::string::npos, c.wire_.find("session"));
  EXPECT_EQ(1u, c.tls_names_.size());
}

struct FailureCase {
  const char* name;
  buzz::TlsOptions tls;
  std::vector<std::string> server;  // after our first stream header
  int error;
};

const std::string kOpen = kHeader;
const std::string kAuthed = kOpen + kStartTlsFeatures + "|" + kProceed + "|" + kOpen + kSaslFeatures + "|" +
                            kSuccess + "|" + kOpen + kBindFeatures;

std::vector<std::string> Split(const std::string& script) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t bar; (bar = script.find('|', start)) != std::string::npos; start = bar + 1)
    out.push_back(script.substr(start, bar - start));
  out.push_back(script.substr(start));
  return out;
}

// Signs c in through the whole login script; true once the session is open.
bool Open(ScriptedConnection& c) {
  c.engine_.Connect();
  for (const std::string& chunk : Split(kAuthed)) c.Feed(chunk);
  c.Feed(kBindResult);
  c.Feed(kSessionResult);
  return c.engine_.GetState() == XmppEngine::STATE_OPEN;
}

const FailureCase kFailures[] = {
    {"no STARTTLS offered", buzz::TLS_ENABLED, {kOpen + kSaslFeatures}, XmppEngine::ERROR_AUTH},
    {"TLS refused", buzz::TLS_ENABLED,
     {kOpen + kStartTlsFeatures, "<failure xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"}, XmppEngine::ERROR_TLS},
    {"bad credentials", buzz::TLS_ENABLED,
     Split(kOpen + kStartTlsFeatures + "|" + kProceed + "|" + kOpen + kSaslFeatures +
           "|<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><not-authorized/></failure>"),
     XmppEngine::ERROR_UNAUTHORIZED},
    {"temporary auth failure", buzz::TLS_ENABLED,
     Split(kOpen + kStartTlsFeatures + "|" + kProceed + "|" + kOpen + kSaslFeatures +
           "|<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><temporary-auth-failure/></failure>"),
     XmppEngine::ERROR_AUTH},
    {"no common mechanism", buzz::TLS_REQUIRED,
     {kOpen + "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
              "<mechanism>SCRAM-SHA-1</mechanism></mechanisms></stream:features>"},
     XmppEngine::ERROR_AUTH},
    {"bind refused", buzz::TLS_ENABLED,
     Split(kAuthed + "|<iq type='error' id='0'><error type='cancel'/></iq>"), XmppEngine::ERROR_BIND},
    {"bind result without a full JID", buzz::TLS_ENABLED,
     Split(kAuthed + "|<iq type='result' id='0'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
                     "<jid>alice@localhost</jid></bind></iq>"),
     XmppEngine::ERROR_BIND},
    {"session refused", buzz::TLS_ENABLED,
     Split(kAuthed + "|" + kBindResult + "|<iq type='error' id='1'/>"), XmppEngine::ERROR_BIND},
    {"no bind offered", buzz::TLS_REQUIRED,
     {kOpen + kSaslFeatures, kSuccess, kOpen + "<stream:features/>"}, XmppEngine::ERROR_BIND},
    {"stream error", buzz::TLS_ENABLED,
     {kOpen + "<stream:error><host-unknown xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>"},
     XmppEngine::ERROR_STREAM},
    {"malformed XML", buzz::TLS_ENABLED, {kOpen + "<stream:features><a></b>"}, XmppEngine::ERROR_XML},
    {"not a stream", buzz::TLS_ENABLED, {"<html><body>"}, XmppEngine::ERROR_XML},
    {"pre-1.0 server", buzz::TLS_ENABLED,
     {"<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' id='x'>"},
     XmppEngine::ERROR_VERSION},
    {"server closes the stream", buzz::TLS_ENABLED, {kOpen + "</stream:stream>"},
     XmppEngine::ERROR_DOCUMENT_CLOSED},
    {"unexpected element instead of features", buzz::TLS_ENABLED, {kOpen + "<message/>"}, XmppEngine::ERROR_XML},
};

TEST(XmppEngineTest, LoginFailuresTable) {
  for (const FailureCase& f : kFailures) {
    SCOPED_TRACE(f.name);
    ScriptedConnection c(f.tls);
    c.engine_.Connect();
    for (const std::string& chunk : f.server) c.Feed(chunk);
    EXPECT_EQ(f.error, c.Error());
    EXPECT_EQ(XmppEngine::STATE_CLOSED, c.engine_.GetState());
    EXPECT_EQ(XmppEngine::STATE_CLOSED, c.states_.back());
    EXPECT_EQ(1, c.closes_);
    EXPECT_EQ("</stream:stream>", c.Last());
    EXPECT_FALSE(c.engine_.GetErrorText().empty());
    // Whatever went wrong, the password never crossed an unencrypted stream.
    EXPECT_EQ(std::string::npos, c.plain_wire_.find(Base64Credentials()));
    EXPECT_EQ(std::string::npos, c.log_.find(Base64Credentials()));
    EXPECT_EQ(std::string::npos, c.engine_.GetErrorText().find(kPassword));
    // Input after the close is refused, not parsed.
    EXPECT_EQ(buzz::XMPP_RETURN_BADSTATE, c.engine_.HandleInput("<x/>", 4));
  }
}

TEST(XmppEngineTest, TlsThatCannotStartEndsTheLogin) {
  for (buzz::TlsOptions tls : {buzz::TLS_ENABLED, buzz::TLS_REQUIRED}) {
    ScriptedConnection c(tls);
    c.refuse_tls_ = true;
    c.engine_.Connect();
    c.Feed(kOpen + kStartTlsFeatures);
    c.Feed(kProceed);
    EXPECT_EQ(XmppEngine::ERROR_TLS, c.Error());
    EXPECT_EQ(XmppEngine::STATE_CLOSED, c.engine_.GetState());
    EXPECT_FALSE(c.engine_.IsEncrypted());
    EXPECT_EQ(std::string::npos, c.wire_.find("<auth"));
  }
}

TEST(XmppEngineTest, NoStartTlsSendsNoAuthAtAll) {
  ScriptedConnection c(buzz::TLS_ENABLED);
  c.engine_.Connect();
  c.Feed(kOpen + kSaslFeatures);
  EXPECT_EQ(6, c.Error());  // the value the engine maps and shows
  EXPECT_EQ(std::string::npos, c.wire_.find("<auth"));
  // Plain authentication without TLS happens only when explicitly allowed.
  ScriptedConnection allowed(buzz::TLS_ENABLED, true);
  allowed.engine_.Connect();
  allowed.Feed(kOpen + kSaslFeatures);
  EXPECT_EQ(0u, allowed.Last().find("<auth "));
}

TEST(XmppEngineTest, StreamErrorAndConnectionLossWhileOpen) {
  for (int variant = 0; variant < 2; ++variant) {
    ScriptedConnection c(buzz::TLS_ENABLED);
    ASSERT_TRUE(Open(c));
    size_t writes = c.writes_.size();
    if (variant == 0) {
      c.Feed(
          "<stream:error><conflict xmlns='urn:ietf:params:xml:ns:xmpp-streams'/>"
          "<text xmlns='urn:ietf:params:xml:ns:xmpp-streams'>Replaced</text></stream:error>");
      EXPECT_EQ(XmppEngine::ERROR_STREAM, c.Error());
      ASSERT_TRUE(c.engine_.GetStreamError());
      EXPECT_TRUE(c.engine_.GetStreamError()->FirstNamed(buzz::QN_XSTREAM_CONFLICT));
      EXPECT_NE(std::string::npos, c.engine_.GetErrorText().find("conflict"));
    } else {
      c.engine_.ConnectionClosed(104);
      int subcode = 0;
      EXPECT_EQ(XmppEngine::ERROR_CONNECTION_CLOSED, c.engine_.GetError(&subcode));
      EXPECT_EQ(104, subcode);
      // Nothing is written on a connection that is gone.
      EXPECT_EQ(writes, c.writes_.size());
    }
    EXPECT_EQ(XmppEngine::STATE_CLOSED, c.engine_.GetState());
    EXPECT_EQ(1, c.closes_);
  }
}

TEST(XmppEngineTest, HugeStanzaEndsTheStreamWithBoundedMemory) {
  ScriptedConnection c(buzz::TLS_ENABLED);
  ASSERT_TRUE(Open(c));
  c.Feed("<message><body>");
  std::string chunk(4096, 'x');
  size_t accepted = 0;
  for (size_t fed = 0; fed < 10u * 1024 * 1024; fed += chunk.size()) {
    if (c.engine_.HandleInput(chunk.data(), chunk.size()) != buzz::XMPP_RETURN_OK) break;
    accepted += chunk.size();
  }
  int subcode = 0;
  EXPECT_EQ(XmppEngine::ERROR_XML, c.engine_.GetError(&subcode));
  EXPECT_EQ(buzz::XmlParser::ERROR_TOO_LARGE, subcode);
  EXPECT_NE(std::string::npos, c.engine_.GetErrorText().find("too large"));
  EXPECT_LE(accepted, buzz::XmppStanzaParser::kDefaultMaxStanzaBytes + chunk.size());
  EXPECT_EQ(XmppEngine::STATE_CLOSED, c.engine_.GetState());
}

// Handlers that note what they see, claim by rule and may remove themselves.
struct NoteHandler : buzz::XmppStanzaHandler {
  NoteHandler(std::string n, std::vector<std::string>* log, bool claim) : name(std::move(n)), log(log), claim(claim) {}
  bool HandleStanza(const buzz::XmlElement*) override {
    log->push_back(name);
    if (remove_self) engine->RemoveStanzaHandler(this);
    return claim;
  }
  std::string name;
  std::vector<std::string>* log;
  bool claim;
  bool remove_self = false;
  buzz::XmppEngine* engine = nullptr;
};

TEST(XmppEngineTest, HandlersByLevelThenCreationOrder) {
  ScriptedConnection c(buzz::TLS_ENABLED);
  ASSERT_TRUE(Open(c));

  std::vector<std::string> log;
  NoteHandler all("all", &log, true), type1("type1", &log, false), type2("type2", &log, true),
      type3("type3", &log, true), peek("peek", &log, true), single("single", &log, false);
  type1.remove_self = true;
  type1.engine = &c.engine_;
  c.engine_.AddStanzaHandler(&all, XmppEngine::HL_ALL);
  c.engine_.AddStanzaHandler(&type1, XmppEngine::HL_TYPE);
  c.engine_.AddStanzaHandler(&type2, XmppEngine::HL_TYPE);
  c.engine_.AddStanzaHandler(&type3, XmppEngine::HL_TYPE);
  c.engine_.AddStanzaHandler(&single, XmppEngine::HL_SINGLE);
  c.engine_.AddStanzaHandler(&peek, XmppEngine::HL_PEEK);
  EXPECT_EQ(buzz::XMPP_RETURN_BADARGUMENT, c.engine_.AddStanzaHandler(&peek, XmppEngine::HL_NONE));

  c.Feed("<message/>");
  // Peek sees it without claiming; type2 claims before type3 and all.
  EXPECT_EQ((std::vector<std::string>{"peek", "single", "type1", "type2"}), log);
  log.clear();
  c.Feed("<presence/>");
  EXPECT_EQ((std::vector<std::string>{"peek", "single", "type2"}), log);  // type1 removed itself

  c.engine_.RemoveStanzaHandler(&type2);
  c.engine_.RemoveStanzaHandler(&type3);
  c.engine_.RemoveStanzaHandler(&all);
  size_t writes = c.writes_.size();
  c.Feed("<iq type='result' id='z'/>");
  EXPECT_EQ(writes, c.writes_.size());  // an unclaimed result gets no reply
  c.Feed("<iq type='get' id='q1' from='bob@localhost/x'><query xmlns='urn:x'/></iq>");
  EXPECT_EQ(
      "<iq type=\"error\" to=\"bob@localhost/x\" id=\"q1\">"
      "<error type=\"cancel\"><service-unavailable xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"/></error></iq>",
      c.Last());
}

// Handlers that come and go while a stanza is being delivered: one removed
// by an earlier handler is not offered it, one added is offered only the
// next stanza, and the removed slots leave no trace in later deliveries.
TEST(XmppEngineTest, HandlersAddedOrRemovedDuringADeliveryCountFromTheNextStanza) {
  ScriptedConnection c(buzz::TLS_ENABLED);
  ASSERT_TRUE(Open(c));

  std::vector<std::string> log;
  NoteHandler late("late", &log, false), gone("gone", &log, false), last("last", &log, true);
  // Removes `gone` (later in its level) and adds `late`, once.
  struct Rearranger : buzz::XmppStanzaHandler {
    bool HandleStanza(const buzz::XmlElement*) override {
      log->push_back("rearranger");
      if (done) return false;
      done = true;
      engine->RemoveStanzaHandler(gone);
      engine->AddStanzaHandler(late, XmppEngine::HL_TYPE);
      return false;
    }
    std::vector<std::string>* log;
    buzz::XmppEngine* engine;
    buzz::XmppStanzaHandler* gone;
    buzz::XmppStanzaHandler* late;
    bool done = false;
  } rearranger;
  rearranger.log = &log;
  rearranger.engine = &c.engine_;
  rearranger.gone = &gone;
  rearranger.late = &late;
  c.engine_.AddStanzaHandler(&rearranger, XmppEngine::HL_TYPE);
  c.engine_.AddStanzaHandler(&gone, XmppEngine::HL_TYPE);
  c.engine_.AddStanzaHandler(&last, XmppEngine::HL_ALL);

  c.Feed("<message/>");
  EXPECT_EQ((std::vector<std::string>{"rearranger", "last"}), log);
  log.clear();
  c.Feed("<message/>");
  EXPECT_EQ((std::vector<std::string>{"rearranger", "late", "last"}), log);
  // Removing and adding again outside a delivery behaves as before.
  log.clear();
  c.engine_.RemoveStanzaHandler(&late);
  c.engine_.AddStanzaHandler(&gone, XmppEngine::HL_TYPE);
  c.Feed("<message/>");
  EXPECT_EQ((std::vector<std::string>{"rearranger", "gone", "last"}), log);
}

TEST(XmppEngineTest, StanzasBeforeTheSessionOpensAreDeliveredAfter) {
  ScriptedConnection c(buzz::TLS_ENABLED);
  std::vector<std::string> log;
  NoteHandler h("h", &log, true);
  c.engine_.AddStanzaHandler(&h, XmppEngine::HL_ALL);
  c.engine_.Connect();
  for (const std::string& chunk : Split(kAuthed)) c.Feed(chunk);
  c.Feed(std::string(kBindResult) + "<message id='early'/>" + kSessionResult);
  EXPECT_EQ(XmppEngine::STATE_OPEN, c.engine_.GetState());
  EXPECT_EQ(std::vector<std::string>{"h"}, log);
}

}  // namespace
