/*
 * Provides what tasks that exchange stanzas through the XMPP client have in common. Each task
 * takes an id from the client when built, registers with the client at the given handler level
 * unless that level is HL_NONE, and aborts when the client signals a disconnect. Stanzas passed to
 * QueueStanza are copied into a queue capped per sender and taken one at a time with NextStanza.
 * Helpers match responses and requests by type, id, sender and first child, and build IQ elements.
 * Unregistering happens in StopImpl, which both Stop and the destructor call.
 */
#include "talk/xmpp/xmpptask.h"

#include "talk/base/logging.h"
#include "talk/xmpp/constants.h"
#include "talk/xmpp/xmlelement.h"

namespace buzz {

XmppTaskBase::XmppTaskBase(XmppTaskParentInterface* parent) : XmppTaskParentInterface(parent), parent_(parent) {}

XmppTask::XmppTask(XmppTaskParentInterface* parent, XmppEngine::HandlerLevel level) : XmppTaskBase(parent) {
  XmppClientInterface* client = GetClient();
  // Each task draws its id once, from the client's counter.
  id_ = client->NextId();
  if (level != XmppEngine::HL_NONE) {
    client->AddXmppTask(this, level);
    registered_ = true;
  }
  client->SignalDisconnected.connect(this, &XmppTask::OnDisconnect);
}

XmppTask::~XmppTask() { StopImpl(); }

void XmppTask::StopImpl() {
  // The client outlives its running children: a finishing client aborts
  // them first, so it is still there when they stop.
  if (registered_) {
    // registered_ is cleared first, so the destructor's call after Stop does not remove the task a
    // second time.
    registered_ = false;
    GetClient()->RemoveXmppTask(this);
  }
}

void XmppTask::Stop() {
  StopImpl();
  Task::Stop();
}

void XmppTask::OnDisconnect() { Abort(); }

bool XmppTask::HandleStanza(const XmlElement*) { return false; }

XmppReturnStatus XmppTask::SendStanza(const XmlElement* stanza) {
  // Once the task is done nothing more goes out, and callers get XMPP_RETURN_BADSTATE.
  if (IsDone()) return XMPP_RETURN_BADSTATE;
  return GetClient()->SendStanza(stanza);
}

XmppReturnStatus XmppTask::SendStanzaError(const XmlElement* original, XmppStanzaError code,
                                           const std::string& text) {
  if (IsDone()) return XMPP_RETURN_BADSTATE;
  return GetClient()->SendStanzaError(original, code, text);
}

void XmppTask::QueueStanza(const XmlElement* stanza) {
  const std::string& from = stanza->Attr(QN_FROM);
  // operator[] creates a zero count for a new sender. All stanzas without from share the
  // empty-string key and so share one cap.
  size_t& waiting = queued_from_[from];
  if (waiting >= kMaxQueuedPerSender) {
    LOG(LS_WARNING) << "Dropping a stanza: too many waiting from one sender";
    const std::string& type = stanza->Attr(QN_TYPE);
    // An iq get or set needs an answer, so a dropped request gets a resource-constraint error.
    // Dropped messages, presences and IQ replies are discarded silently.
    if (stanza->Name() == QName(QN_IQ) && (type == STR_GET || type == STR_SET))
      SendStanzaError(stanza, XSE_RESOURCE_CONSTRAINT, std::string());
    return;
  }
  ++waiting;
  stanza_queue_.emplace_back(new XmlElement(*stanza));
  Wake();
}

const XmlElement* XmppTask::NextStanza() {
  if (stanza_queue_.empty()) {
    // Resetting here frees the stanza returned last, so a pointer from NextStanza stays valid only
    // until the next call.
    next_stanza_.reset();
    return nullptr;
  }
  next_stanza_ = std::move(stanza_queue_.front());
  stanza_queue_.pop_front();
  auto it = queued_from_.find(next_stanza_->Attr(QN_FROM));
  // The count drops by one for each stanza taken, and the entry is erased at zero. The map
  // therefore holds only senders that have stanzas waiting.
  if (it != queued_from_.end() && --it->second == 0) queued_from_.erase(it);
  return next_stanza_.get();
}

bool XmppTask::MatchStanzaFrom(const XmlElement* stanza, const Jid& match_jid) {
  Jid from(stanza->Attr(QN_FROM));
  if (from == match_jid) return true;
  // A stanza without from comes from the server on the account's behalf
  // (RFC 6120 8.1.2.1), which matches the account's own bare JID.
  if (!stanza->HasAttr(QN_FROM) && match_jid == GetClient()->jid().BareJid()) return true;
  return false;
}

bool XmppTask::MatchResponseIq(const XmlElement* stanza, const Jid& to, const std::string& task_id) {
  if (stanza->Name() != QName(QN_IQ) || stanza->Attr(QN_ID) != task_id) return false;
  const std::string& type = stanza->Attr(QN_TYPE);
  if (type != STR_RESULT && type != STR_ERROR) return false;
  if (!to.IsValid()) {
    // Sent without "to": the server (or our own account) answers, with no
    // from or with our bare or full JID.
    if (!stanza->HasAttr(QN_FROM)) return true;
    Jid from(stanza->Attr(QN_FROM));
    const Jid& own = GetClient()->jid();
    // With own JID u@host/r, a reply from u@host/r, from u@host, from host or with no from all
    // match.
    return from == own || from == own.BareJid() || from == Jid(own.domain());
  }
  return MatchStanzaFrom(stanza, to);
}

bool XmppTask::MatchRequestIq(const XmlElement* stanza, const std::string& type, const QName& qn) {
  if (stanza->Name() != QName(QN_IQ) || stanza->Attr(QN_TYPE) != type) return false;
  // Only the first child element is compared, so an iq whose qn child comes second does not match.
  const XmlElement* child = stanza->FirstElement();
  return child && child->Name() == qn;
}

XmlElement* XmppTask::MakeIq(const std::string& type, const Jid& to, const std::string& id) {
  auto* iq = new XmlElement(QN_IQ);
  iq->SetAttr(QN_TYPE, type);
  if (to.IsValid()) iq->SetAttr(QN_TO, to.Str());
  iq->SetAttr(QN_ID, id);
  return iq;
}

XmlElement* XmppTask::MakeIqResult(const XmlElement* query) {
  auto* result = new XmlElement(QN_IQ);
  result->SetAttr(QN_TYPE, STR_RESULT);
  // A query without from gets a result without to.
  if (query->HasAttr(QN_FROM)) result->SetAttr(QN_TO, query->Attr(QN_FROM));
  result->SetAttr(QN_ID, query->Attr(QN_ID));
  return result;
}

}  // namespace buzz
