#include "currentappintask.h"

#include <utility>

#include "JingleConstants.h"
#include "stanzautils.h"

namespace buzz {

CurrentAppInTask::CurrentAppInTask(XmppTaskParentInterface* parent) : XmppTask(parent, XmppEngine::HL_TYPE) {}

CurrentAppInTask::~CurrentAppInTask() = default;

bool CurrentAppInTask::IsCurrentApp(const XmlElement* stanza) { return IsRemoteRequestIq(stanza, QN_CORVANE_CURRENTAPPNAME); }

bool CurrentAppInTask::HandleStanza(const XmlElement* stanza) {
  if (!IsCurrentApp(stanza)) return false;
  // Claimed even when the sender turns out to be someone else: no other
  // handler, and no error reply, should see it.
  QueueStanza(stanza);
  return true;
}

int CurrentAppInTask::ProcessStart() {
  const XmlElement* stanza = NextStanza();
  if (!stanza) return STATE_BLOCKED;
  if (std::optional<CurrentApplication> record = ParseCurrentApp(stanza, GetClient()->jid())) SignalCurrentAppUpdate(*record);
  return STATE_START;
}

std::optional<CurrentApplication> CurrentAppInTask::ParseCurrentApp(const XmlElement* stanza, const Jid& own) {
  std::optional<Jid> from = OwnAccountSender(stanza, own);
  if (!from) return std::nullopt;
  CurrentApplication record;
  record.jid = *from;
  record.currentAppName = stanza->TextNamed(QN_CORVANE_CURRENTAPPNAME);
  record.currentAppTitle = stanza->TextNamed(QN_CORVANE_CURRENTAPPTITLE);
  return record;
}

}  // namespace buzz
