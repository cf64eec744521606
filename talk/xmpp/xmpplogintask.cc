/*
 * Runs an XMPP client login as a state machine. Start sends the first stream header, after direct
 * TLS when TLS is required and the link is not yet encrypted. The engine then feeds each stream
 * header and stanza to IncomingStanza, which dispatches on state_ through Advance. HandleFeatures
 * reads the stream features and chooses STARTTLS, SASL or resource binding; each STARTTLS or SASL
 * success restarts the stream and waits for the server's new header. Binding, and a session IQ
 * where one is wanted, end the login; stanzas that arrive meanwhile are copied to pending_ for the
 * engine to take. Every failure path sets LOGINSTATE_FAILED, after which input is ignored.
 */
#include "talk/xmpp/xmpplogintask.h"

#include "talk/xmpp/constants.h"
#include "talk/xmpp/saslmechanism.h"
#include "talk/xmpp/xmlelement.h"
#include "talk/xmpp/xmppengineimpl.h"

namespace buzz {

namespace {

// Stanzas kept while binding; a server has no reason to send any.
constexpr size_t kMaxPendingStanzas = 64;

// Recognises the reply to the login's own IQ: an iq carrying that id whose type is result or
// error. Any other stanza during binding is kept for later.
bool IsIqReply(const XmlElement* e, const std::string& id) {
  return e->Name() == QName(QN_IQ) && e->Attr(QN_ID) == id &&
         (e->Attr(QN_TYPE) == STR_RESULT || e->Attr(QN_TYPE) == STR_ERROR);
}

}  // namespace

XmppLoginTask::XmppLoginTask(XmppEngineImpl* engine) : engine_(engine) {}
XmppLoginTask::~XmppLoginTask() = default;

// Advance reads neither element nor is_start in LOGINSTATE_INIT, so null is passed.
void XmppLoginTask::Start() { Advance(nullptr, false); }

void XmppLoginTask::IncomingStanza(const XmlElement* element, bool is_start) {
  if (state_ == LOGINSTATE_DONE || state_ == LOGINSTATE_FAILED) return;
  Advance(element, is_start);
}

// Hands over the stanzas copied in during BIND_WAIT and SESSION_WAIT by moving the vector out.
std::vector<std::unique_ptr<XmlElement>> XmppLoginTask::TakePendingStanzas() { return std::move(pending_); }

// Error codes come in as int and are cast back to XmppEngine::Error; every login failure reports
// subcode 0.
void XmppLoginTask::Fail(int error, const std::string& text) {
  state_ = LOGINSTATE_FAILED;
  engine_->SignalError(static_cast<XmppEngine::Error>(error), 0, text);
}

// Login is over, so the SASL mechanism is released; authenticated_ and pending_ are kept.
void XmppLoginTask::Finish() {
  state_ = LOGINSTATE_DONE;
  sasl_.reset();
}

void XmppLoginTask::Advance(const XmlElement* element, bool is_start) {
  switch (state_) {
    case LOGINSTATE_INIT: {
      // Direct TLS: the handshake comes before the first XMPP byte and
      // replaces STARTTLS, so the option is cleared once it has started.
      // After a STARTTLS restart the stream is encrypted already.
      if (engine_->GetTls() == TLS_REQUIRED && !engine_->IsEncrypted()) {
        // Direct TLS checks the certificate against the configured hostname, while STARTTLS below
        // uses the domain. StartTls returns nothing, so IsEncrypted afterwards tells whether the
        // handshake started.
        engine_->StartTls(engine_->TlsServerHostname());
        if (!engine_->IsEncrypted()) {
          state_ = LOGINSTATE_FAILED;
          return;
        }
        engine_->tls_option_ = TLS_DISABLED;
      }
      // state_ is always updated before the send, so any input handled during the send is
      // dispatched under the new state.
      state_ = LOGINSTATE_STREAMSTART_WAIT;
      engine_->SendStreamHeader();
      return;
    }

    case LOGINSTATE_STREAMSTART_WAIT: {
      // A header in the stream namespace, with NS_CLIENT as its default namespace and version 1.0,
      // passes all three checks. Any stanza arriving here fails.
      if (!is_start || element->Name() != QName(QN_STREAM_STREAM)) {
        Fail(XmppEngine::ERROR_XML, "the server did not open an XMPP stream");
        return;
      }
      if (element->Attr(QN_XMLNS) != NS_CLIENT) {
        Fail(XmppEngine::ERROR_XML, "the server's stream is not a client stream");
        return;
      }
      // RFC 6120 4.7.5: a stream without version="1.0" is pre-XMPP 1.0,
      // which has no features, TLS or SASL.
      if (element->Attr(QN_VERSION) != STR_VERSION_1_0) {
        Fail(XmppEngine::ERROR_VERSION, "the server does not offer XMPP 1.0");
        return;
      }
      state_ = LOGINSTATE_FEATURES_WAIT;
      return;
    }

    case LOGINSTATE_FEATURES_WAIT: {
      // Servers send features right after their header, so a second header or any other stanza
      // fails here.
      if (is_start || element->Name() != QName(QN_STREAM_FEATURES)) {
        Fail(XmppEngine::ERROR_XML, "expected the stream features");
        return;
      }
      HandleFeatures(element);
      return;
    }

    case LOGINSTATE_TLS_WAIT: {
      if (!is_start && element->Name() == QName(QN_TLS_PROCEED)) {
        // STARTTLS checks the certificate against the TLS server domain.
        engine_->StartTls(engine_->TlsServerDomain());
        if (!engine_->IsEncrypted()) {
          state_ = LOGINSTATE_FAILED;
          return;
        }
        // After TLS a fresh stream is needed, so the parser is reset and a new header is sent. The
        // new features then reach HandleFeatures with IsEncrypted true, and it moves on to SASL.
        engine_->RestartStream();
        state_ = LOGINSTATE_STREAMSTART_WAIT;
        engine_->SendStreamHeader();
        return;
      }
      // Any other reply, including a second stream header, ends the login with ERROR_TLS.
      Fail(XmppEngine::ERROR_TLS, "the server refused STARTTLS");
      return;
    }

    case LOGINSTATE_SASL_WAIT: {
      if (is_start) {
        Fail(XmppEngine::ERROR_XML, "unexpected stream header during authentication");
        return;
      }
      const QName& name = element->Name();
      if (name == QName(QN_SASL_SUCCESS)) {
        // The mechanism sees the success element before it is dropped. Setting authenticated_
        // sends the next features to binding instead of SASL.
        sasl_->HandleSaslSuccess(element);
        sasl_.reset();
        authenticated_ = true;
        engine_->RestartStream();
        state_ = LOGINSTATE_STREAMSTART_WAIT;
        engine_->SendStreamHeader();
        return;
      }
      if (name == QName(QN_SASL_CHALLENGE)) {
        // A null response means the mechanism cannot go on, so the exchange is aborted on the wire
        // before the login fails.
        std::unique_ptr<XmlElement> response(sasl_->HandleSaslChallenge(element));
        if (response) {
          engine_->SendSensitiveLoginElement(response.get());
          return;
        }
        XmlElement abort(QN_SASL_ABORT, true);
        engine_->SendLoginElement(&abort);
        Fail(XmppEngine::ERROR_AUTH, "unexpected authentication challenge");
        return;
      }
      if (name == QName(QN_SASL_FAILURE)) {
        sasl_->HandleSaslFailure(element);
        // Only a verdict on the credentials stops the caller's retries
        // (RFC 6120 6.5); a temporary or protocol failure does not.
        const XmlElement* condition = element->FirstWithNamespace(NS_SASL);
        std::string cond = condition ? condition->Name().LocalPart() : std::string();
        // A failure holding not-authorized gives ERROR_UNAUTHORIZED with the text "authentication
        // failed: not-authorized". A failure holding temporary-auth-failure gives ERROR_AUTH. A
        // failure with no child gives ERROR_AUTH with the text "authentication failed: no reason".
        if (cond == "not-authorized" || cond == "account-disabled" || cond == "credentials-expired" ||
            cond == "invalid-authzid") {
          Fail(XmppEngine::ERROR_UNAUTHORIZED, "authentication failed: " + cond);
        } else {
          Fail(XmppEngine::ERROR_AUTH, "authentication failed: " + (cond.empty() ? "no reason" : cond));
        }
        return;
      }
      Fail(XmppEngine::ERROR_XML, "unexpected element during authentication");
      return;
    }

    case LOGINSTATE_BIND_WAIT:
    case LOGINSTATE_SESSION_WAIT: {
      if (is_start) {
        Fail(XmppEngine::ERROR_XML, "unexpected stream header");
        return;
      }
      if (!IsIqReply(element, iq_id_)) {
        // element is only borrowed for the call, so it is copied. Once kMaxPendingStanzas are
        // held, later ones are dropped.
        if (pending_.size() < kMaxPendingStanzas) pending_.emplace_back(new XmlElement(*element));
        return;
      }
      if (state_ == LOGINSTATE_BIND_WAIT) {
        const XmlElement* bind = element->FirstNamed(QN_BIND_BIND);
        // The bound JID must be full, such as user@host/res. A bare user@host, or a missing bind
        // or jid child, fails even when the type is result.
        Jid jid(bind ? bind->TextNamed(QN_BIND_JID) : std::string());
        if (element->Attr(QN_TYPE) != STR_RESULT || !jid.IsFull()) {
          Fail(XmppEngine::ERROR_BIND, "resource binding failed");
          return;
        }
        engine_->SignalBound(jid);
        // The session IQ gets a fresh id, so IsIqReply accepts only its reply and not a late bind
        // reply.
        if (session_wanted_) {
          iq_id_ = engine_->NextId();
          XmlElement iq(QN_IQ);
          iq.SetAttr(QN_TYPE, STR_SET);
          iq.SetAttr(QN_ID, iq_id_);
          iq.AddElement(new XmlElement(QN_SESSION_SESSION, true));
          state_ = LOGINSTATE_SESSION_WAIT;
          engine_->SendLoginElement(&iq);
          return;
        }
      } else if (element->Attr(QN_TYPE) != STR_RESULT) {
        Fail(XmppEngine::ERROR_BIND, "session establishment failed");
        return;
      }
      // Reached when no session is wanted, or once the session IQ came back as result.
      Finish();
      return;
    }

    case LOGINSTATE_DONE:
    case LOGINSTATE_FAILED:
      return;
  }
}

void XmppLoginTask::HandleFeatures(const XmlElement* features) {
  // Runs for each features element: on the first plain stream, after STARTTLS and after SASL.
  // IsEncrypted and authenticated_ tell which stage this is.
  if (!engine_->IsEncrypted() && engine_->GetTls() != TLS_DISABLED) {
    if (features->FirstNamed(QN_TLS_STARTTLS)) {
      XmlElement starttls(QN_TLS_STARTTLS, true);
      state_ = LOGINSTATE_TLS_WAIT;
      engine_->SendLoginElement(&starttls);
      return;
    }
    // With TLS only "enabled" the login goes on in the clear; the SASL
    // handler then refuses to send the password (ERROR_AUTH below).
    if (engine_->GetTls() == TLS_REQUIRED) {
      Fail(XmppEngine::ERROR_TLS, "the server does not offer TLS");
      return;
    }
  }

  if (!authenticated_) {
    std::vector<std::string> mechanisms;
    if (const XmlElement* list = features->FirstNamed(QN_SASL_MECHANISMS)) {
      for (const XmlElement* m = list->FirstNamed(QN_SASL_MECHANISM); m; m = m->NextNamed(QN_SASL_MECHANISM))
        mechanisms.push_back(m->BodyText());
    }
    SaslHandler* handler = engine_->GetSaslHandler();
    // The handler chooses from the server's list knowing whether the stream is encrypted. With no
    // handler, no choice or a null mechanism, the login fails below.
    std::string choice = handler ? handler->ChooseBestSaslMechanism(mechanisms, engine_->IsEncrypted()) : "";
    if (!choice.empty()) sasl_.reset(handler->CreateSaslMechanism(choice));
    if (!sasl_) {
      Fail(XmppEngine::ERROR_AUTH, engine_->IsEncrypted()
                                       ? "no authentication mechanism in common with the server"
                                       : "no authentication allowed on an unencrypted stream");
      return;
    }
    // The auth element goes out through SendSensitiveLoginElement, as the challenge responses do.
    std::unique_ptr<XmlElement> auth(sasl_->StartSaslAuth());
    state_ = LOGINSTATE_SASL_WAIT;
    engine_->SendSensitiveLoginElement(auth.get());
    return;
  }

  if (!features->FirstNamed(QN_BIND_BIND)) {
    Fail(XmppEngine::ERROR_BIND, "the server does not offer resource binding");
    return;
  }
  // RFC 6121 dropped sessions; servers that still list one mark it
  // optional, and then it is skipped.
  const XmlElement* session = features->FirstNamed(QN_SESSION_SESSION);
  // A session feature alone sets session_wanted_. A session with an optional child, or no session
  // feature, clears it, and the login then ends at the bind reply.
  session_wanted_ = session && !session->FirstNamed(QN_SESSION_OPTIONAL);

  iq_id_ = engine_->NextId();
  XmlElement iq(QN_IQ);
  iq.SetAttr(QN_TYPE, STR_SET);
  iq.SetAttr(QN_ID, iq_id_);
  auto* bind = new XmlElement(QN_BIND_BIND, true);
  // With no requested resource the bind element stays empty.
  if (!engine_->GetRequestedResource().empty()) {
    auto* resource = new XmlElement(QN_BIND_RESOURCE);
    resource->SetBodyText(engine_->GetRequestedResource());
    bind->AddElement(resource);
  }
  iq.AddElement(bind);
  state_ = LOGINSTATE_BIND_WAIT;
  engine_->SendLoginElement(&iq);
}

}  // namespace buzz
