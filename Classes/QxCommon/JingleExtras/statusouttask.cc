#include "statusouttask.h"

#include "JingleConstants.h"
#include "stanzautils.h"
#include "talk/xmpp/constants.h"

namespace buzz {

namespace {

const char kSharedStatusId[] = "ss-1";
const char kSharedStatusVersion[] = "2";

void AddInherited(XmlElement* parent, const QName& name, const std::string& text) {
  auto* child = new XmlElement(name);
  child->SetBodyText(text);
  parent->AddElement(child);
}

const char* Flag(bool value) { return value ? "true" : "false"; }

}  // namespace

// Watches for the server's answer to its own presence, so that a refused one
// can be sent once more in the strict form.
StatusOutTask::StatusOutTask(XmppTaskParentInterface* parent) : XmppTask(parent, XmppEngine::HL_TYPE) {}

StatusOutTask::~StatusOutTask() = default;

int StatusOutTask::Send(const Status& status) {
  const Jid& own = GetClient()->jid();
  Jid disco_to(CorvaneDiscoDomain().empty() ? own.domain() : CorvaneDiscoDomain());
  disco_query_.reset(TranslateDiscoQuery(disco_to, task_id()));
  shared_status_query_.reset(TranslateSharedStatusQuery(own.BareJid()));
  presence_.reset(TranslateStatus(status));
  return 0;
}

int StatusOutTask::ProcessStart() {
  for (const auto* stanza : {disco_query_.get(), shared_status_query_.get(), presence_.get()}) {
    if (!stanza || SendStanza(stanza) != XMPP_RETURN_OK) return STATE_ERROR;
  }
  // Only an available presence carries <show>; nothing to mend otherwise.
  if (!presence_->FirstNamed(QN_SHOW)) return STATE_DONE;
  waiting_ = true;
  set_timeout_seconds(kRefusalWaitSeconds);
  return STATE_RESPONSE;
}

bool StatusOutTask::HandleStanza(const XmlElement* stanza) {
  if (!waiting_ || !IsPresenceRefusal(stanza, GetClient()->jid())) return false;
  waiting_ = false;
  QueueStanza(stanza);
  return true;
}

int StatusOutTask::ProcessResponse() {
  if (!NextStanza()) return STATE_BLOCKED;
  // Servers that hold to RFC 6121 refuse "offline" as a <show> value and
  // then never count the resource as available. The same presence without
  // <show> is valid everywhere; those who accepted the first never see this.
  presence_->ClearNamedChildren(QN_SHOW);
  return SendStanza(presence_.get()) == XMPP_RETURN_OK ? STATE_DONE : STATE_ERROR;
}

bool StatusOutTask::IsPresenceRefusal(const XmlElement* stanza, const Jid& own) {
  if (stanza->Name() != QName(QN_PRESENCE) || stanza->Attr(QN_TYPE) != STR_ERROR) return false;
  // The answer to a broadcast presence comes from our own server, for our
  // own account, or without "from"; a contact's error is no answer to it.
  if (!stanza->HasAttr(QN_FROM)) return true;
  const Jid from(stanza->Attr(QN_FROM));
  return from == own || from == own.BareJid() || from == Jid(own.domain());
}

XmlElement* StatusOutTask::TranslateStatus(const Status& s) {
  auto* presence = new XmlElement(QN_PRESENCE);
  if (!s.available) {
    presence->SetAttr(QN_TYPE, STR_UNAVAILABLE);
    return presence;
  }
  AddDeclaredChild(presence, QN_NICKNAME, s.hostname);
  AddDeclaredChild(presence, QN_TYPE, s.ostype);
  AddDeclaredChild(presence, QN_ID, s.servicename);
  // Only the empty-namespace forms: an element bound to the xmlns namespace
  // ("<xmlns:server xmlns='http://www.w3.org/2000/xmlns/'/>") breaks the
  // Namespaces in XML rules, and expat-based servers (prosody) end the whole
  // stream as not-well-formed. Readers take either form.
  if (s.isServer) AddDeclaredChild(presence, QN_CORVANE_SERVER, "");
  if (s.isClient) AddDeclaredChild(presence, QN_CORVANE_CLIENT, "");
  AddInherited(presence, QN_SHOW, "offline");
  auto* invisible = new XmlElement(QN_INVISIBLE);
  invisible->SetAttr(QN_VALUE, "true");
  presence->AddElement(invisible);
  AddInherited(presence, QN_PRIORITY, "-127");
  AddDeclaredChild(presence, QN_NAME, s.appname);
  AddDeclaredChild(presence, QN_VERSION, s.version);
  AddDeclaredChild(presence, QN_CORVANE_SSHENABLED, Flag(s.sshEnabled));
  if (s.sshEnabled) {
    AddDeclaredChild(presence, QN_CORVANE_SSHUSERNAME, s.sshUsername);
    AddDeclaredChild(presence, QN_CORVANE_SSHTUNNELPORT, s.sshTunnelPort);
  }
  AddDeclaredChild(presence, QN_CORVANE_SUPPORTSDHAUTHENTICATION, Flag(s.supportsDHAuthentication));
  if (s.supportsDHAuthentication) AddDeclaredChild(presence, QN_CORVANE_MACUSERNAME, s.macUsername);
  AddDeclaredChild(presence, QN_CORVANE_VNCVERSION, s.vncVersion);
  AddDeclaredChild(presence, QN_CORVANE_OSVERSION, s.osVersion);
  AddDeclaredChild(presence, QN_CORVANE_AUTOMANAGEVNCPWD, Flag(s.autoManageVNCPwd));
  AddDeclaredChild(presence, QN_CORVANE_ENCRYPTIONENABLED, Flag(s.encryptionEnabled));
  if (!s.colorSettings.empty()) AddDeclaredChild(presence, QN_CORVANE_COLORSETTINGS, s.colorSettings);
  AddDeclaredChild(presence, QN_CORVANE_HOSTMACADDRESS, s.hostMacAddress);
  AddDeclaredChild(presence, QN_CORVANE_ROUTERMACADDRESS, s.routerMacAddress);
  if (!s.hostId.empty()) AddDeclaredChild(presence, QN_CORVANE_HOSTID, s.hostId);
  return presence;
}

XmlElement* StatusOutTask::TranslateDiscoQuery(const Jid& to, const std::string& id) {
  XmlElement* iq = MakeIq(STR_GET, to, id);
  iq->AddElement(new XmlElement(QN_DISCO_INFO_QUERY, true));
  return iq;
}

XmlElement* StatusOutTask::TranslateSharedStatusQuery(const Jid& account) {
  XmlElement* iq = MakeIq(STR_GET, account, kSharedStatusId);
  auto* query = new XmlElement(QN_SHARED_STATUS_QUERY, true);
  query->SetAttr(QN_VERSION, kSharedStatusVersion);
  iq->AddElement(query);
  return iq;
}

}  // namespace buzz
