// buzz::StatusOutTask: sends, once per sign-in, the service-discovery query,
// the shared-status query and then the host's status presence (offline,
// invisible, priority -127), each only after the one before was sent.
// The replies to the queries are not read. When the server answers the
// presence with an error (strict servers refuse "offline" in <show>), the
// presence goes once more without <show>; the task then ends. Otherwise it
// ends quietly after kRefusalWaitSeconds: a server answers a presence at
// once, and a task kept to the end of the session would be offered every
// stanza of it.
//
// Lives on the engine thread, as a child of the pump's XMPP client.
#ifndef JINGLEEXTRAS_STATUSOUTTASK_H_
#define JINGLEEXTRAS_STATUSOUTTASK_H_

#include <memory>
#include <string>

#include "status.h"
#include "talk/xmpp/jid.h"
#include "talk/xmpp/xmlelement.h"
#include "talk/xmpp/xmpptask.h"

namespace buzz {

class StatusOutTask : public XmppTask {
 public:
  explicit StatusOutTask(XmppTaskParentInterface* parent);
  ~StatusOutTask() override;

  // How long the task listens for the server's refusal of its presence.
  static constexpr int kRefusalWaitSeconds = 30;

  // Builds the three stanzas from status (replacing earlier ones); sends
  // nothing. Returns 0.
  int Send(const Status& status);

  // The builders, usable without a client. The caller owns the result.
  static XmlElement* TranslateStatus(const Status& status);
  static XmlElement* TranslateDiscoQuery(const Jid& to, const std::string& id);
  static XmlElement* TranslateSharedStatusQuery(const Jid& account);
  // An error presence that answers a broadcast presence of own.
  static bool IsPresenceRefusal(const XmlElement* stanza, const Jid& own);

 protected:
  int ProcessStart() override;
  int ProcessResponse() override;
  int OnTimeout() override { return STATE_DONE; }
  bool HandleStanza(const XmlElement* stanza) override;

 private:
  std::unique_ptr<XmlElement> presence_;
  std::unique_ptr<XmlElement> disco_query_;
  std::unique_ptr<XmlElement> shared_status_query_;
  bool waiting_ = false;
};

}  // namespace buzz

#endif  // JINGLEEXTRAS_STATUSOUTTASK_H_
