// One signed-in XMPP client with the whole tunnel stack, on its own engine
// thread, for tests against a real prosody. Everything of the stack is made
// and used on that thread; the test thread reaches it through Call().
#ifndef TESTS_TALK_SESSION_TUNNELTESTPEER_H_
#define TESTS_TALK_SESSION_TUNNELTESTPEER_H_

#include <openssl/evp.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "talk/base/messagequeue.h"
#include "talk/base/network.h"
#include "talk/base/stream.h"
#include "talk/base/thread.h"
#include "talk/base/threadtaskrunner.h"
#include "talk/p2p/client/httpportallocator.h"
#include "talk/session/sessionmanager.h"
#include "talk/session/sessionmanagertask.h"
#include "talk/session/tunnel/tunnelsessionclient.h"
#include "talk/xmpp/xmppclient.h"

namespace tunnel_test {

// Pumps a deterministic byte sequence into a stream and hashes what comes
// back; lives on the peer's thread.
class Transfer : public sigslot::has_slots<> {
 public:
  Transfer(talk_base::StreamInterface* stream, uint64_t send_bytes, uint64_t seed);
  ~Transfer() override;

  std::atomic<bool> opened{false};
  std::atomic<bool> closed{false};
  std::atomic<int> close_error{-1};
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> received{0};

  // Digests of all bytes written and all bytes read so far.
  std::string SentDigest() const { return Digest(out_); }
  std::string ReceivedDigest() const { return Digest(in_); }
  talk_base::StreamInterface* stream() { return stream_.get(); }
  // Stops reading, so the peer's pseudo-TCP window fills; Resume reads on.
  bool pause_reading = false;
  void Resume() {
    pause_reading = false;
    ReadAll();
  }

 private:
  static std::string Digest(EVP_MD_CTX* ctx);
  void OnEvent(talk_base::StreamInterface*, int events, int error);
  void WriteMore();
  void ReadAll();

  std::unique_ptr<talk_base::StreamInterface> stream_;
  uint64_t to_send_;
  uint64_t state_;
  std::vector<char> chunk_;
  size_t chunk_pos_ = 0;
  EVP_MD_CTX* out_;
  EVP_MD_CTX* in_;
};

class Peer : public sigslot::has_slots<> {
 public:
  Peer(const std::string& user, const std::string& password, const std::string& resource, uint16_t port);
  ~Peer() override;

  // Runs fn on the peer's thread and waits for it.
  void Call(const std::function<void()>& fn);
  bool SignIn();
  // Blocks the peer's thread until Unfreeze: the peer vanishes for its
  // partner without saying so.
  void Freeze();
  void Unfreeze();

  std::string jid();  // full JID once signed in

  // Everything below is used on the peer's thread only (inside Call).
  talk_base::Thread* thread() { return thread_.get(); }
  buzz::XmppClient* client() { return client_; }
  cricket::SessionManager* manager() { return manager_.get(); }
  cricket::TunnelSessionClient* tunnels() { return tunnels_.get(); }

  struct Offer {
    std::string from;
    std::string description;
    cricket::Session* session;
  };
  std::vector<Offer> offers();  // any thread
  std::string input();          // XMPP bytes received so far, any thread
  std::string output();         // XMPP bytes sent so far, any thread

  int message_timeout_ms = 15000;
  int writable_timeout_ms = 50000;

 private:
  class Invoker;
  void OnState(buzz::XmppEngine::State state);
  void OnIncomingTunnel(cricket::TunnelSessionClient*, buzz::Jid peer, std::string description,
                        cricket::Session* session);
  void OnLogInput(const char* bytes, int len);
  void OnLogOutput(const char* bytes, int len);

  std::string user_, password_, resource_;
  uint16_t port_;
  std::unique_ptr<talk_base::Thread> thread_;
  std::unique_ptr<Invoker> invoker_;
  std::unique_ptr<talk_base::ThreadTaskRunner> runner_;
  buzz::XmppClient* client_ = nullptr;
  talk_base::BasicNetworkManager network_;
  std::unique_ptr<cricket::HttpPortAllocator> allocator_;
  std::unique_ptr<cricket::SessionManager> manager_;
  std::unique_ptr<cricket::TunnelSessionClient> tunnels_;
  std::atomic<int> state_{0};
  std::mutex mu_;
  std::vector<Offer> offers_;
  std::string input_, output_, jid_;
  std::promise<void> release_;
  bool frozen_ = false;
};

}  // namespace tunnel_test

#endif  // TESTS_TALK_SESSION_TUNNELTESTPEER_H_
