/*
 * Exposes tunnel sessions as byte streams. TunnelSessionClient registers with the session manager
 * for the tunnel namespace, tracks the tunnel sessions it is told of, keeps received offers until
 * accepted or declined, and maps each session to at most one TunnelStream. A stream buffers what
 * its session delivers, pauses the session's receiving when too much is unread, and resumes it
 * through a posted message once the reader drains the buffer. A stream detaches from its session
 * when closed, destroyed or ended, and each detach removes it from the client's map.
 */
#include "talk/session/tunnel/tunnelsessionclient.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "talk/base/logging.h"
#include "talk/base/messagequeue.h"
#include "talk/base/thread.h"
#include "talk/session/sessionmessages.h"

namespace cricket {

namespace {
// Beyond this many unread bytes the stream stops taking data from pseudo-TCP,
// so a slow reader holds the peer back instead of growing this buffer.
constexpr size_t kMaxUnread = 256 * 1024;
// Posted by a stream to itself to turn receiving back on after a pause.
constexpr uint32_t MSG_RESUME_RECEIVING = 1;
}  // namespace

// The byte stream of one tunnel session, owned by whoever asked for it.
class TunnelStream : public talk_base::StreamInterface, public sigslot::has_slots<> {
 public:
  TunnelStream(TunnelSessionClient* client, Session* session) : client_(client), session_(session) {
    // A stream built without a session is closed from the start; AcceptTunnel hands these out on
    // failure.
    if (!session_) return;
    session_->SignalWritable.connect(this, &TunnelStream::OnWritable);
    session_->SignalReadPacket.connect(this, &TunnelStream::OnRead);
    session_->SignalState.connect(this, &TunnelStream::OnState);
  }
  ~TunnelStream() override {
    if (session_) {
      Session* s = session_;
      // Detached before Terminate, so the stream hears no state change while being destroyed and
      // the client drops it from its map.
      Detach();
      s->Terminate();
    }
  }

  talk_base::StreamState GetState() const override {
    if (!session_) return talk_base::SS_CLOSED;
    return opened_ ? talk_base::SS_OPEN : talk_base::SS_OPENING;
  }

  talk_base::StreamResult Read(void* buffer, size_t buffer_len, size_t* read, int* error) override {
    size_t avail = rbuf_.size() - rpos_;
    if (avail == 0) {
      // An empty buffer means end of stream only once the session is gone; until then the reader
      // must wait.
      if (!session_) return talk_base::SR_EOS;
      return talk_base::SR_BLOCK;
    }
    size_t n = avail < buffer_len ? avail : buffer_len;
    std::memcpy(buffer, rbuf_.data() + rpos_, n);
    rpos_ += n;
    // The buffer is reset only when fully drained, so it keeps its consumed prefix while a reader
    // takes partial chunks.
    if (rpos_ == rbuf_.size()) {
      rbuf_.clear();
      rpos_ = 0;
      // Resumed from the queue: turning delivery back on may hand over data
      // at once, and that must not re-enter our caller's Read.
      if (paused_ && !resume_posted_ && session_) {
        resume_posted_ = true;
        talk_base::Thread::Current()->Post(this, MSG_RESUME_RECEIVING);
      }
    }
    if (read) *read = n;
    if (error) *error = 0;
    return talk_base::SR_SUCCESS;
  }

  talk_base::StreamResult Write(const void* data, size_t data_len, size_t* written, int* error) override {
    if (!session_) {
      if (error) *error = ENOTCONN;
      return talk_base::SR_ERROR;
    }
    // Writes block until the session first becomes writable; a negative result from Send also
    // blocks, and Send may take fewer bytes than offered.
    if (!opened_) return talk_base::SR_BLOCK;
    if (data_len == 0) {
      if (written) *written = 0;
      return talk_base::SR_SUCCESS;
    }
    int sent = session_->Send(static_cast<const char*>(data), data_len);
    if (sent < 0) return talk_base::SR_BLOCK;
    if (written) *written = static_cast<size_t>(sent);
    return talk_base::SR_SUCCESS;
  }

  void Close() override {
    if (!session_) return;
    Session* s = session_;
    Detach();
    s->Close();
  }

  void OnMessage(talk_base::Message* msg) override {
    if (msg->message_id != MSG_RESUME_RECEIVING) {
      // Other message ids, such as events posted through PostEvent, go to the base class.
      StreamInterface::OnMessage(msg);
      return;
    }
    resume_posted_ = false;
    // A stream closed or detached meanwhile does not resume.
    if (!paused_ || !session_) return;
    paused_ = false;
    session_->SetReceiving(true);
  }

  // The session goes away without us hearing its end (manager destroyed).
  void SessionGone(int err) {
    if (!session_) return;
    Detach();
    // Reports close to the reader with err as the error, for example ETIMEDOUT after a time-out.
    SignalEvent(this, talk_base::SE_CLOSE, err);
  }

 private:
  void Detach() {
    session_->SignalWritable.disconnect(this);
    session_->SignalReadPacket.disconnect(this);
    session_->SignalState.disconnect(this);
    // The client forgets this stream, so later session events for this session find no stream.
    client_->OnStreamGone(this);
    session_ = nullptr;
  }

