// buzz::PingTask: the keep-alive of XEP-0199. Every ping period it sends
// <iq type="get"><ping xmlns="urn:xmpp:ping"/></iq> (no "to": the server
// answers) and waits up to the answer time-out; any result or error counts
// as an answer. An unanswered ping emits SignalTimeout and ends the task in
// error. The message queue must be the thread the client runs on.
#ifndef TALK_XMPP_PINGTASK_H_
#define TALK_XMPP_PINGTASK_H_

#include <string>

#include "talk/base/basictypes.h"
#include "talk/base/messagehandler.h"
#include "talk/xmpp/xmpptask.h"

namespace talk_base {
class MessageQueue;
}

namespace buzz {

class PingTask : public XmppTask, private talk_base::MessageHandler {
 public:
  PingTask(XmppTaskParentInterface* parent, talk_base::MessageQueue* message_queue, uint32 ping_period_millis,
           uint32 ping_timeout_millis);

  bool HandleStanza(const XmlElement* stanza) override;
  int ProcessStart() override;

  // The ping went unanswered. (Hides Task::SignalTimeout, which PingTask
  // does not use.)
  sigslot::signal0<> SignalTimeout;

 private:
  void OnMessage(talk_base::Message* msg) override;

  talk_base::MessageQueue* message_queue_;
  uint32 ping_period_millis_;
  uint32 ping_timeout_millis_;
  uint32 next_ping_time_ = 0;
  uint32 ping_response_deadline_ = 0;  // 0: no ping outstanding
  bool first_ping_ = true;
  std::string ping_id_;
};

}  // namespace buzz

#endif  // TALK_XMPP_PINGTASK_H_
