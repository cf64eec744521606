#include "executerequestouttask.h"

#include "JingleConstants.h"
#include "stanzautils.h"
#include "talk/xmpp/constants.h"

namespace buzz {

ExecuteRequestOutTask::ExecuteRequestOutTask(XmppTaskParentInterface* parent) : XmppTask(parent, XmppEngine::HL_NONE) {}

ExecuteRequestOutTask::~ExecuteRequestOutTask() = default;

int ExecuteRequestOutTask::Send(const ExecuteRequest& request) {
  stanza_.reset(TranslateExecuteRequest(request, task_id()));
  return 0;
}

int ExecuteRequestOutTask::ProcessStart() {
  if (!stanza_ || SendStanza(stanza_.get()) != XMPP_RETURN_OK) return STATE_ERROR;
  return STATE_DONE;
}

XmlElement* ExecuteRequestOutTask::TranslateExecuteRequest(const ExecuteRequest& request, const std::string& id) {
  XmlElement* iq = MakeIq(STR_SET, request.jid, id);
  AddDeclaredChild(iq, QN_CORVANE_EXECUTEREQUEST, request.requestText);
  return iq;
}

}  // namespace buzz