  void OnWritable(Session*) {
    if (!opened_) {
      opened_ = true;
      // The first writable signal also opens the stream.
      SignalEvent(this, talk_base::SE_OPEN | talk_base::SE_WRITE, 0);
    } else {
      SignalEvent(this, talk_base::SE_WRITE, 0);
    }
  }

  void OnRead(Session*, const char* data, size_t len) {
    rbuf_.insert(rbuf_.end(), data, data + len);
    // Pauses once unread bytes exceed 256 KB, for example 200 KB unread plus a 64 KB packet; the
    // packet that crossed the limit is still kept.
    if (!paused_ && rbuf_.size() - rpos_ > kMaxUnread) {
      paused_ = true;
      session_->SetReceiving(false);
    }
    SignalEvent(this, talk_base::SE_READ, 0);
  }

  void OnState(Session* session, Session::State) {
    if (!session->ended()) return;
    int err = 0;
    // Maps the session's error to an errno for the close event; any other error closes with 0.
    switch (session->error()) {
      case Session::ERROR_TIME: err = ETIMEDOUT; break;
      case Session::ERROR_TRANSPORT: err = ECONNRESET; break;
      case Session::ERROR_RESPONSE: err = ECONNREFUSED; break;
      default: break;
    }
    SessionGone(err);
  }

  TunnelSessionClient* client_;
  Session* session_;
  bool opened_ = false;
  bool paused_ = false;
  bool resume_posted_ = false;
  std::vector<char> rbuf_;
  size_t rpos_ = 0;
};

TunnelSessionClient::TunnelSessionClient(const buzz::Jid& jid, SessionManager* manager)
    : jid_(jid), session_manager_(manager) {
  session_manager_->AddClient(NS_TUNNEL, this);
}

TunnelSessionClient::~TunnelSessionClient() {
  // Unregistered first so the manager no longer calls back into this client.
  session_manager_->RemoveClient(NS_TUNNEL);
  offers_.clear();
  std::set<Session*> doomed;
  // Iterates a private copy; each stream is closed with error 0 before its session is terminated.
  doomed.swap(sessions_);
  for (Session* s : doomed) {
    auto it = streams_.find(s);
    if (it != streams_.end()) it->second->SessionGone(0);
    s->Terminate();
  }
}

void TunnelSessionClient::OnSessionCreate(Session* session, bool received_initiate) {
  sessions_.insert(session);
  if (!received_initiate) return;
  // Only received offers are recorded and announced; sessions started here are tracked but not
  // offered.
  offers_.push_back(session);
  SignalIncomingTunnel(this, session->remote_name(), session->description(), session);
}

void TunnelSessionClient::OnSessionDestroy(Session* session) {
  sessions_.erase(session);
  ForgetOffer(session);
  auto it = streams_.find(session);
  // SessionGone detaches the stream, which erases it from streams_ through OnStreamGone.
  if (it != streams_.end()) it->second->SessionGone(0);
}

void TunnelSessionClient::OnStreamGone(TunnelStream* stream) {
  for (auto it = streams_.begin(); it != streams_.end(); ++it) {
    if (it->second == stream) {
      streams_.erase(it);
      return;
    }
  }
}

talk_base::StreamInterface* TunnelSessionClient::CreateTunnel(const buzz::Jid& to, const std::string& description) {
  Session* session = session_manager_->CreateSession(jid_, NS_TUNNEL);
  auto* stream = new TunnelStream(this, session);
  // Mapped before Initiate, so the session already has its stream when it starts.
  streams_[session] = stream;
  session->Initiate(to, description);
  return stream;
}

talk_base::StreamInterface* TunnelSessionClient::AcceptTunnel(Session* session) {
  // Refused unless the session is tracked, has no stream yet and still waits in the
  // received-initiate state; the caller then gets a closed stream that later reports close with
  // ENOTCONN.
  if (!sessions_.count(session) || streams_.count(session) || session->state() != Session::STATE_RECEIVEDINITIATE) {
    LOG(LS_WARNING) << "AcceptTunnel on a session that is not an open offer";
    auto* closed = new TunnelStream(this, nullptr);
    closed->PostEvent(talk_base::SE_CLOSE, ENOTCONN);
    return closed;
  }
  ForgetOffer(session);
  auto* stream = new TunnelStream(this, session);
  streams_[session] = stream;
  session->Accept();
  return stream;
}

void TunnelSessionClient::DeclineTunnel(Session* session) {
  if (!sessions_.count(session)) return;
  ForgetOffer(session);
  // Untracked sessions are ignored; a tracked one leaves the offers and is rejected with decline.
  session->Reject("decline");
}

std::vector<Session*> TunnelSessionClient::OpenOffers() const {
  std::vector<Session*> open;
  for (Session* s : offers_) {
    // Offers stay listed after the peer ends them, so only those still in the received-initiate
    // state are returned.
    if (s->state() == Session::STATE_RECEIVEDINITIATE) open.push_back(s);
  }
  return open;
}

bool TunnelSessionClient::IsOpenOffer(const Session* session) const {
  if (!session || session->state() != Session::STATE_RECEIVEDINITIATE) return false;
  return std::find(offers_.begin(), offers_.end(), session) != offers_.end();
}

void TunnelSessionClient::ForgetOffer(const Session* session) {
  // Removes every occurrence of the session from the offer list.
  offers_.erase(std::remove(offers_.begin(), offers_.end(), session), offers_.end());
}

}  // namespace cricket
