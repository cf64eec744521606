/*
 * Connects the session manager to the XMPP client: it claims answers to the manager's iqs and
 * session iq sets addressed here, and sends the manager's outgoing stanzas once enabled.
 */
#include "talk/session/sessionmanagertask.h"

#include "talk/session/sessionmanager.h"
#include "talk/xmpp/constants.h"
#include "talk/xmpp/xmlelement.h"

namespace cricket {

SessionManagerTask::SessionManagerTask(buzz::XmppTaskParentInterface* parent, SessionManager* session_manager)
    : XmppTask(parent, buzz::XmppEngine::HL_TYPE), session_manager_(session_manager) {
  // The pointer is nulled when the manager is destroyed, after which every stanza is left to other
  // handlers.
  session_manager_->SignalDestroyed.connect(this, &SessionManagerTask::OnManagerDestroyed);
}

void SessionManagerTask::EnableOutgoingMessages() {
  if (!session_manager_) return;
  session_manager_->SignalOutgoingMessage.connect(this, &SessionManagerTask::OnOutgoingMessage);
}

void SessionManagerTask::OnOutgoingMessage(SessionManager*, const buzz::XmlElement* stanza) {
  SendStanza(stanza);
}

int SessionManagerTask::ProcessStart() {
  // Stanzas are handled as they arrive; the task only has to stay alive.
  return STATE_BLOCKED;
}

bool SessionManagerTask::HandleStanza(const buzz::XmlElement* stanza) {
  if (!session_manager_) return false;
  if (session_manager_->OnIncomingResponse(stanza)) return true;
  if (!session_manager_->IsSessionMessage(stanza)) return false;
  // Only what is addressed to this resource.
  if (stanza->HasAttr(buzz::QN_TO) && buzz::Jid(stanza->Attr(buzz::QN_TO)) != GetClient()->jid()) return false;
  session_manager_->OnIncomingMessage(stanza);
  return true;
}

}  // namespace cricket
