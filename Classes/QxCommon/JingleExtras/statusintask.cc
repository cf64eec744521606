/*
 * Turns presence stanzas into Status values. HandleStanza claims available and unavailable
 * presences, and QueueStanza keeps the newest copy for each sender in waiting_. A sender's place
 * in senders_ is set by its first waiting stanza, and ProcessStart emits one stanza per step,
 * oldest sender first. ParseStatus reads only child texts and "from"; an unavailable presence
 * yields just the Jid.
 */
#include "statusintask.h"

#include "JingleConstants.h"
#include "talk/xmpp/constants.h"

namespace buzz {

namespace {

// Only the exact text "true" counts; "True" or "1" read as false.
bool IsTrue(const XmlElement* stanza, const QName& name) { return stanza->TextNamed(name) == "true"; }

bool Contains(const std::string& text, const char* needle) { return text.find(needle) != std::string::npos; }

}  // namespace

StatusInTask::StatusInTask(XmppTaskParentInterface* parent) : XmppTask(parent, XmppEngine::HL_TYPE) {}

StatusInTask::~StatusInTask() = default;

bool StatusInTask::IsStatusPresence(const XmlElement* stanza) {
  if (stanza->Name() != QName(QN_PRESENCE)) return false;
  return !stanza->HasAttr(QN_TYPE) || stanza->Attr(QN_TYPE) == STR_UNAVAILABLE;
}

bool StatusInTask::HandleStanza(const XmlElement* stanza) {
  if (!IsStatusPresence(stanza)) return false;
  QueueStanza(stanza);
  return true;
}

void StatusInTask::QueueStanza(const XmlElement* stanza) {
  // operator[] makes an empty slot for a new sender, and only then is the sender queued. So
  // presences from A, B, A queue the senders A and B, with A's second stanza waiting.
  std::unique_ptr<XmlElement>& slot = waiting_[stanza->Attr(QN_FROM)];
  if (!slot) senders_.push_back(stanza->Attr(QN_FROM));
  slot = std::make_unique<XmlElement>(*stanza);
  Wake();
}

int StatusInTask::ProcessStart() {
  if (senders_.empty()) return STATE_BLOCKED;
  auto it = waiting_.find(senders_.front());
  senders_.pop_front();
  // senders_ and waiting_ always hold the same names, so find cannot miss here.
  std::unique_ptr<XmlElement> stanza = std::move(it->second);
  waiting_.erase(it);
  SignalStatusUpdate(ParseStatus(stanza.get()));
  // Returning to the start state drains one sender per step until senders_ is empty, and then the
  // task blocks.
  return STATE_START;
}

Status StatusInTask::ParseStatus(const XmlElement* stanza) {
  Status s;
  // An invalid "from" parses to an empty Jid.
  s.jid = Jid(stanza->Attr(QN_FROM));
  // An unavailable presence keeps every other field at its default.
  if (stanza->Attr(QN_TYPE) == STR_UNAVAILABLE) return s;

  s.available = true;
  const XmlElement* caps = stanza->FirstNamed(QN_CAPS_C);
  s.capsMatched = caps && caps->Attr(QN_NODE) == CorvaneCapsNode();
  s.hostname = stanza->TextNamed(QN_NICKNAME);
  s.ostype = stanza->TextNamed(QN_TYPE);
  s.servicename = stanza->TextNamed(QN_ID);
  s.sshEnabled = IsTrue(stanza, QN_CORVANE_SSHENABLED);
  if (s.sshEnabled) {
    s.sshUsername = stanza->TextNamed(QN_CORVANE_SSHUSERNAME);
    // The port is replaced only when the element exists, so an SSH-enabled presence without one
    // keeps "0".
    if (stanza->FirstNamed(QN_CORVANE_SSHTUNNELPORT)) s.sshTunnelPort = stanza->TextNamed(QN_CORVANE_SSHTUNNELPORT);
  }
  s.supportsDHAuthentication = IsTrue(stanza, QN_CORVANE_SUPPORTSDHAUTHENTICATION);
  if (s.supportsDHAuthentication) s.macUsername = stanza->TextNamed(QN_CORVANE_MACUSERNAME);
  s.osVersion = stanza->TextNamed(QN_CORVANE_OSVERSION);
  s.vncVersion = stanza->TextNamed(QN_CORVANE_VNCVERSION);
  s.autoManageVNCPwd = IsTrue(stanza, QN_CORVANE_AUTOMANAGEVNCPWD);
  s.encryptionEnabled = IsTrue(stanza, QN_CORVANE_ENCRYPTIONENABLED);
  s.colorSettings = stanza->TextNamed(QN_CORVANE_COLORSETTINGS);
  s.hostMacAddress = stanza->TextNamed(QN_CORVANE_HOSTMACADDRESS);
  s.routerMacAddress = stanza->TextNamed(QN_CORVANE_ROUTERMACADDRESS);

  const std::string jid_text = s.jid.Str();
  s.isServer = stanza->FirstNamed(QN_XMLNS_SERVER) || stanza->FirstNamed(QN_CORVANE_SERVER) ||
               Contains(jid_text, "prc") || Contains(jid_text, "srv_vnc");
  s.isClient = stanza->FirstNamed(QN_XMLNS_CLIENT) || stanza->FirstNamed(QN_CORVANE_CLIENT);
  s.appname = stanza->TextNamed(QN_NAME);
  s.version = stanza->TextNamed(QN_VERSION);
  s.hostId = stanza->TextNamed(QN_CORVANE_HOSTID);
  // This rests only on "srv_vnc" appearing in the JID text.
  s.needsUpgrade = Contains(jid_text, "srv_vnc");
  return s;
}

}  // namespace buzz
