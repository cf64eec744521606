#include "applistintask.h"

#include <utility>

#include "JingleConstants.h"
#include "stanzautils.h"

namespace buzz {

AppListInTask::AppListInTask(XmppTaskParentInterface* parent) : XmppTask(parent, XmppEngine::HL_TYPE) {}

AppListInTask::~AppListInTask() = default;

bool AppListInTask::IsAppList(const XmlElement* stanza) { return IsRemoteRequestIq(stanza, QN_CORVANE_AVAILABLEAPP); }

bool AppListInTask::HandleStanza(const XmlElement* stanza) {
  if (!IsAppList(stanza)) return false;
  // Claimed even when the sender turns out to be someone else: no other
  // handler, and no error reply, should see it.
  QueueStanza(stanza);
  return true;
}

int AppListInTask::ProcessStart() {
  const XmlElement* stanza = NextStanza();
  if (!stanza) return STATE_BLOCKED;
  if (std::optional<AvailableList> record = ParseAppList(stanza, GetClient()->jid())) SignalAppListUpdate(*record);
  return STATE_START;
}

std::optional<AvailableList> AppListInTask::ParseAppList(const XmlElement* stanza, const Jid& own) {
  std::optional<Jid> from = OwnAccountSender(stanza, own);
  if (!from) return std::nullopt;
  AvailableList record;
  record.jid = *from;
  for (const XmlElement* app = stanza->FirstNamed(QN_CORVANE_AVAILABLEAPP); app;
       app = app->NextNamed(QN_CORVANE_AVAILABLEAPP)) {
    AvailableApplication entry;
    entry.appId = app->TextNamed(QN_CORVANE_APPNAME);
    entry.displayName = app->TextNamed(QN_CORVANE_APPDISPLAY);
    record.availableApps.push_back(std::move(entry));
  }
  return record;
}

}  // namespace buzz
