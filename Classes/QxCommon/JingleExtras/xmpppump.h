// XmppPump: the task runner that owns the engine's XMPP client and runs the
// client and its child tasks (status, stanza, ping and relay-information
// tasks) on the engine thread.
//
// Lives on the engine thread. WakeTasks may run on any thread whose current
// library thread is the engine thread (the engine points the host's main
// thread there), since it only posts.
#ifndef JINGLEEXTRAS_XMPPPUMP_H_
#define JINGLEEXTRAS_XMPPPUMP_H_

#include "talk/base/messagehandler.h"
#include "talk/base/taskrunner.h"
#include "talk/xmpp/xmppclient.h"
#include "talk/xmpp/xmppengine.h"

namespace buzz {
class AsyncSocket;
class PreXmppAuth;
class XmlElement;
class XmppClientSettings;
}  // namespace buzz

class XmppPumpNotify {
 public:
  virtual ~XmppPumpNotify() = default;
  virtual void OnStateChange(buzz::XmppEngine::State state) = 0;
};

class XmppPump : public talk_base::MessageHandler, public talk_base::TaskRunner {
 public:
  // notify is not owned and may be null.
  explicit XmppPump(XmppPumpNotify* notify = nullptr);
  ~XmppPump() override;

  // The runner deletes the client once it has finished; ask AllChildrenDone()
  // before touching it after a close.
  buzz::XmppClient* client() { return client_; }

  // Takes socket and pre_auth (either may be null) unless the client has
  // already finished.
  void DoLogin(const buzz::XmppClientSettings& settings, buzz::AsyncSocket* socket, buzz::PreXmppAuth* auth);
  // Ends the connection; an open client reports STATE_CLOSED before this returns.
  void DoDisconnect();
  buzz::XmppReturnStatus SendStanza(const buzz::XmlElement* stanza);

  void OnStateChange(buzz::XmppEngine::State state);
  buzz::XmppEngine::State state() const { return state_; }

  void WakeTasks() override;
  int64 CurrentTime() override;
  void OnMessage(talk_base::Message* msg) override;

 protected:
  // A task's time-out fires on time, not at whatever wakes the runner next.
  void OnTimeoutChange() override;

 private:
  buzz::XmppClient* client_;
  buzz::XmppEngine::State state_ = buzz::XmppEngine::STATE_NONE;
  XmppPumpNotify* notify_;
};

#endif  // JINGLEEXTRAS_XMPPPUMP_H_
