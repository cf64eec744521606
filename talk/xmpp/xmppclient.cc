/*
 * Runs an XMPP client session as a task. Connect takes ownership of the socket and the optional
 * pre-authenticator and configures an XmppEngineImpl. The task states then run pre-authentication
 * if there is any, open the socket and wait until the engine reports the stream closed. Private
 * sits between engine and socket: it forwards engine output to the socket and the log signal, and
 * reports engine state changes back to the client. socket_callbacks_ keeps the socket from being
 * destroyed inside its own signal, and delivering_signal_ keeps the task from finishing while
 * SignalStateChange runs.
 */
#include "talk/xmpp/xmppclient.h"

#include "talk/base/logging.h"
#include "talk/base/thread.h"
#include "talk/xmpp/asyncsocket.h"
#include "talk/xmpp/constants.h"
#include "talk/xmpp/prexmppauth.h"
#include "talk/xmpp/saslplainmechanism.h"
#include "talk/xmpp/xmlelement.h"
#include "talk/xmpp/xmppengineimpl.h"

namespace buzz {

// Owns everything one session holds and implements both engine callback interfaces. client_ is the
// back pointer used to raise the client's signals.
class XmppClient::Private : public XmppOutputHandler, public XmppSessionHandler {
 public:
  explicit Private(XmppClient* client) : client_(client), engine_(std::make_unique<XmppEngineImpl>()) {
    engine_->SetOutputHandler(this);
    engine_->SetSessionHandler(this);
  }

  // Output is logged before it is written. It is dropped without error once the socket has been
  // released.
  void WriteOutput(const char* bytes, size_t len) override {
    client_->SignalLogOutput(bytes, static_cast<int>(len));
    if (socket_) socket_->Write(bytes, len);
  }
  // Only the loggable copy reaches SignalLogOutput; the bytes carrying the credentials go to the
  // socket alone.
  void WriteSensitiveOutput(const char* bytes, size_t len, const std::string& loggable) override {
    client_->SignalLogOutput(loggable.data(), static_cast<int>(loggable.size()));
    if (socket_) socket_->Write(bytes, len);
  }
  // Returns false when there is no socket, and the engine turns that into ERROR_TLS.
  bool StartTls(const std::string& name) override { return socket_ && socket_->StartTls(name); }
  void CloseConnection() override {
    if (socket_) socket_->Close();
  }
  // The engine reports states as int; OnEngineStateChange casts them back to XmppEngine::State.
  void OnStateChange(int state) override { client_->OnEngineStateChange(state); }

