// Claims the Jingle/GINGLE iqs addressed to this client and the answers to
// the session manager's own iqs, and sends what the manager emits. Lives on
// the engine thread, in the XMPP client's task tree.
#ifndef TALK_SESSION_SESSIONMANAGERTASK_H_
#define TALK_SESSION_SESSIONMANAGERTASK_H_

#include "talk/xmpp/xmpptask.h"

namespace cricket {

class SessionManager;

class SessionManagerTask : public buzz::XmppTask {
 public:
  SessionManagerTask(buzz::XmppTaskParentInterface* parent, SessionManager* session_manager);

  // Until this is called the manager's stanzas are not sent.
  void EnableOutgoingMessages();

  int ProcessStart() override;

 protected:
  bool HandleStanza(const buzz::XmlElement* stanza) override;

 private:
  void OnOutgoingMessage(SessionManager* manager, const buzz::XmlElement* stanza);
  void OnManagerDestroyed(SessionManager*) { session_manager_ = nullptr; }

  SessionManager* session_manager_;
};

}  // namespace cricket

#endif  // TALK_SESSION_SESSIONMANAGERTASK_H_
