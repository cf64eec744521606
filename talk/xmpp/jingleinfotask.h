// buzz::JingleInfoTask: the relay-information query (google:jingleinfo).
// RefreshJingleInfoNow sends <iq type="get"><query xmlns="google:jingleinfo"/></iq>;
// each result, and each update the server pushes, is parsed into the relay
// token, the relay hosts and the STUN addresses and emitted with
// SignalJingleInfo. A server without the service answers with an error,
// which emits nothing.
#ifndef TALK_XMPP_JINGLEINFOTASK_H_
#define TALK_XMPP_JINGLEINFOTASK_H_

#include <string>
#include <vector>

#include "talk/base/sigslot.h"
#include "talk/base/socketaddress.h"
#include "talk/xmpp/xmpptask.h"

namespace buzz {

class JingleInfoTask : public XmppTask {
 public:
  explicit JingleInfoTask(XmppTaskParentInterface* parent);

  int ProcessStart() override;
  void RefreshJingleInfoNow();

  // relay token, relay host names, STUN server addresses.
  sigslot::signal3<const std::string&, const std::vector<std::string>&,
                   const std::vector<talk_base::SocketAddress>&>
      SignalJingleInfo;

 protected:
  class JingleInfoGetTask;
  friend class JingleInfoGetTask;
  bool HandleStanza(const XmlElement* stanza) override;
};

}  // namespace buzz

#endif  // TALK_XMPP_JINGLEINFOTASK_H_
