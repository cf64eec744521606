#include "talk/xmpp/pingtask.h"

#include <memory>

#include "talk/base/messagequeue.h"
#include "talk/base/timeutils.h"
#include "talk/xmpp/constants.h"
#include "talk/xmpp/xmlelement.h"

namespace buzz {

PingTask::PingTask(XmppTaskParentInterface* parent, talk_base::MessageQueue* message_queue,
                   uint32 ping_period_millis, uint32 ping_timeout_millis)
    : XmppTask(parent, XmppEngine::HL_SINGLE),
      message_queue_(message_queue),
      ping_period_millis_(ping_period_millis),
      ping_timeout_millis_(ping_timeout_millis) {}

bool PingTask::HandleStanza(const XmlElement* stanza) {
  if (ping_id_.empty() || !MatchResponseIq(stanza, Jid(), ping_id_)) return false;
  // XEP-0199: a server that does not know ping answers with an error,
  // which shows the connection is alive all the same.
  ping_response_deadline_ = 0;
  ping_id_.clear();
  return true;
}

int PingTask::ProcessStart() {
  uint32 now = talk_base::Time();
  if (ping_response_deadline_ != 0 && talk_base::TimeDiff(now, ping_response_deadline_) >= 0) {
    SignalTimeout();
    return STATE_ERROR;
  }
  // One ping at a time: the next goes out once this one is answered.
  if (ping_response_deadline_ == 0 && (first_ping_ || talk_base::TimeDiff(now, next_ping_time_) >= 0)) {
    first_ping_ = false;
    ping_id_ = GetClient()->NextId();
    std::unique_ptr<XmlElement> iq(MakeIq(STR_GET, Jid(), ping_id_));
    iq->AddElement(new XmlElement(QN_PING, true));
    SendStanza(iq.get());
    // The clock value 0 means "none", so a deadline landing on it moves by 1 ms.
    ping_response_deadline_ = talk_base::TimeAfter(static_cast<int32>(ping_timeout_millis_));
    if (ping_response_deadline_ == 0) ping_response_deadline_ = 1;
    next_ping_time_ = talk_base::TimeAfter(static_cast<int32>(ping_period_millis_));
    message_queue_->PostDelayed(static_cast<int>(ping_timeout_millis_), this);
    message_queue_->PostDelayed(static_cast<int>(ping_period_millis_), this);
  }
  return STATE_BLOCKED;
}

void PingTask::OnMessage(talk_base::Message*) { Wake(); }

}  // namespace buzz
