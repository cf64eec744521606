/*
 * Keeps every session keyed by its id, turns incoming Jingle or GINGLE iq sets into calls on the
 * matching session, and sends each session's messages as iq sets whose answers it matches back by
 * iq id. Each outgoing set gets a pending entry and a delayed timeout message. Whichever of the
 * answer or the timeout comes first removes the entry, so the later one finds nothing. Clients
 * registered per content type hear of sessions being created and destroyed, and destruction is
 * deferred through a posted message.
 */
#include "talk/session/sessionmanager.h"

#include "talk/base/helpers.h"
#include "talk/base/logging.h"
#include "talk/base/messagequeue.h"
#include "talk/base/thread.h"
#include "talk/xmpp/constants.h"
#include "talk/xmpp/xmlelement.h"

namespace cricket {

namespace {

enum { MSG_RESPONSE_TIMEOUT = 1, MSG_DESTROY_SESSION };

using buzz::QName;
using buzz::XmlElement;

}  // namespace

SessionManager::SessionManager(HttpPortAllocator* allocator, talk_base::Thread* signaling_thread)
    : allocator_(allocator), thread_(signaling_thread) {}

SessionManager::~SessionManager() {
  // Drops the timeouts and destroy requests still queued for this handler, so none is delivered to
  // a destroyed manager.
  thread_->Clear(this);
  // Clients hear of every session's end before it goes.
  for (auto& [sid, session] : sessions_) {
    auto it = clients_.find(session->content_type());
    if (it != clients_.end()) it->second->OnSessionDestroy(session.get());
  }
  sessions_.clear();
  SignalDestroyed(this);
}

void SessionManager::AddClient(const std::string& content_type, SessionClient* client) {
  clients_[content_type] = client;
}

void SessionManager::RemoveClient(const std::string& content_type) { clients_.erase(content_type); }

Session* SessionManager::CreateSession(const buzz::Jid& local_name, const std::string& content_type) {
  std::string sid;
  // Draws random ids until one is free, so a new session never shares an id with a live or not yet
  // destroyed one.
  do {
    sid = std::to_string(talk_base::CreateRandomId());
  } while (sessions_.count(sid));
  // Created with an empty remote JID and true, where an incoming offer passes false and the
  // sender's JID.
  auto* session = new Session(this, sid, local_name, buzz::Jid(), true, content_type);
  sessions_[sid].reset(session);
  auto it = clients_.find(content_type);
  if (it != clients_.end()) it->second->OnSessionCreate(session, false);
  return session;
}

void SessionManager::DestroySession(Session* session) {
  if (!session) return;
  if (!session->ended()) {
    session->Terminate();
    return;  // Terminate comes back here
  }
  // Posted rather than deleted here, so a session that calls this from its own code is not freed
  // under itself.
  thread_->Post(this, MSG_DESTROY_SESSION, new talk_base::TypedMessageData<std::string>(session->id()));
}

void SessionManager::TerminateAll() {
  // Pointers are gathered first so the map is not being walked while each session runs Terminate.
  std::vector<Session*> running;
  for (auto& [sid, session] : sessions_)
    if (!session->ended()) running.push_back(session.get());
  for (Session* s : running) s->Terminate();
}

void SessionManager::OnSignalingReady() {
  signaling_ready_ = true;
  std::vector<Session*> all;
  for (auto& [sid, session] : sessions_) all.push_back(session.get());
  for (Session* s : all) s->OnSignalingReady();
}

bool SessionManager::IsSessionMessage(const XmlElement* stanza) const {
  if (stanza->Name() != buzz::QN_IQ || stanza->Attr(buzz::QN_TYPE) != buzz::STR_SET) return false;
  return stanza->FirstNamed(QName(NS_JINGLE, "jingle")) || stanza->FirstNamed(QName(NS_GINGLE, "session"));
}

Session* SessionManager::Find(const std::string& sid) {
  auto it = sessions_.find(sid);
  return it == sessions_.end() ? nullptr : it->second.get();
}

void SessionManager::OnIncomingMessage(const XmlElement* stanza) {
  SessionMessage msg;
  // An unparsable message, or an action outside the four known ones, gets bad-request and reaches
  // no session.
  if (!ParseSessionMessage(stanza, &msg) || msg.action == ACTION_UNKNOWN) {
    SendIqError(stanza, "bad-request");
    return;
  }
  // The server stamps the sender; that, not the initiator attribute, names
  // the peer.
  const buzz::Jid from(stanza->Attr(buzz::QN_FROM));
  // A sender without a resource cannot match a session's remote full JID, so it is refused.
  if (!from.IsFull()) {
    SendIqError(stanza, "bad-request");
    return;
  }
  Session* session = Find(msg.sid);
  if (msg.action == ACTION_SESSION_INITIATE) {
    if (session) {
      SendIqError(stanza, "conflict");
      return;
    }
    size_t held = 0;
    // Counts sessions already held with this exact full JID; with the limit at 32, an offer
    // arriving while 32 are held is refused with a wait-type error.
    for (const auto& [sid, s] : sessions_) {
      if (s->remote_name() == from) ++held;
    }
    if (held >= kMaxSessionsPerPeer) {
      LOG(LS_WARNING) << "Refusing a session offer: " << held << " sessions with one peer already";
      SendIqError(stanza, "resource-constraint", "wait");
      return;
    }
    auto it = clients_.find(msg.description_ns);
    const buzz::Jid to(stanza->Attr(buzz::QN_TO));
    // The receiving JID becomes the local name; without a client for the offered namespace the
    // session is typed as a tunnel so it can still be rejected through the normal path.
    session = new Session(this, msg.sid, to, from, false,
                          it == clients_.end() ? std::string(NS_TUNNEL) : msg.description_ns);
    sessions_[msg.sid].reset(session);
    // The session takes in the offer before anything is sent, and the iq result goes out before
    // any reject, so the peer sees its offer acknowledged first.
    session->OnIncoming(msg);
    SendIqResult(stanza);
    if (it == clients_.end() || !msg.has_transport) {
      LOG(LS_INFO) << "Session " << msg.sid << ": offer of unknown content " << msg.description_ns;
      session->Reject("incompatible-parameters");
      return;
    }
    it->second->OnSessionCreate(session, true);
    return;
  }
  // Anything but an offer needs a live session whose remote JID equals the sender; a message from
  // any other JID is answered as if the session did not exist.
  if (!session || session->ended() || session->remote_name() != from) {
    SendIqError(stanza, "item-not-found");
    return;
  }
  SendIqResult(stanza);
  session->OnIncoming(msg);
}

bool SessionManager::OnIncomingResponse(const XmlElement* stanza) {
  if (stanza->Name() != buzz::QN_IQ) return false;
  const std::string& type = stanza->Attr(buzz::QN_TYPE);
  if (type != buzz::STR_RESULT && type != buzz::STR_ERROR) return false;
  auto it = pending_.find(stanza->Attr(buzz::QN_ID));
  if (it == pending_.end()) return false;
  // The answer must come from the JID the set went to; otherwise it is left for other handlers.
  if (buzz::Jid(stanza->Attr(buzz::QN_FROM)) != buzz::Jid(it->second.to)) return false;
  // Copied and erased before the session is told, so the later timeout finds no entry and the
  // session may send again inside OnResponse.
  Pending p = it->second;
  pending_.erase(it);
  if (Session* session = Find(p.sid)) session->OnResponse(p.action, type == buzz::STR_RESULT);
  return true;
}

void SessionManager::SendSessionMessage(Session* session, const SessionMessage& msg) {
  std::string id = "cr" + std::to_string(++next_id_);
  XmlElement iq(buzz::QN_IQ);
  iq.SetAttr(buzz::QN_TYPE, buzz::STR_SET);
  iq.SetAttr(buzz::QN_TO, session->remote_name().Str());
  iq.SetAttr(buzz::QN_ID, id);
  iq.AddElement(WriteSessionMessage(msg));
  pending_[id] = Pending{session->id(), session->remote_name().Str(), msg.action};
  thread_->PostDelayed(message_timeout_ms_, this, MSG_RESPONSE_TIMEOUT,
                       new talk_base::TypedMessageData<std::string>(id));
  // The element lives on the stack, so listeners must send or copy it during the signal.
  SignalOutgoingMessage(this, &iq);
}

void SessionManager::SendIqResult(const XmlElement* stanza) {
  XmlElement iq(buzz::QN_IQ);
  iq.SetAttr(buzz::QN_TYPE, buzz::STR_RESULT);
  iq.SetAttr(buzz::QN_TO, stanza->Attr(buzz::QN_FROM));
  iq.SetAttr(buzz::QN_ID, stanza->Attr(buzz::QN_ID));
  SignalOutgoingMessage(this, &iq);
}

void SessionManager::SendIqError(const XmlElement* stanza, const char* condition, const char* type) {
  XmlElement iq(buzz::QN_IQ);
  iq.SetAttr(buzz::QN_TYPE, buzz::STR_ERROR);
  iq.SetAttr(buzz::QN_TO, stanza->Attr(buzz::QN_FROM));
  iq.SetAttr(buzz::QN_ID, stanza->Attr(buzz::QN_ID));
  auto* error = new XmlElement(buzz::QN_ERROR);
  error->SetAttr(buzz::QN_TYPE, type);
  error->AddElement(new XmlElement(QName(NS_STANZAS, condition), true));
  iq.AddElement(error);
  SignalOutgoingMessage(this, &iq);
}

void SessionManager::OnMessage(talk_base::Message* msg) {
  auto* data = static_cast<talk_base::TypedMessageData<std::string>*>(msg->pdata);
  // Both message kinds carry a string, and the data object is freed here whichever branch runs.
  const std::string key = data ? data->data() : std::string();
  delete data;
  if (msg->message_id == MSG_RESPONSE_TIMEOUT) {
    auto it = pending_.find(key);
    if (it == pending_.end()) return;
    std::string sid = it->second.sid;
    pending_.erase(it);
    Session* session = Find(sid);
    if (!session) return;
    // An ended session whose last message went unanswered is destroyed; a running one fails with a
    // time error.
    if (session->ended()) {
      DestroySession(session);
    } else {
      LOG(LS_WARNING) << "Session " << sid << ": no answer in time";
      session->Fail(Session::ERROR_TIME);
    }
  } else if (msg->message_id == MSG_DESTROY_SESSION) {
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return;
    // Taken out of the map before the client is told, so Find no longer returns it; the session is
    // freed when doomed leaves scope, after OnSessionDestroy.
    std::unique_ptr<Session> doomed = std::move(it->second);
    sessions_.erase(it);
    auto c = clients_.find(doomed->content_type());
    if (c != clients_.end()) c->second->OnSessionDestroy(doomed.get());
  }
}

}  // namespace cricket
