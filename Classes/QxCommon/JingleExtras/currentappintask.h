// buzz::CurrentAppInTask: a peer's front application and window title.
// Claims an iq of no type or type "set" carrying the key child in the empty
// namespace; takes it only from the account's own resources and never
// answers it.
//
// Lives on the engine thread from sign-in to sign-out.
#ifndef JINGLEEXTRAS_CURRENTAPPINTASK_H_
#define JINGLEEXTRAS_CURRENTAPPINTASK_H_

#include <optional>

#include "CurrentApplication.h"
#include "talk/base/sigslot.h"
#include "talk/xmpp/jid.h"
#include "talk/xmpp/xmlelement.h"
#include "talk/xmpp/xmpptask.h"

namespace buzz {

class CurrentAppInTask : public XmppTask {
 public:
  explicit CurrentAppInTask(XmppTaskParentInterface* parent);
  ~CurrentAppInTask() override;

  sigslot::signal1<const CurrentApplication&> SignalCurrentAppUpdate;

  // The claim rule and the parser, usable without a client. The parser gives
  // nothing for a sender outside own's account.
  static bool IsCurrentApp(const XmlElement* stanza);
  static std::optional<CurrentApplication> ParseCurrentApp(const XmlElement* stanza, const Jid& own);

 protected:
  int ProcessStart() override;
  bool HandleStanza(const XmlElement* stanza) override;
};

}  // namespace buzz

#endif  // JINGLEEXTRAS_CURRENTAPPINTASK_H_