  XmppClient* client_;
  std::unique_ptr<XmppEngineImpl> engine_;
  std::unique_ptr<AsyncSocket> socket_;
  std::unique_ptr<PreXmppAuth> pre_auth_;
  // Built only when no pre-authenticator is given. The engine keeps a raw pointer to whichever
  // SASL handler is set, so it must not be reset while the engine is in use.
  std::unique_ptr<PlainSaslHandler> plain_sasl_;
  // A copy owned here, because the password callback built in Connect points into it.
  XmppClientSettings settings_;
  // Makes Connect single-use.
  bool connect_called_ = false;
};

XmppClient::XmppClient(talk_base::TaskParent* parent)
    : XmppTaskParentInterface(parent), d_(std::make_unique<Private>(this)) {}

XmppClient::~XmppClient() {
  // Disconnects the socket's signals from this client first, so no later socket event reaches an
  // object being destroyed.
  ReleaseSocket();
  // The engine goes with d_; nothing may report to us any more.
  d_->engine_->SetOutputHandler(nullptr);
}

XmppReturnStatus XmppClient::Connect(const XmppClientSettings& settings, const std::string& lang,
                                     AsyncSocket* socket, PreXmppAuth* pre_auth) {
  // Both pointers are wrapped before any check, so on a BADSTATE return the objects are deleted
  // rather than leaked. Ownership passes to this call either way.
  std::unique_ptr<AsyncSocket> owned_socket(socket);
  std::unique_ptr<PreXmppAuth> owned_auth(pre_auth);
  if (d_->connect_called_ || IsDone()) return XMPP_RETURN_BADSTATE;
  d_->connect_called_ = true;
  d_->settings_ = settings;
  d_->socket_ = std::move(owned_socket);
  d_->pre_auth_ = std::move(owned_auth);
  if (d_->socket_) {
    d_->socket_->SignalConnected.connect(this, &XmppClient::OnSocketConnected);
    d_->socket_->SignalRead.connect(this, &XmppClient::OnSocketRead);
    d_->socket_->SignalClosed.connect(this, &XmppClient::OnSocketClosed);
  }

  XmppEngineImpl* engine = d_->engine_.get();
  // The bare user@host JID, with an empty resource; the resource is requested from the engine
  // separately.
  Jid user(settings.user(), settings.host(), std::string());
  engine->SetUser(user);
  engine->SetTls(settings.use_tls());
  engine->SetTlsServer(settings.server().hostname(), settings.tls_server_domain());
  engine->SetRequestedResource(settings.resource());
  engine->SetLanguage(lang);
  if (d_->pre_auth_) {
    engine->SetSaslHandler(d_->pre_auth_.get());
  } else {
    // The password is read from the settings only when the auth element is built.
    const talk_base::CryptString* pass = &d_->settings_.pass();
    d_->plain_sasl_ = std::make_unique<PlainSaslHandler>(
        user,
        [pass](std::string* out) {
          // The buffer is sized to the password length before copying into it. An empty password
          // leaves out empty, and CopyTo is skipped.
          out->assign(pass->GetLength(), '\0');
          if (!out->empty()) pass->CopyTo(out->data(), false);
        },
        settings.allow_plain());
    engine->SetSaslHandler(d_->plain_sasl_.get());
  }
  return XMPP_RETURN_OK;
}

std::string XmppClient::GetStateName(int state) const {
  switch (state) {
    case STATE_PRE_XMPP_LOGIN: return "PRE_XMPP_LOGIN";
    case STATE_START_XMPP_LOGIN: return "START_XMPP_LOGIN";
    default: return Task::GetStateName(state);
  }
}

// The two login states are this class's own, numbered from STATE_NEXT. Every other state, the
// response state included, goes to Task::Process.
int XmppClient::Process(int state) {
  switch (state) {
    case STATE_PRE_XMPP_LOGIN: return ProcessTokenLogin();
    case STATE_START_XMPP_LOGIN: return ProcessStartXmppLogin();
    default: return Task::Process(state);
  }
}

int XmppClient::ProcessStart() {
  if (d_->pre_auth_) {
    // The slot is connected before the pre-authenticator starts, so a completion signalled inside
    // StartPreXmppAuth still wakes the task.
    d_->pre_auth_->SignalAuthDone.connect(this, &XmppClient::OnAuthDone);
    d_->pre_auth_->StartPreXmppAuth(d_->engine_->GetUser(), d_->settings_.server(), d_->settings_.pass(),
                                    d_->settings_.auth_cookie());
    return STATE_PRE_XMPP_LOGIN;
  }
  return STATE_START_XMPP_LOGIN;
}

void XmppClient::OnAuthDone() { Wake(); }

int XmppClient::ProcessTokenLogin() {
  // Stays blocked until OnAuthDone's Wake runs this state again.
  if (!d_->pre_auth_->IsAuthDone()) return STATE_BLOCKED;
  if (!d_->pre_auth_->IsAuthorized()) {
    LOG(LS_WARNING) << "XMPP pre-authentication refused (error " << d_->pre_auth_->GetError() << ")";
    // The engine is still in STATE_NONE here, so this only marks it closed and reports
    // STATE_CLOSED.
    CloseEngine();
    return STATE_DONE;
  }
  return STATE_START_XMPP_LOGIN;
}

int XmppClient::ProcessStartXmppLogin() {
  // A missing socket or a failed Connect is reported as a closed connection. GetError then gives
  // ERROR_CONNECTION_CLOSED with the socket's error, or 0 when there is no socket. On success the
  // engine itself starts only when OnSocketConnected fires.
  if (!d_->socket_ || !d_->socket_->Connect(d_->settings_.server())) {
    // Nothing to connect with: end closed, like a connection that failed.
    d_->engine_->ConnectionClosed(d_->socket_ ? d_->socket_->GetError() : 0);
    return STATE_DONE;
  }
  return STATE_RESPONSE;
}

int XmppClient::ProcessResponse() {
  // Stays blocked while SignalStateChange is being delivered, so a slot never sees the task end
  // underneath it. The Wake after STATE_CLOSED runs this again.
  if (!delivering_signal_ && d_->engine_->GetState() == XmppEngine::STATE_CLOSED) return STATE_DONE;
  return STATE_BLOCKED;
}

void XmppClient::OnSocketConnected() {
  // Marks that a socket signal is on the stack; ReleaseSocket reads this to defer deleting the
  // socket.
  ++socket_callbacks_;
  d_->engine_->Connect();
  --socket_callbacks_;
}

void XmppClient::OnSocketRead() {
  ++socket_callbacks_;
  char bytes[4096];
  size_t read = 0;
  // Drains the socket in 4096-byte chunks. It stops on a failed read, a zero-length read, the
  // engine refusing input (for example once closed), or the socket being released by a handler
  // during HandleInput.
  while (d_->socket_ && d_->socket_->Read(bytes, sizeof(bytes), &read)) {
    if (read == 0) break;
    SignalLogInput(bytes, static_cast<int>(read));
    if (d_->engine_->HandleInput(bytes, read) != XMPP_RETURN_OK) break;
  }
  --socket_callbacks_;
}

void XmppClient::OnSocketClosed() {
  ++socket_callbacks_;
  // The error is read before the engine runs, because the engine's state-change slots may release
  // the socket.
  int code = d_->socket_ ? d_->socket_->GetError() : 0;
  d_->engine_->ConnectionClosed(code);
  --socket_callbacks_;
}

void XmppClient::OnEngineStateChange(int state) {
  // While this flag is set, ProcessResponse holds off finishing the task.
  delivering_signal_ = true;
  SignalStateChange(static_cast<XmppEngine::State>(state));
  delivering_signal_ = false;
  // SignalDisconnected follows the state signal. Wake then lets ProcessResponse see STATE_CLOSED
  // and end the task.
  if (state == XmppEngine::STATE_CLOSED) {
    SignalDisconnected();
    Wake();
  }
}

void XmppClient::CloseEngine() {
  if (d_->engine_->GetState() != XmppEngine::STATE_CLOSED) d_->engine_->Disconnect();
}

void XmppClient::ReleaseSocket() {
  // Moving the socket out first clears d_->socket_ before anything else. Re-entrant calls
  // therefore see no socket, and each socket is released once.
  std::unique_ptr<AsyncSocket> socket = std::move(d_->socket_);
  if (!socket) return;
  socket->SignalConnected.disconnect(this);
  socket->SignalRead.disconnect(this);
  socket->SignalClosed.disconnect(this);
  // Outside any socket callback, or with no current thread, the unique_ptr deletes the socket when
  // this returns.
  talk_base::Thread* thread = talk_base::Thread::Current();
  // Inside one of the socket's own signals it must outlive the emission.
  if (socket_callbacks_ > 0 && thread)
    thread->Dispose(socket.release());
}

void XmppClient::Stop() {
  // The engine closes first, so its closing tag can still be written through the socket before the
  // socket is dropped.
  CloseEngine();
  ReleaseSocket();
  XmppTaskParentInterface::Stop();
}

XmppReturnStatus XmppClient::Disconnect() {
  // Returns BADSTATE only when nothing is left to end: no socket and an engine already closed.
  if (!d_->socket_ && d_->engine_->GetState() == XmppEngine::STATE_CLOSED) return XMPP_RETURN_BADSTATE;
  Abort();
  // Ordered like Stop: the closing tag is written while the socket is still held.
  CloseEngine();
  ReleaseSocket();
  return XMPP_RETURN_OK;
}

XmppEngine::State XmppClient::GetState() const { return d_->engine_->GetState(); }

const Jid& XmppClient::jid() const { return d_->engine_->FullJid(); }

std::string XmppClient::NextId() { return d_->engine_->NextId(); }

XmppReturnStatus XmppClient::SendStanza(const XmlElement* stanza) { return d_->engine_->SendStanza(stanza); }

XmppReturnStatus XmppClient::SendRaw(const std::string& text) { return d_->engine_->SendRaw(text); }

XmppReturnStatus XmppClient::SendStanzaError(const XmlElement* original, XmppStanzaError code,
                                             const std::string& text) {
  struct Condition {
    const char* type;
    const char* name;
  };
  // Indexed directly by code, so the entry order must follow XmppStanzaError's numbering. Each
  // entry pairs the error type with its condition name.
  static const Condition kConditions[] = {
      {"modify", "bad-request"},        {"cancel", "conflict"},
      {"cancel", "feature-not-implemented"}, {"auth", "forbidden"},
      {"modify", "gone"},               {"wait", "internal-server-error"},
      {"cancel", "item-not-found"},     {"modify", "jid-malformed"},
      {"modify", "not-acceptable"},     {"cancel", "not-allowed"},
      {"auth", "payment-required"},     {"wait", "recipient-unavailable"},
      {"modify", "redirect"},           {"auth", "registration-required"},
      {"cancel", "remote-server-not-found"}, {"wait", "remote-server-timeout"},
      {"wait", "resource-constraint"},  {"cancel", "service-unavailable"},
      {"auth", "subscription-required"}, {"cancel", "undefined-condition"},
      {"wait", "unexpected-request"},
  };
  // Rejects any code outside the table's 21 entries, negative codes included.
  if (code < 0 || static_cast<size_t>(code) >= sizeof(kConditions) / sizeof(kConditions[0]))
    return XMPP_RETURN_BADARGUMENT;
  return d_->engine_->SendStanzaError(original, kConditions[code].type, kConditions[code].name, text);
}

void XmppClient::AddXmppTask(XmppTask* task, XmppEngine::HandlerLevel level) {
  d_->engine_->AddStanzaHandler(task, level);
}

void XmppClient::RemoveXmppTask(XmppTask* task) { d_->engine_->RemoveStanzaHandler(task); }

XmppEngine::Error XmppClient::GetError(int* subcode) { return d_->engine_->GetError(subcode); }

const std::string& XmppClient::GetErrorText() { return d_->engine_->GetErrorText(); }

const XmlElement* XmppClient::GetStreamError() { return d_->engine_->GetStreamError(); }

XmppEngine* XmppClient::engine() { return d_->engine_.get(); }

}  // namespace buzz
