// buzz::StatusInTask: claims every presence that is available or
// "unavailable", parses it into a buzz::Status and emits it, unfiltered:
// every resource of every account, our own included, is reported. A presence
// is the sender's current state, so a newer one from the same sender takes
// the place of one still waiting: a flood from one resource costs one
// waiting stanza, and its last word is never lost.
//
// Lives on the engine thread from sign-in to sign-out.
#ifndef JINGLEEXTRAS_STATUSINTASK_H_
#define JINGLEEXTRAS_STATUSINTASK_H_

#include <deque>
#include <map>
#include <memory>
#include <string>

#include "status.h"
#include "talk/base/sigslot.h"
#include "talk/xmpp/xmlelement.h"
#include "talk/xmpp/xmpptask.h"

namespace buzz {

class StatusInTask : public XmppTask {
 public:
  explicit StatusInTask(XmppTaskParentInterface* parent);
  ~StatusInTask() override;

  sigslot::signal1<const Status&> SignalStatusUpdate;

  // The claim rule and the parser, usable without a client.
  static bool IsStatusPresence(const XmlElement* stanza);
  static Status ParseStatus(const XmlElement* stanza);

 protected:
  int ProcessStart() override;
  bool HandleStanza(const XmlElement* stanza) override;
  void QueueStanza(const XmlElement* stanza) override;

 private:
  std::deque<std::string> senders_;  // with a presence waiting, oldest first
  std::map<std::string, std::unique_ptr<XmlElement>> waiting_;  // by sender
};

}  // namespace buzz

#endif  // JINGLEEXTRAS_STATUSINTASK_H_
