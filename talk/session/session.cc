/*
 * Runs one Jingle tunnel session from initiate or offer through accept to terminate, sending its
 * actions through the manager and taking the peer's actions in OnIncoming and the server's answers
 * in OnResponse. The transport is made when the responder accepts or the initiator receives the
 * accept. Local candidates are held until signalling is ready and, on the initiator, until the
 * initiate is answered. Remote candidates are capped and buffered until the transport exists.
 * Time-outs are delayed messages to this session on the signalling thread, all cleared when it
 * ends.
 */
#include "talk/session/session.h"

#include <algorithm>

#include "talk/base/logging.h"
#include "talk/base/thread.h"
#include "talk/session/sessionmanager.h"

namespace cricket {

namespace {
// Each is posted with the manager's writable time-out; OnMessage rechecks the matching condition,
// so one whose reason has passed does nothing.
enum { MSG_WRITABLE_TIMEOUT = 1, MSG_STALL_TIMEOUT, MSG_OFFER_TIMEOUT, MSG_CLOSE_TIMEOUT };
}  // namespace

Session::Session(SessionManager* manager, const std::string& sid, const buzz::Jid& local, const buzz::Jid& remote,
                 bool initiator, const std::string& content_type)
    : manager_(manager),
      sid_(sid),
      local_name_(local),
      remote_name_(remote),
      initiator_(initiator),
      content_type_(content_type) {}

Session::~Session() {
  // Pending time-outs are dropped so none reaches OnMessage after the session is gone.
  manager_->signaling_thread()->Clear(this);
  transport_.reset();
}

bool Session::Initiate(const buzz::Jid& to, const std::string& description) {
  // Only an initiator still in STATE_INIT may initiate, so a second call answers false.
  if (state_ != STATE_INIT || !initiator_) return false;
  remote_name_ = to;
  description_ = description;
  SetState(STATE_SENTINITIATE);
  SendAction(ACTION_SESSION_INITIATE);
  return true;
}

bool Session::Accept() {
  if (state_ != STATE_RECEIVEDINITIATE) return false;
  SendAction(ACTION_SESSION_ACCEPT);
  SetState(STATE_SENTACCEPT);
  // A SignalState handler or the send may already have ended the session; then no transport is
  // started.
  if (!ended()) StartTransport();
  return true;
}

bool Session::Reject(const std::string& reason) {
  if (state_ != STATE_RECEIVEDINITIATE) return false;
  EndLocally(STATE_SENTTERMINATE, reason);
  return true;
}

bool Session::Terminate(const std::string& reason) {
  if (ended()) return false;
  EndLocally(STATE_SENTTERMINATE, reason);
  return true;
}

bool Session::Close(const std::string& reason) {
  if (ended()) return false;
  // A second Close while waiting for the flush changes nothing and still answers true.
  if (closing_) return true;
  // With no transport, or nothing left unacknowledged, the terminate goes out at once.
  if (!transport_ || transport_->Flush()) return Terminate(reason);
  // The terminate travels through the server and may overtake the last
  // segments (or a retransmission of them): it waits for their acknowledgement.
  closing_ = true;
  close_reason_ = reason;
  transport_->SignalFlushed.connect(this, &Session::OnTransportFlushed);
  // If SignalFlushed does not come in time, MSG_CLOSE_TIMEOUT ends the session with
  // ERROR_TRANSPORT instead.
  manager_->signaling_thread()->PostDelayed(manager_->writable_timeout_ms(), this, MSG_CLOSE_TIMEOUT);
  return true;
}

void Session::OnTransportFlushed(NiceTransport*) {
  if (closing_ && !ended()) EndLocally(STATE_SENTTERMINATE, close_reason_);
}

int Session::Send(const char* data, size_t len) {
  // Also -1 before the transport opens or after the end, with no stall time-out armed then.
  if (!writable()) return -1;
  int sent = transport_->Send(data, len);
  // The stall time-out is armed once per block; OnTransportWritable disarms it.
  if (sent < 0 && !stall_armed_) {
    // A peer that vanished never acknowledges again: give up after the
    // same wait as for a transport that never became writable.
    stall_armed_ = true;
    manager_->signaling_thread()->PostDelayed(manager_->writable_timeout_ms(), this, MSG_STALL_TIMEOUT);
  }
  return sent;
}

void Session::OnMessage(talk_base::Message* msg) {
  // After the end every time-out is ignored, even one that was already queued.
  if (ended()) return;
  if (msg->message_id == MSG_WRITABLE_TIMEOUT && !(transport_ && transport_->opened())) {
    LOG(LS_WARNING) << "Session " << sid_ << ": transport not writable in time";
    Fail(ERROR_TRANSPORT);
  } else if (msg->message_id == MSG_STALL_TIMEOUT && stall_armed_) {
    LOG(LS_WARNING) << "Session " << sid_ << ": transport blocked too long";
    Fail(ERROR_TRANSPORT);
  } else if (msg->message_id == MSG_CLOSE_TIMEOUT && closing_) {
    LOG(LS_WARNING) << "Session " << sid_ << ": last bytes not acknowledged in time";
    Fail(ERROR_TRANSPORT);
  } else if (msg->message_id == MSG_OFFER_TIMEOUT && state_ == STATE_RECEIVEDINITIATE) {
    // Nobody took the offer: end it rather than keep it (and its peer) waiting.
    LOG(LS_INFO) << "Session " << sid_ << ": offer not taken in time";
    Fail(ERROR_TIME);
  }
}

void Session::OnIncoming(const SessionMessage& msg) {
  switch (msg.action) {
    case ACTION_SESSION_INITIATE:
      protocol_ = msg.protocol;
      description_ = msg.description_type;
      SetState(STATE_RECEIVEDINITIATE);
      // An offer waits for a taker no longer than a transport waits to open.
      if (!ended())
        manager_->signaling_thread()->PostDelayed(manager_->writable_timeout_ms(), this, MSG_OFFER_TIMEOUT);
      break;
    case ACTION_SESSION_ACCEPT:
      if (state_ != STATE_SENTINITIATE) return;
      SetState(STATE_RECEIVEDACCEPT);
      StartTransport();
      break;
    case ACTION_TRANSPORT_INFO: {
      // remote_candidates_ never exceeds the cap, so this cannot wrap. Example: 60 kept and 10
      // arrive gives room 4, a warning and 4 taken; later messages have room 0, take nothing and
      // log nothing.
      const size_t room = kMaxRemoteCandidates - remote_candidates_;
      if (msg.candidates.size() > room && room > 0)
        LOG(LS_WARNING) << "Session " << sid_ << ": dropping remote candidates beyond " << kMaxRemoteCandidates;
      const size_t take = std::min(room, msg.candidates.size());
      if (take == 0) break;
      remote_candidates_ += take;
      const std::vector<Candidate> taken(msg.candidates.begin(), msg.candidates.begin() + take);
      if (transport_) transport_->AddRemoteCandidates(taken);
      else early_remote_.insert(early_remote_.end(), taken.begin(), taken.end());
      break;
    }
    case ACTION_SESSION_TERMINATE:
      remote_reason_ = msg.reason;
      // A reader that held pseudo-TCP back still gets what it acknowledged:
      // a closing peer waited for exactly that.
      if (transport_) transport_->DeliverHeld();
      EndLocally(STATE_RECEIVEDTERMINATE, {});
      break;
    default:
      break;
  }
}

void Session::OnResponse(ActionType action, bool ok) {
  // The answer to our terminate, refused or not, is the point where the transport may go.
  if (action == ACTION_SESSION_TERMINATE) {
    manager_->DestroySession(this);
    return;
  }
  if (ended()) return;
  if (!ok) {
    LOG(LS_WARNING) << "Session " << sid_ << ": message refused";
    Fail(ERROR_RESPONSE);
    return;
  }
  if (action == ACTION_SESSION_INITIATE) {
    initiate_acked_ = true;
    // Candidates gathered before this answer were held and now go out.
    SendHeldCandidates();
  }
}

void Session::OnSignalingReady() { SendHeldCandidates(); }

void Session::SetState(State state) {
  state_ = state;
  SignalState(this, state);
}

void Session::Fail(Error error) {
  error_ = error;
  // ERROR_TIME sends "timeout", ERROR_TRANSPORT "failed-transport", anything else "general-error".
  const char* reason = error == ERROR_TIME ? "timeout" : error == ERROR_TRANSPORT ? "failed-transport" : "general-error";
  EndLocally(STATE_SENTTERMINATE, reason);
}

void Session::EndLocally(State state, const std::string& reason) {
  // Ends once only: later calls, from time-outs or transport signals, do nothing.
  if (ended()) return;
  if (state == STATE_SENTTERMINATE) SendAction(ACTION_SESSION_TERMINATE, {}, reason);
  // Clears every pending time-out of this session, not only the one that fired.
  manager_->signaling_thread()->Clear(this);
  stall_armed_ = false;
  SetState(state);
  // After our terminate the transport stays until the peer has answered it:
  // dropping it at once would reset the peer's pseudo-TCP before the
  // terminate arrives, and the peer would see a failure instead of a close.
  if (state == STATE_RECEIVEDTERMINATE) manager_->DestroySession(this);
}

void Session::SendAction(ActionType action, std::vector<Candidate> candidates, const std::string& reason) {
  SessionMessage msg;
  msg.protocol = protocol_;
  msg.action = action;
  msg.sid = sid_;
  // Names the session's initiator whichever side sends, so it stays the same for both peers.
  msg.initiator = initiator_ ? local_name_.Str() : remote_name_.Str();
  msg.description_ns = content_type_;
  msg.description_type = description_;
  msg.candidates = std::move(candidates);
  msg.reason = reason;
  manager_->SendSessionMessage(this, msg);
}

void Session::StartTransport() {
  transport_ = std::make_unique<NiceTransport>(manager_->signaling_thread(), manager_->port_allocator(), initiator_);
  transport_->SignalCandidatesReady.connect(this, &Session::OnCandidatesReady);
  transport_->SignalWritable.connect(this, &Session::OnTransportWritable);
  transport_->SignalReadPacket.connect(this, &Session::OnTransportRead);
  transport_->SignalFailed.connect(this, &Session::OnTransportFailed);
  // Armed before Start; OnTransportWritable clears it once pseudo-TCP opens.
  manager_->signaling_thread()->PostDelayed(manager_->writable_timeout_ms(), this, MSG_WRITABLE_TIMEOUT);
  if (!early_remote_.empty()) {
    // Candidates that arrived before the transport existed go in before gathering starts.
    transport_->AddRemoteCandidates(early_remote_);
    early_remote_.clear();
  }
  if (!transport_->Start()) Fail(ERROR_TRANSPORT);
}

void Session::OnCandidatesReady(NiceTransport*, const std::vector<Candidate>& candidates) {
  candidates_ready_ = true;
  held_local_ = candidates;
  SendHeldCandidates();
}

void Session::SendHeldCandidates() {
  // Nothing to send yet, or already sent: held_local_ is emptied when a batch goes out.
  if (ended() || !candidates_ready_ || held_local_.empty()) return;
  // The initiator's candidates follow the initiate's result.
  if (initiator_ && !initiate_acked_) return;
  if (!manager_->signaling_ready()) {
    // OnSignalingReady retries once the manager has signalling again.
    manager_->RequestSignaling();
    return;
  }
  std::vector<Candidate> out;
  // Swapping leaves held_local_ empty, so each batch is sent once.
  out.swap(held_local_);
  SendAction(ACTION_TRANSPORT_INFO, std::move(out));
}

void Session::OnTransportWritable(NiceTransport*) {
  if (ended()) return;
  // Opening, or room after a block, ends the wait for writability and any armed stall time-out.
  manager_->signaling_thread()->Clear(this, MSG_WRITABLE_TIMEOUT);
  if (stall_armed_) {
    stall_armed_ = false;
    manager_->signaling_thread()->Clear(this, MSG_STALL_TIMEOUT);
  }
  SignalWritable(this);
}

void Session::OnTransportRead(NiceTransport*, const char* data, size_t len) {
  if (!ended()) SignalReadPacket(this, data, len);
}

void Session::OnTransportFailed(NiceTransport*) {
  if (ended()) return;
  LOG(LS_WARNING) << "Session " << sid_ << ": ICE failed";
  Fail(ERROR_TRANSPORT);
}

}  // namespace cricket
