// One Jingle tunnel session: its signalling state and its ICE/pseudo-TCP
// transport. Created and destroyed by the SessionManager; lives on the
// engine thread.
#ifndef TALK_SESSION_SESSION_H_
#define TALK_SESSION_SESSION_H_

#include <memory>
#include <string>
#include <vector>

#include "talk/base/messagehandler.h"
#include "talk/base/sigslot.h"
#include "talk/p2p/base/nicetransport.h"
#include "talk/session/sessionmessages.h"
#include "talk/xmpp/jid.h"

namespace cricket {

class SessionManager;

class Session : public talk_base::MessageHandler, public sigslot::has_slots<> {
 public:
  enum State {
    STATE_INIT,
    STATE_SENTINITIATE,
    STATE_RECEIVEDINITIATE,
    STATE_SENTACCEPT,
    STATE_RECEIVEDACCEPT,
    STATE_SENTTERMINATE,
    STATE_RECEIVEDTERMINATE,
  };
  enum Error {
    ERROR_NONE,
    ERROR_TIME,       // a message went unanswered
    ERROR_RESPONSE,   // the peer or the server answered with an error
    ERROR_TRANSPORT,  // ICE failed or pseudo-TCP stayed blocked too long
  };

  // Remote candidates one session keeps; a peer gathers a handful per
  // interface, so more than this is noise or an attack.
  static constexpr size_t kMaxRemoteCandidates = 64;

  ~Session() override;

  const std::string& id() const { return sid_; }
  const buzz::Jid& local_name() const { return local_name_; }
  const buzz::Jid& remote_name() const { return remote_name_; }
  bool initiator() const { return initiator_; }
  const std::string& content_type() const { return content_type_; }
  const std::string& description() const { return description_; }
  SignalingProtocol protocol() const { return protocol_; }
  State state() const { return state_; }
  Error error() const { return error_; }
  // The reason the peer gave in its terminate, empty otherwise.
  const std::string& remote_reason() const { return remote_reason_; }
  bool ended() const { return state_ == STATE_SENTTERMINATE || state_ == STATE_RECEIVEDTERMINATE; }
  // Remote candidates kept so far (at most kMaxRemoteCandidates).
  size_t remote_candidate_count() const { return remote_candidates_; }

  bool Initiate(const buzz::Jid& to, const std::string& description);
  bool Accept();
  bool Reject(const std::string& reason = "decline");
  // Ends the session at once.
  bool Terminate(const std::string& reason = "success");
  // Ends it once the peer has acknowledged every byte sent, so that what was
  // sent last arrives before the terminate; within the writable time-out.
  bool Close(const std::string& reason = "success");

  bool writable() const { return transport_ && transport_->opened() && !ended(); }
  // Bytes taken, or -1 when pseudo-TCP is full (SignalWritable follows).
  int Send(const char* data, size_t len);

  // Flow control towards the peer; see NiceTransport::SetReceiving.
  void SetReceiving(bool receiving) {
    if (transport_) transport_->SetReceiving(receiving);
  }

  sigslot::signal2<Session*, State> SignalState;
  sigslot::signal1<Session*> SignalWritable;
  sigslot::signal3<Session*, const char*, size_t> SignalReadPacket;

  void OnMessage(talk_base::Message* msg) override;

 private:
  friend class SessionManager;
  Session(SessionManager* manager, const std::string& sid, const buzz::Jid& local, const buzz::Jid& remote,
          bool initiator, const std::string& content_type);

  // From the manager.
  void OnIncoming(const SessionMessage& msg);
  void OnResponse(ActionType action, bool ok);
  void OnSignalingReady();

  void SetState(State state);
  void Fail(Error error);
  void EndLocally(State state, const std::string& reason);
  void SendAction(ActionType action, std::vector<Candidate> candidates = {}, const std::string& reason = {});
  void StartTransport();
  void SendHeldCandidates();
  void OnCandidatesReady(NiceTransport*, const std::vector<Candidate>& candidates);
  void OnTransportWritable(NiceTransport*);
  void OnTransportRead(NiceTransport*, const char* data, size_t len);
  void OnTransportFailed(NiceTransport*);
  void OnTransportFlushed(NiceTransport*);

  SessionManager* manager_;
  std::string sid_;
  buzz::Jid local_name_;
  buzz::Jid remote_name_;
  bool initiator_;
  std::string content_type_;
  std::string description_;
  SignalingProtocol protocol_ = PROTOCOL_JINGLE;
  State state_ = STATE_INIT;
  Error error_ = ERROR_NONE;
  std::string remote_reason_;
  bool initiate_acked_ = false;
  bool candidates_ready_ = false;
  bool stall_armed_ = false;
  bool closing_ = false;  // Close waits for the peer's acknowledgement
  std::string close_reason_;
  std::unique_ptr<NiceTransport> transport_;
  std::vector<Candidate> held_local_;
  std::vector<Candidate> early_remote_;
  size_t remote_candidates_ = 0;  // taken so far, early ones included
};

}  // namespace cricket

#endif  // TALK_SESSION_SESSION_H_
