#include "applistouttask.h"

#include "JingleConstants.h"
#include "stanzautils.h"
#include "talk/xmpp/constants.h"

namespace buzz {

AppListOutTask::AppListOutTask(XmppTaskParentInterface* parent) : XmppTask(parent, XmppEngine::HL_NONE) {}

AppListOutTask::~AppListOutTask() = default;

int AppListOutTask::Send(const AvailableList& list) {
  stanza_.reset(TranslateAppList(list, task_id()));
  return 0;
}

int AppListOutTask::Send(const AppList& list) {
  stanza_.reset(TranslateAppList(list, task_id()));
  return 0;
}

int AppListOutTask::Send(const ActiveList& list) {
  stanza_.reset(TranslateAppList(list, task_id()));
  return 0;
}

int AppListOutTask::ProcessStart() {
  if (!stanza_ || SendStanza(stanza_.get()) != XMPP_RETURN_OK) return STATE_ERROR;
  return STATE_DONE;
}

XmlElement* AppListOutTask::TranslateAppList(const AvailableList& list, const std::string& id) {
  XmlElement* iq = MakeIq(STR_SET, list.jid, id);
  // Each entry is an "available-app" followed by an "app-list" with the id.
  for (const AvailableApplication& app : list.availableApps) {
    auto* entry = new XmlElement(QN_CORVANE_AVAILABLEAPP, true);
    AddDeclaredChild(entry, QN_CORVANE_APPNAME, app.appId);
    AddDeclaredChild(entry, QN_CORVANE_APPDISPLAY, app.displayName);
    iq->AddElement(entry);
    AddDeclaredChild(iq, QN_CORVANE_APPLIST, app.appId);
  }
  return iq;
}

XmlElement* AppListOutTask::TranslateAppList(const AppList& list, const std::string& id) {
  XmlElement* iq = MakeIq(STR_SET, list.jid, id);
  for (const std::string& name : list.appNames) AddDeclaredChild(iq, QN_CORVANE_APPLIST, name);
  return iq;
}

XmlElement* AppListOutTask::TranslateAppList(const ActiveList& list, const std::string& id) {
  XmlElement* iq = MakeIq(STR_SET, list.jid, id);
  for (const ActiveApplication& app : list.activeApps) {
    auto* entry = new XmlElement(QN_CORVANE_ACTIVEAPP, true);
    AddDeclaredChild(entry, QN_CORVANE_APPNAME, app.appName);
    AddDeclaredChild(entry, QN_CORVANE_APPDISPLAY, app.appDisplayName);
    iq->AddElement(entry);
  }
  return iq;
}

}  // namespace buzz
