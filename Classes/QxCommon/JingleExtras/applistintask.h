// buzz::AppListInTask: a peer's available-application list: every "available-app", in order.
// Claims an iq of no type or type "set" carrying the key child in the empty
// namespace; takes it only from the account's own resources and never
// answers it.
//
// Lives on the engine thread from sign-in to sign-out.
#ifndef JINGLEEXTRAS_APPLISTINTASK_H_
#define JINGLEEXTRAS_APPLISTINTASK_H_

#include <optional>

#include "AvailableList.h"
#include "talk/base/sigslot.h"
#include "talk/xmpp/jid.h"
#include "talk/xmpp/xmlelement.h"
#include "talk/xmpp/xmpptask.h"

namespace buzz {

class AppListInTask : public XmppTask {
 public:
  explicit AppListInTask(XmppTaskParentInterface* parent);
  ~AppListInTask() override;

  sigslot::signal1<const AvailableList&> SignalAppListUpdate;

  // The claim rule and the parser, usable without a client. The parser gives
  // nothing for a sender outside own's account.
  static bool IsAppList(const XmlElement* stanza);
  static std::optional<AvailableList> ParseAppList(const XmlElement* stanza, const Jid& own);

 protected:
  int ProcessStart() override;
  bool HandleStanza(const XmlElement* stanza) override;
};

}  // namespace buzz

#endif  // JINGLEEXTRAS_APPLISTINTASK_H_
