// Owns the tunnel sessions, routes incoming Jingle/GINGLE iqs to them and
// hands their outgoing stanzas to the SessionManagerTask. Lives on the
// signalling (engine) thread.
#ifndef TALK_SESSION_SESSIONMANAGER_H_
#define TALK_SESSION_SESSIONMANAGER_H_

#include <map>
#include <memory>
#include <string>

#include "talk/base/messagehandler.h"
#include "talk/base/sigslot.h"
#include "talk/session/session.h"
#include "talk/xmpp/jid.h"

namespace buzz {
class XmlElement;
}
namespace talk_base {
class Thread;
}

namespace cricket {

class HttpPortAllocator;

// Handles the sessions of one description namespace.
class SessionClient {
 public:
  virtual ~SessionClient() = default;
  // received_initiate: an offer from a peer, else our own CreateSession.
  virtual void OnSessionCreate(Session* session, bool received_initiate) = 0;
  // The session is about to be destroyed; drop every pointer to it.
  virtual void OnSessionDestroy(Session* session) = 0;
};

class SessionManager : public talk_base::MessageHandler, public sigslot::has_slots<> {
 public:
  static constexpr int kDefaultMessageTimeoutMs = 15000;
  static constexpr int kDefaultWritableTimeoutMs = 50000;
  // Sessions one peer (full JID) may hold here at once, ended ones that
  // still wait for their last answer included; further offers are refused.
  static constexpr size_t kMaxSessionsPerPeer = 32;

  SessionManager(HttpPortAllocator* allocator, talk_base::Thread* signaling_thread);
  ~SessionManager() override;

  HttpPortAllocator* port_allocator() const { return allocator_; }
  talk_base::Thread* signaling_thread() const { return thread_; }

  // The one place the two time-outs come from; tests shorten them.
  void set_timeouts(int message_timeout_ms, int writable_timeout_ms) {
    message_timeout_ms_ = message_timeout_ms;
    writable_timeout_ms_ = writable_timeout_ms;
  }
  int message_timeout_ms() const { return message_timeout_ms_; }
  int writable_timeout_ms() const { return writable_timeout_ms_; }

  void AddClient(const std::string& content_type, SessionClient* client);
  void RemoveClient(const std::string& content_type);

  Session* CreateSession(const buzz::Jid& local_name, const std::string& content_type);
  // Destroys the session later, on the signalling thread; terminates it first
  // when it is still running.
  void DestroySession(Session* session);
  void TerminateAll();

  // Incoming iq set with a Jingle or GINGLE child; answers it.
  bool IsSessionMessage(const buzz::XmlElement* stanza) const;
  void OnIncomingMessage(const buzz::XmlElement* stanza);
  // A result or error for one of our messages; false when it is not ours.
  bool OnIncomingResponse(const buzz::XmlElement* stanza);

  // Signalling: a session has something to send and signalling is not ready.
  sigslot::signal0<> SignalRequestSignaling;
  void OnSignalingReady();
  bool signaling_ready() const { return signaling_ready_; }

  // Every stanza to send; the task connects here.
  sigslot::signal2<SessionManager*, const buzz::XmlElement*> SignalOutgoingMessage;

  // Emitted by the destructor, so that the task stops using the manager.
  sigslot::signal1<SessionManager*> SignalDestroyed;

  void OnMessage(talk_base::Message* msg) override;

 private:
  friend class Session;
  struct Pending {
    std::string sid;
    std::string to;
    ActionType action;
  };

  void SendSessionMessage(Session* session, const SessionMessage& msg);
  // Never copies the offending payload back.
  void SendIqError(const buzz::XmlElement* stanza, const char* condition, const char* type = "cancel");
  void SendIqResult(const buzz::XmlElement* stanza);
  void RequestSignaling() { SignalRequestSignaling(); }
  Session* Find(const std::string& sid);

  HttpPortAllocator* allocator_;
  talk_base::Thread* thread_;
  int message_timeout_ms_ = kDefaultMessageTimeoutMs;
  int writable_timeout_ms_ = kDefaultWritableTimeoutMs;
  bool signaling_ready_ = false;
  std::map<std::string, SessionClient*> clients_;
  std::map<std::string, std::unique_ptr<Session>> sessions_;
  std::map<std::string, Pending> pending_;
  unsigned next_id_ = 0;
};

}  // namespace cricket

#endif  // TALK_SESSION_SESSIONMANAGER_H_
