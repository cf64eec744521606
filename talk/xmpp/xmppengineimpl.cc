/*
 * Implements the XMPP engine as a state machine running from STATE_NONE through START, OPENING and
 * OPEN to CLOSED. Setters work only before Connect. Connect creates an XmppLoginTask, which drives
 * the login and writes through the output handler using SendStreamHeader, StartTls, RestartStream
 * and the login-element senders. The parser calls back into StartStream, Stanza, EndStream and
 * XmlError. While login runs, stanzas go to the login task; once it is done, the engine opens and
 * routes stanzas through the handler levels. Failures funnel into SignalError, which records the
 * first error, closes the connection and moves to STATE_CLOSED.
 */
#include "talk/xmpp/xmppengineimpl.h"

#include <algorithm>
#include <sstream>

#include "talk/xmpp/constants.h"
#include "talk/xmpp/saslplainmechanism.h"
#include "talk/xmpp/xmlelement.h"
#include "talk/xmpp/xmlprinter.h"
#include "talk/xmpp/xmpplogintask.h"

namespace buzz {

namespace {

// The stream's own bindings: stanzas print without repeating them.
const std::string kStreamNamespaces[] = {"", NS_CLIENT, STR_STREAM, NS_STREAM};

// Escapes a value for a double-quoted attribute in the hand-built stream header.
std::string EscapedAttr(const std::string& value) {
  std::ostringstream out;
  XmlPrinter::EscapeAttr(&out, value);
  return out.str();
}

}  // namespace

// The parser reports its events back to this engine and, as a member, lives exactly as long as it.
XmppEngineImpl::XmppEngineImpl() : parser_(this) {}

XmppEngineImpl::~XmppEngineImpl() = default;

XmppReturnStatus XmppEngineImpl::SetOutputHandler(XmppOutputHandler* handler) {
  // Like every setter here, this is refused once Connect has moved the engine out of STATE_NONE.
  if (state_ != STATE_NONE) return XMPP_RETURN_BADSTATE;
  output_ = handler;
  return XMPP_RETURN_OK;
}

XmppReturnStatus XmppEngineImpl::SetSessionHandler(XmppSessionHandler* handler) {
  if (state_ != STATE_NONE) return XMPP_RETURN_BADSTATE;
  session_ = handler;
  return XMPP_RETURN_OK;
}

XmppReturnStatus XmppEngineImpl::SetUser(const Jid& jid) {
  if (state_ != STATE_NONE) return XMPP_RETURN_BADSTATE;
  user_jid_ = jid;
  return XMPP_RETURN_OK;
}

XmppReturnStatus XmppEngineImpl::SetSaslHandler(SaslHandler* handler) {
  if (state_ != STATE_NONE) return XMPP_RETURN_BADSTATE;
  sasl_handler_ = handler;
  return XMPP_RETURN_OK;
}

XmppReturnStatus XmppEngineImpl::SetTls(TlsOptions use_tls) {
  if (state_ != STATE_NONE) return XMPP_RETURN_BADSTATE;
  tls_option_ = use_tls;
  return XMPP_RETURN_OK;
}

XmppReturnStatus XmppEngineImpl::SetTlsServer(const std::string& hostname, const std::string& domain) {
  if (state_ != STATE_NONE) return XMPP_RETURN_BADSTATE;
  tls_server_hostname_ = hostname;
  tls_server_domain_ = domain;
  return XMPP_RETURN_OK;
}

const std::string& XmppEngineImpl::TlsServerHostname() const {
  return tls_server_hostname_.empty() ? user_jid_.domain() : tls_server_hostname_;
}

const std::string& XmppEngineImpl::TlsServerDomain() const {
  return tls_server_domain_.empty() ? user_jid_.domain() : tls_server_domain_;
}

XmppReturnStatus XmppEngineImpl::SetRequestedResource(const std::string& resource) {
  if (state_ != STATE_NONE) return XMPP_RETURN_BADSTATE;
  requested_resource_ = resource;
  return XMPP_RETURN_OK;
}

XmppReturnStatus XmppEngineImpl::SetLanguage(const std::string& lang) {
  if (state_ != STATE_NONE) return XMPP_RETURN_BADSTATE;
  lang_ = lang;
  return XMPP_RETURN_OK;
}

void XmppEngineImpl::SetState(State state) {
  // A repeated state is not reported. Each change calls the session handler synchronously, and the
  // handler may re-enter the engine, for example through Disconnect.
  if (state_ == state) return;
  state_ = state;
  if (session_) session_->OnStateChange(state);
}

XmppReturnStatus XmppEngineImpl::Connect() {
  if (state_ != STATE_NONE) return XMPP_RETURN_BADSTATE;
  SetState(STATE_START);
  if (state_ != STATE_START) return XMPP_RETURN_OK;  // closed from the callback
  // A JID with only a domain fails here. The engine closes with ERROR_MISSING_USERNAME before any
  // byte is written.
  if (!user_jid_.IsValid() || user_jid_.node().empty()) {
    SignalError(ERROR_MISSING_USERNAME, 0, "no user name");
    return XMPP_RETURN_OK;
  }
  // From here the login task drives the stream; the engine relays parsed input to it.
  login_task_ = std::make_unique<XmppLoginTask>(this);
  login_task_->Start();
  return XMPP_RETURN_OK;
}

void XmppEngineImpl::SendStreamHeader() {
  // Built by hand rather than printed as an element, because the stream header is a start tag that
  // stays open for the whole session.
  std::string header = "<stream:stream to=\"" + EscapedAttr(user_jid_.domain()) + "\"";
  if (!lang_.empty()) header += " xml:lang=\"" + EscapedAttr(lang_) + "\"";
  header +=
      " version=\"1.0\" xmlns:stream=\"http://etherx.jabber.org/streams\""
      " xmlns=\"jabber:client\">\r\n";
  header_sent_ = true;
  // Only the first header moves START to OPENING; a header sent after a stream restart leaves the
  // state as it is.
  if (state_ == STATE_START) SetState(STATE_OPENING);
  if (state_ == STATE_CLOSED) return;
  Write(header);
}

// Only the parser is reset. The server starts a new document, and its header reaches StartStream
// again.
void XmppEngineImpl::RestartStream() { parser_.Reset(); }

void XmppEngineImpl::StartTls(const std::string& name) {
  if (!output_ || !output_->StartTls(name)) {
    SignalError(ERROR_TLS, 0, "TLS could not start");
    return;
  }
  encrypted_ = true;
}

std::string XmppEngineImpl::PrintStanza(const XmlElement* stanza) const {
  std::ostringstream out;
  // 2 is the number of prefix and URI pairs in kStreamNamespaces.
  stanza->Print(&out, kStreamNamespaces, 2);
  return out.str();
}

void XmppEngineImpl::Write(const std::string& text) {
  // Empty text is never passed on; with no handler set, output is dropped.
  if (output_ && !text.empty()) output_->WriteOutput(text.data(), text.size());
}

void XmppEngineImpl::SendLoginElement(const XmlElement* element) {
  if (state_ == STATE_CLOSED) return;
  Write(PrintStanza(element));
}

void XmppEngineImpl::SendSensitiveLoginElement(const XmlElement* element) {
  if (state_ == STATE_CLOSED || !output_) return;
  std::string text = PrintStanza(element);
  // What a traffic record may keep: the element with its attributes and
  // without the secret it carries.
  XmlElement loggable(element->Name());
  // Only the attributes are copied. Children and body text, where the secret is carried, are left
  // out of the loggable copy.
  for (const XmlAttr* a = element->FirstAttr(); a; a = a->NextAttr()) loggable.SetAttr(a->Name(), a->Value());
  output_->WriteSensitiveOutput(text.data(), text.size(), PrintStanza(&loggable));
  // The printed text holding the secret goes to WipeString once it has been handed over.
  WipeString(&text);
}

XmppReturnStatus XmppEngineImpl::SendStanza(const XmlElement* stanza) {
  if (!stanza) return XMPP_RETURN_BADARGUMENT;
  // Application stanzas are sent only after login; login's own elements go through
  // SendLoginElement.
  if (state_ != STATE_OPEN) return XMPP_RETURN_BADSTATE;
  Write(PrintStanza(stanza));
  return XMPP_RETURN_OK;
}

XmppReturnStatus XmppEngineImpl::SendRaw(const std::string& text) {
  if (state_ != STATE_OPEN) return XMPP_RETURN_BADSTATE;
  Write(text);
  return XMPP_RETURN_OK;
}

XmppReturnStatus XmppEngineImpl::SendStanzaError(const XmlElement* original, const std::string& error_type,
                                                 const std::string& condition, const std::string& text) {
  if (!original) return XMPP_RETURN_BADARGUMENT;
  if (state_ != STATE_OPEN) return XMPP_RETURN_BADSTATE;
  XmlElement reply(original->Name());
  reply.SetAttr(QN_TYPE, STR_ERROR);
  // The reply is addressed to the original sender and keeps its id, so the sender can match it to
  // its request.
  if (original->HasAttr(QN_FROM)) reply.SetAttr(QN_TO, original->Attr(QN_FROM));
  if (original->HasAttr(QN_ID)) reply.SetAttr(QN_ID, original->Attr(QN_ID));
  // The original payload is not sent back (RFC 6120 8.3.1 leaves it
  // optional): echoing it would let any sender double what we write.
  auto* error = new XmlElement(QN_ERROR);
  error->SetAttr(QN_TYPE, error_type);
  error->AddElement(new XmlElement(QName(NS_STANZA, condition), true));
  if (!text.empty()) {
    auto* t = new XmlElement(QN_STANZA_TEXT, true);
    t->SetBodyText(text);
    error->AddElement(t);
  }
  reply.AddElement(error);
  // Goes through SendStanza, so the reply prints like any other stanza.
  return SendStanza(&reply);
}

XmppReturnStatus XmppEngineImpl::Disconnect() {
  if (state_ == STATE_CLOSED) return XMPP_RETURN_OK;
  // Before Connect nothing has been sent, so closing only changes the state.
  if (state_ == STATE_NONE) {
    SetState(STATE_CLOSED);
    return XMPP_RETURN_OK;
  }
  // The closing tag and the socket close come before the state change is reported to the session
  // handler.
  CloseTheConnection(true);
  SetState(STATE_CLOSED);
  return XMPP_RETURN_OK;
}

// The login task may be the caller (a failed step), so it stays until the
// engine goes; the closed state keeps it from running again.
void XmppEngineImpl::CloseTheConnection(bool send_close_tag) {
  // Closing the socket may report the close back to us; the first reason
  // for closing is the one that stays.
  closing_ = true;
  // The closing tag is written only if our header was marked sent. Clearing the flag makes a
  // second close write nothing.
  if (send_close_tag && header_sent_) Write("</stream:stream>");
  header_sent_ = false;
  if (output_) output_->CloseConnection();
}

void XmppEngineImpl::SignalError(Error error, int subcode, const std::string& text) {
  // The first error wins. Later ones are ignored, including an error raised by the output handler
  // while it closes the socket.
  if (state_ == STATE_CLOSED || closing_) return;
  error_ = error;
  subcode_ = subcode;
  error_text_ = text;
  // After a broken connection nothing more can be written on it.
  bool can_write = error != ERROR_CONNECTION_CLOSED && error != ERROR_SOCKET;
  // A broken connection closes without the closing tag; every other error sends it first.
  CloseTheConnection(can_write);
  SetState(STATE_CLOSED);
}

XmppEngine::Error XmppEngineImpl::GetError(int* subcode) {
  if (subcode) *subcode = subcode_;
  return error_;
}

void XmppEngineImpl::SignalBound(const Jid& full_jid) { bound_jid_ = full_jid; }

void XmppEngineImpl::SignalStreamError(const XmlElement* error) {
  stream_error_ = std::make_unique<XmlElement>(*error);
  const XmlElement* condition = error->FirstWithNamespace(NS_XSTREAM);
  while (condition && condition->Name() == QName(QN_XSTREAM_TEXT)) condition = condition->NextWithNamespace(NS_XSTREAM);
  SignalError(ERROR_STREAM, 0,
              "stream error from the server: " + (condition ? condition->Name().LocalPart() : std::string("unknown")));
}

XmppReturnStatus XmppEngineImpl::HandleInput(const char* bytes, size_t len) {
  // Bytes that arrive before the header is sent or after the close are refused; OnSocketRead stops
  // reading when this happens.
  if (state_ != STATE_OPENING && state_ != STATE_OPEN) return XMPP_RETURN_BADSTATE;
  parser_.Parse(bytes, len);
  return XMPP_RETURN_OK;
}

XmppReturnStatus XmppEngineImpl::ConnectionClosed(int subcode) {
  // Ignored once the engine has closed or is closing, so a close caused by our own CloseConnection
  // keeps the earlier error.
  SignalError(ERROR_CONNECTION_CLOSED, subcode, "the connection closed");
  return XMPP_RETURN_OK;
}

void XmppEngineImpl::StartStream(const XmlElement* stream) {
  if (state_ == STATE_CLOSED) return;
  // A stream header is expected only while logging in; one that arrives after login fails the
  // stream.
  if (!login_task_) {
    SignalError(ERROR_XML, 0, "unexpected stream header");
    return;
  }
  login_task_->IncomingStanza(stream, true);
}

void XmppEngineImpl::Stanza(const XmlElement* stanza) {
  if (state_ == STATE_CLOSED) return;
  // A stream error ends the session in any state, login included.
  if (stanza->Name() == QName(QN_STREAM_ERROR)) {
    SignalStreamError(stanza);
    return;
  }
  if (login_task_) {
    login_task_->IncomingStanza(stanza, false);
    // Returns if the login has failed and closed the engine, or is still in progress.
    if (state_ == STATE_CLOSED || !login_task_ || !login_task_->IsDone()) return;
    // Stanzas the login task held back are taken before it is destroyed. They are delivered after
    // OPEN is reported, so handlers added in that callback see them.
    std::vector<std::unique_ptr<XmlElement>> pending = login_task_->TakePendingStanzas();
    login_task_.reset();
    SetState(STATE_OPEN);
    for (const auto& p : pending) {
      // A handler or the open callback may close the engine, and delivery stops then.
      if (state_ != STATE_OPEN) return;
      DeliverStanza(p.get());
    }
    return;
  }
  DeliverStanza(stanza);
}

void XmppEngineImpl::EndStream() {
  SignalError(ERROR_DOCUMENT_CLOSED, 0, "the server closed the stream");
}

void XmppEngineImpl::XmlError(int code) {
  SignalError(ERROR_XML, code, "XML error from the server: " + XmlParser::ErrorText(code));
}

void XmppEngineImpl::DeliverStanza(const XmlElement* stanza) {
  // Counts the deliveries in progress. While the count is above zero, removals only null out
  // slots, and the last delivery to finish compacts the lists.
  ++delivering_;
  const bool done = OfferStanza(stanza);
  if (--delivering_ == 0 && sweep_) {
    sweep_ = false;
    for (auto& list : handlers_) list.erase(std::remove(list.begin(), list.end(), nullptr), list.end());
  }
  // A claimed stanza, or an engine that closed during the walk, gets no automatic reply.
  if (done || state_ != STATE_OPEN) return;
  // RFC 6120 8.2.3: an iq request must get a reply; nobody here knows it.
  if (stanza->Name() == QName(QN_IQ)) {
    const std::string& type = stanza->Attr(QN_TYPE);
    // Only requests get this error. Result and error iqs are answers themselves and get none.
    if (type == STR_GET || type == STR_SET)
      SendStanzaError(stanza, STR_CANCEL, QN_STANZA_SERVICE_UNAVAILABLE.local, std::string());
  }
}

bool XmppEngineImpl::OfferStanza(const XmlElement* stanza) {
  // Handlers may add or remove handlers (themselves included) while they
  // run. Slots are indexed afresh each step: one removed meanwhile is null
  // until the sweep, one added meanwhile lies past the count taken here and
  // first hears the next stanza. A walk costs one step per handler, however
  // many come and go.
  for (int level = HL_PEEK; level <= HL_ALL; ++level) {
    const size_t count = handlers_[level].size();
    for (size_t i = 0; i < count; ++i) {
      // A close during a handler counts as claimed, so DeliverStanza sends nothing afterwards.
      if (state_ != STATE_OPEN) return true;
      XmppStanzaHandler* h = handlers_[level][i];
      // A claim at HL_PEEK is ignored. From HL_SINGLE on, the first handler that claims the stanza
      // ends the walk.
      if (h && h->HandleStanza(stanza) && level != HL_PEEK) return true;
    }
  }
  return false;
}

XmppReturnStatus XmppEngineImpl::AddStanzaHandler(XmppStanzaHandler* handler, HandlerLevel level) {
  if (!handler || level <= HL_NONE || level >= HL_COUNT) return XMPP_RETURN_BADARGUMENT;
  // A handler added twice is asked twice, and RemoveStanzaHandler removes every copy.
  handlers_[level].push_back(handler);
  return XMPP_RETURN_OK;
}

XmppReturnStatus XmppEngineImpl::RemoveStanzaHandler(XmppStanzaHandler* handler) {
  if (!handler) return XMPP_RETURN_BADARGUMENT;
  if (delivering_ > 0) {
    // Slots are nulled in place so OfferStanza's indices stay valid; DeliverStanza erases the
    // nulls later.
    for (auto& list : handlers_) std::replace(list.begin(), list.end(), handler, static_cast<XmppStanzaHandler*>(nullptr));
    sweep_ = true;
    return XMPP_RETURN_OK;
  }
  for (auto& list : handlers_) list.erase(std::remove(list.begin(), list.end(), handler), list.end());
  return XMPP_RETURN_OK;
}

// Ids are the decimal text of a counter that grows by one per call.
std::string XmppEngineImpl::NextId() { return std::to_string(next_id_++); }

}  // namespace buzz
