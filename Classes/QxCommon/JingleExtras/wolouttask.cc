/*
 * WolOutTask sends one Wake-on-LAN iq. Send builds a set iq to the request's jid carrying the MAC
 * text under the task's id, and ProcessStart sends it once, then finishes. Starting without Send,
 * or a failed send, ends in error.
 */
#include "wolouttask.h"

#include "JingleConstants.h"
#include "stanzautils.h"
#include "talk/xmpp/constants.h"

namespace buzz {

WolOutTask::WolOutTask(XmppTaskParentInterface* parent) : XmppTask(parent, XmppEngine::HL_NONE) {}

WolOutTask::~WolOutTask() = default;

int WolOutTask::Send(const Wol& wol) {
  stanza_.reset(TranslateWol(wol, task_id()));
  return 0;
}

int WolOutTask::ProcessStart() {
  if (!stanza_ || SendStanza(stanza_.get()) != XMPP_RETURN_OK) return STATE_ERROR;
  return STATE_DONE;
}

XmlElement* WolOutTask::TranslateWol(const Wol& wol, const std::string& id) {
  XmlElement* iq = MakeIq(STR_SET, wol.jid, id);
  AddDeclaredChild(iq, QN_CORVANE_HOSTMACADDRESS, wol.targetMacAddress);
  return iq;
}

}  // namespace buzz
