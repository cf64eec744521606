// One ICE channel with pseudo-TCP on top: a reliable libnice agent in Google
// compatibility mode, one stream, one component, run on the engine thread's
// GMainContext. Candidates go out and come in as plain values; the session
// turns them into p2p transport elements. Lives on the engine thread.
#ifndef TALK_P2P_BASE_NICETRANSPORT_H_
#define TALK_P2P_BASE_NICETRANSPORT_H_

#include <nice/agent.h>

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

  sigslot::signal2<NiceTransport*, const std::vector<Candidate>&> SignalCandidatesReady;
  // The pseudo-TCP connection is open, or room has come free after a block.
  sigslot::signal1<NiceTransport*> SignalWritable;
  sigslot::signal3<NiceTransport*, const char*, size_t> SignalReadPacket;
  sigslot::signal1<NiceTransport*> SignalFailed;

 private:
  static void OnGatheringDone(NiceAgent* agent, guint stream_id, gpointer self);
  static void OnStateChanged(NiceAgent* agent, guint stream_id, guint component_id, guint state, gpointer self);
  static void OnTransportWritable(NiceAgent* agent, guint stream_id, guint component_id, gpointer self);
  static void OnReceive(NiceAgent* agent, guint stream_id, guint component_id, guint len, gchar* buf,
                        gpointer self);
  void ApplyRemoteCandidates();

  talk_base::Thread* thread_;
  NiceAgent* agent_ = nullptr;
  guint stream_id_ = 0;
  bool gathered_ = false;
  bool credentials_set_ = false;
  bool opened_ = false;
  bool failed_ = false;
  bool receiving_ = true;
  std::vector<Candidate> pending_remote_;
};

}  // namespace cricket

#endif  // TALK_P2P_BASE_NICETRANSPORT_H_
