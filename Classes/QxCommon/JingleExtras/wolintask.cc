#include "wolintask.h"

#include <utility>

#include "JingleConstants.h"
#include "stanzautils.h"

namespace buzz {

WolInTask::WolInTask(XmppTaskParentInterface* parent) : XmppTask(parent, XmppEngine::HL_TYPE) {}

WolInTask::~WolInTask() = default;

bool WolInTask::IsWolRequest(const XmlElement* stanza) { return IsRemoteRequestIq(stanza, QN_CORVANE_HOSTMACADDRESS); }

bool WolInTask::HandleStanza(const XmlElement* stanza) {
  if (!IsWolRequest(stanza)) return false;
  // Claimed even when the sender turns out to be someone else: no other
  // handler, and no error reply, should see it.
  QueueStanza(stanza);
  return true;
}

int WolInTask::ProcessStart() {
  const XmlElement* stanza = NextStanza();
  if (!stanza) return STATE_BLOCKED;
  if (std::optional<Wol> record = ParseWol(stanza, GetClient()->jid())) SignalWolRequest(*record);
  return STATE_START;
}

std::optional<Wol> WolInTask::ParseWol(const XmlElement* stanza, const Jid& own) {
  std::optional<Jid> from = OwnAccountSender(stanza, own);
  if (!from) return std::nullopt;
  Wol record;
  record.jid = *from;
  record.targetMacAddress = stanza->TextNamed(QN_CORVANE_HOSTMACADDRESS);
  return record;
}

}  // namespace buzz
