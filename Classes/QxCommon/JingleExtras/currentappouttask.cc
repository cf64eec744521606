#include "currentappouttask.h"

#include "JingleConstants.h"
#include "stanzautils.h"
#include "talk/xmpp/constants.h"

namespace buzz {

CurrentAppOutTask::CurrentAppOutTask(XmppTaskParentInterface* parent) : XmppTask(parent, XmppEngine::HL_NONE) {}

CurrentAppOutTask::~CurrentAppOutTask() = default;

int CurrentAppOutTask::Send(const CurrentApplication& app) {
  stanza_.reset(TranslateApp(app, task_id()));
  return 0;
}

int CurrentAppOutTask::ProcessStart() {
  if (!stanza_ || SendStanza(stanza_.get()) != XMPP_RETURN_OK) return STATE_ERROR;
  return STATE_DONE;
}

XmlElement* CurrentAppOutTask::TranslateApp(const CurrentApplication& app, const std::string& id) {
  XmlElement* iq = MakeIq(STR_SET, app.jid, id);
  AddDeclaredChild(iq, QN_CORVANE_CURRENTAPPNAME, app.currentAppName);
  AddDeclaredChild(iq, QN_CORVANE_CURRENTAPPTITLE, app.currentAppTitle);
  return iq;
}

}  // namespace buzz
