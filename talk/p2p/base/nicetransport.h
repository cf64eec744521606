// One ICE channel with pseudo-TCP on top: a libnice agent in Google
// compatibility mode (one stream, one component) carrying the packets of our
// own pseudo-TCP socket. It runs as libnice's reliable agent runs its own
// (conversation 0, both sides connect once a pair is selected, MTU 1400), but
// it can be closed gracefully, ending once everything sent has been
// acknowledged; like the libjingle peers, it offers no FIN-ACK, and it takes
// none from a peer that offers it (libnice's reliable agent). Everything
// runs on the engine thread's GMainContext. Candidates go out and come in as
// plain values; the session turns them into p2p transport elements.
#ifndef TALK_P2P_BASE_NICETRANSPORT_H_
#define TALK_P2P_BASE_NICETRANSPORT_H_

#include <nice/agent.h>
#include <nice/pseudotcp.h>

#include <string>
#include <vector>

#include "talk/base/sigslot.h"

namespace talk_base {
class Thread;
}

namespace cricket {

class HttpPortAllocator;

// The attributes of a p2p candidate element.
struct Candidate {
  std::string name = "tcp";
  std::string address;
  int port = 0;
  std::string username;
  std::string password;
  std::string protocol = "udp";
  std::string generation = "0";
  double preference = 1.0;
  std::string type = "local";
  std::string network;
};

class NiceTransport : public sigslot::has_slots<> {
 public:
  // controlling: the initiator's side nominates the pair.
  NiceTransport(talk_base::Thread* thread, const HttpPortAllocator* allocator, bool controlling);
  NiceTransport(const NiceTransport&) = delete;
  NiceTransport& operator=(const NiceTransport&) = delete;
  ~NiceTransport() override;

  // Starts gathering; SignalCandidatesReady follows once.
  bool Start();
  void AddRemoteCandidates(const std::vector<Candidate>& candidates);

  bool opened() const { return opened_; }
  bool failed() const { return failed_; }
  // Bytes taken by pseudo-TCP, or -1 when its send buffer is full: then
  // SignalWritable tells when to go on.
  int Send(const char* data, size_t len);

  // Off: incoming bytes stay in pseudo-TCP, whose window then closes and
  // holds the sender back. On again: what waited is delivered.
  void SetReceiving(bool receiving);
  // Delivers what pseudo-TCP holds even with receiving off: the peer has
  // ended the session, and what we acknowledged counts as delivered for it.
  void DeliverHeld();

  // Takes no more bytes and closes pseudo-TCP once the peer has acknowledged
  // every byte Send took. True when that is so at once (or the connection
  // never opened, or failed); otherwise SignalFlushed follows.
  bool Flush();

  sigslot::signal2<NiceTransport*, const std::vector<Candidate>&> SignalCandidatesReady;
  // The pseudo-TCP connection is open, or room has come free after a block.
  sigslot::signal1<NiceTransport*> SignalWritable;
  sigslot::signal3<NiceTransport*, const char*, size_t> SignalReadPacket;
  sigslot::signal1<NiceTransport*> SignalFailed;
  // After a Flush that answered false: the last byte was acknowledged.
  sigslot::signal1<NiceTransport*> SignalFlushed;

 private:
  static void OnGatheringDone(NiceAgent* agent, guint stream_id, gpointer self);
  static void OnStateChanged(NiceAgent* agent, guint stream_id, guint component_id, guint state, gpointer self);
  static void OnSelectedPair(NiceAgent* agent, guint stream_id, guint component_id, gchar* local, gchar* remote,
                             gpointer self);
  static void OnReceive(NiceAgent* agent, guint stream_id, guint component_id, guint len, gchar* buf,
                        gpointer self);
  void ApplyRemoteCandidates();
  // Hands one packet from the peer to pseudo-TCP.
  void FeedPacket(const char* data, size_t len);

  // The pseudo-TCP socket's side.
  static void OnTcpOpened(PseudoTcpSocket* tcp, gpointer self);
  static void OnTcpReadable(PseudoTcpSocket* tcp, gpointer self);
  static void OnTcpWritable(PseudoTcpSocket* tcp, gpointer self);
  static void OnTcpClosed(PseudoTcpSocket* tcp, guint32 error, gpointer self);
  static PseudoTcpWriteResult OnTcpWrite(PseudoTcpSocket* tcp, const gchar* buffer, guint32 len, gpointer self);
  static gboolean OnClock(gpointer self);
  // Arms the clock for the socket's next deadline; called after everything
  // that may have changed it.
  void AdjustClock();
  // Reads until pseudo-TCP would block; with receiving off only when held.
  void ReadAll(bool held = false);
  void Fail();

  talk_base::Thread* thread_;
  NiceAgent* agent_ = nullptr;
  guint stream_id_ = 0;
  bool gathered_ = false;
  bool credentials_set_ = false;
  bool opened_ = false;
  bool failed_ = false;
  bool receiving_ = true;
  std::vector<Candidate> pending_remote_;

  PseudoTcpSocket* tcp_ = nullptr;
  GSource* clock_ = nullptr;
  bool pair_selected_ = false;
  // Packets that came before a pair was selected, fed in order once it is.
  std::vector<std::string> early_packets_;
  bool flushing_ = false;  // closed gracefully; the clock's end is the flush's
};

}  // namespace cricket

#endif  // TALK_P2P_BASE_NICETRANSPORT_H_
