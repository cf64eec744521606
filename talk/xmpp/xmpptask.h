// buzz::XmppTask: a task of an XMPP client's tree that sends stanzas and,
// with a handler level other than HL_NONE, is offered incoming stanzas.
//
// A task registers with the client when it is created, so tasks of one
// level see stanzas in creation order. HandleStanza claims a stanza by
// returning true; the usual pattern copies it with QueueStanza (which wakes
// the task) and takes it in ProcessStart/ProcessResponse with NextStanza.
// Tasks live on the client's thread; creating and starting one from another
// thread is safe only while that thread runs no task of the tree.
#ifndef TALK_XMPP_XMPPTASK_H_
#define TALK_XMPP_XMPPTASK_H_

#include <deque>
#include <map>
#include <memory>
#include <string>

#include "talk/base/sigslot.h"
#include "talk/base/task.h"
#include "talk/xmpp/jid.h"
#include "talk/xmpp/qname.h"
#include "talk/xmpp/xmppengine.h"

namespace buzz {

class XmlElement;
class XmppTask;

// RFC 6120 8.3.3 conditions, for SendStanzaError.
enum XmppStanzaError {
  XSE_BAD_REQUEST,
  XSE_CONFLICT,
  XSE_FEATURE_NOT_IMPLEMENTED,
  XSE_FORBIDDEN,
  XSE_GONE,
  XSE_INTERNAL_SERVER_ERROR,
  XSE_ITEM_NOT_FOUND,
  XSE_JID_MALFORMED,
  XSE_NOT_ACCEPTABLE,
  XSE_NOT_ALLOWED,
  XSE_PAYMENT_REQUIRED,
  XSE_RECIPIENT_UNAVAILABLE,
  XSE_REDIRECT,
  XSE_REGISTRATION_REQUIRED,
  XSE_SERVER_NOT_FOUND,
  XSE_SERVER_TIMEOUT,
  XSE_RESOURCE_CONSTRAINT,
  XSE_SERVICE_UNAVAILABLE,
  XSE_SUBSCRIPTION_REQUIRED,
  XSE_UNDEFINED_CONDITION,
  XSE_UNEXPECTED_REQUEST,
};

// What tasks need of the client.
class XmppClientInterface {
 public:
  virtual ~XmppClientInterface() = default;
  virtual XmppEngine::State GetState() const = 0;
  // The full JID bound at login.
  virtual const Jid& jid() const = 0;
  virtual std::string NextId() = 0;
  virtual XmppReturnStatus SendStanza(const XmlElement* stanza) = 0;
  virtual XmppReturnStatus SendStanzaError(const XmlElement* original, XmppStanzaError code,
                                           const std::string& text) = 0;
  virtual void AddXmppTask(XmppTask* task, XmppEngine::HandlerLevel level) = 0;
  virtual void RemoveXmppTask(XmppTask* task) = 0;
  // The client's connection has closed; its tasks end.
  sigslot::signal0<> SignalDisconnected;
};

// A task under which XMPP tasks can be created: the client itself, or an
// XMPP task that groups others.
class XmppTaskParentInterface : public talk_base::Task {
 public:
  explicit XmppTaskParentInterface(talk_base::TaskParent* parent) : Task(parent) {}
  virtual XmppClientInterface* GetClient() = 0;
};

class XmppTaskBase : public XmppTaskParentInterface {
 public:
  explicit XmppTaskBase(XmppTaskParentInterface* parent);
  XmppClientInterface* GetClient() override { return parent_->GetClient(); }

 protected:
  XmppTaskParentInterface* parent_;
};

class XmppTask : public XmppTaskBase, public XmppStanzaHandler, public sigslot::has_slots<> {
 public:
  XmppTask(XmppTaskParentInterface* parent, XmppEngine::HandlerLevel level = XmppEngine::HL_NONE);

  // Stanzas one sender ("from") may have waiting in one task's queue.
  static constexpr size_t kMaxQueuedPerSender = 64;
  ~XmppTask() override;

  // The id the task got from the client's counter when it was created.
  const std::string& task_id() const { return id_; }
  void set_task_id(const std::string& id) { id_ = id; }

 protected:
  XmppReturnStatus SendStanza(const XmlElement* stanza);
  XmppReturnStatus SendStanzaError(const XmlElement* original, XmppStanzaError code, const std::string& text);

  // Ends the task's registration with the client; overrides must call it.
  void Stop() override;
  bool HandleStanza(const XmlElement* stanza) override;
  virtual void OnDisconnect();

  // Keeps a copy of the stanza and wakes the task. One sender may have at
  // most kMaxQueuedPerSender stanzas waiting here; beyond that a stanza is
  // dropped (an iq request is answered with resource-constraint).
  virtual void QueueStanza(const XmlElement* stanza);
  // The oldest queued stanza, owned by the task until the next call; null
  // when the queue is empty.
  const XmlElement* NextStanza();

  bool MatchStanzaFrom(const XmlElement* stanza, const Jid& match_jid);
  // A result or error iq for task_id from to (or from the server or our own
  // bare JID when to is the bare account, as servers answer for it).
  bool MatchResponseIq(const XmlElement* stanza, const Jid& to, const std::string& task_id);
  static bool MatchRequestIq(const XmlElement* stanza, const std::string& type, const QName& qn);
  // An iq of the given type with the id; "to" only for a valid to.
  static XmlElement* MakeIq(const std::string& type, const Jid& to, const std::string& id);
  static XmlElement* MakeIqResult(const XmlElement* query);

 private:
  void StopImpl();

  std::string id_;
  bool registered_ = false;
  std::deque<std::unique_ptr<XmlElement>> stanza_queue_;
  std::map<std::string, size_t> queued_from_;  // waiting stanzas by "from"; no zero entries
  std::unique_ptr<XmlElement> next_stanza_;
};

}  // namespace buzz

#endif  // TALK_XMPP_XMPPTASK_H_
