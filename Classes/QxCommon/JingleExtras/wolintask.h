// buzz::WolInTask: a Wake-on-LAN request: "host-mac-address" names the machine to wake.
// Claims an iq of no type or type "set" carrying the key child in the empty
// namespace; takes it only from the account's own resources and never
// answers it.
//
// Lives on the engine thread from sign-in to sign-out.
#ifndef JINGLEEXTRAS_WOLINTASK_H_
#define JINGLEEXTRAS_WOLINTASK_H_

#include <optional>

#include "wol.h"
#include "talk/base/sigslot.h"
#include "talk/xmpp/jid.h"
#include "talk/xmpp/xmlelement.h"
#include "talk/xmpp/xmpptask.h"

namespace buzz {

class WolInTask : public XmppTask {
 public:
  explicit WolInTask(XmppTaskParentInterface* parent);
  ~WolInTask() override;

  sigslot::signal1<const Wol&> SignalWolRequest;

  // The claim rule and the parser, usable without a client. The parser gives
  // nothing for a sender outside own's account.
  static bool IsWolRequest(const XmlElement* stanza);
  static std::optional<Wol> ParseWol(const XmlElement* stanza, const Jid& own);

 protected:
  int ProcessStart() override;
  bool HandleStanza(const XmlElement* stanza) override;
};

}  // namespace buzz

#endif  // JINGLEEXTRAS_WOLINTASK_H_
