/*
 * Runs a signed-in XMPP client with the session and tunnel stack on a private talk_base thread,
 * and moves seeded pseudo-random data through a tunnel stream. Call posts a closure through
 * Invoker and blocks the caller until it has run, so sign-in, teardown and test code all touch the
 * stack on that one thread. OnState builds the session manager and tunnel client once the XMPP
 * stream opens, then sets the flag SignIn polls. Transfer writes generated chunks and reads on
 * stream events, hashing both directions with SHA-256 so the two ends can compare digests.
 */
#include "TunnelTestPeer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "TestXmppSocket.h"
#include "Wait.h"
#include "talk/base/cryptstring.h"
#include "talk/base/ssladapter.h"

namespace tunnel_test {

namespace {

// Size of each generated chunk, and of the read buffer on the stack.
constexpr size_t kChunk = 64 * 1024;

// Steps the state in place and returns a scrambled value; a zero state would stay zero forever,
// which is why the constructor forces the low bit on.
uint64_t NextRandom(uint64_t* s) {
  // xorshift64*: cheap, deterministic test data.
  *s ^= *s >> 12;
  *s ^= *s << 25;
  *s ^= *s >> 27;
  return *s * 2685821657736338717ULL;
}

}  // namespace

Transfer::Transfer(talk_base::StreamInterface* stream, uint64_t send_bytes, uint64_t seed)
    : stream_(stream), to_send_(send_bytes), state_(seed | 1), out_(EVP_MD_CTX_new()), in_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(out_, EVP_sha256(), nullptr);
  EVP_DigestInit_ex(in_, EVP_sha256(), nullptr);
  stream_->SignalEvent.connect(this, &Transfer::OnEvent);
}

Transfer::~Transfer() {
  stream_.reset();
  EVP_MD_CTX_free(out_);
  EVP_MD_CTX_free(in_);
}

// Finalizes a copy of the context, so the running hash keeps accepting updates and the digest can
// be read again later; the result is the raw digest bytes, not hex.
std::string Transfer::Digest(EVP_MD_CTX* ctx) {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, ctx);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(copy, md, &len);
  EVP_MD_CTX_free(copy);
  return std::string(reinterpret_cast<char*>(md), len);
}

void Transfer::OnEvent(talk_base::StreamInterface*, int events, int error) {
  if (events & talk_base::SE_OPEN) opened = true;
  if (events & talk_base::SE_READ) ReadAll();
  // An open event starts writing too, so data flows without waiting for a first write event; in a
  // combined event, reading happens before writing.
  if (events & (talk_base::SE_OPEN | talk_base::SE_WRITE)) WriteMore();
  if (events & talk_base::SE_CLOSE) {
    close_error = error;
    closed = true;
  }
}

void Transfer::WriteMore() {
  // Loops until to_send_ bytes are written or the stream stops accepting; the next write event
  // resumes at chunk_pos_, so a half-written chunk is kept, not regenerated.
  while (sent < to_send_) {
    if (chunk_pos_ == chunk_.size()) {
      // The last chunk is cut to what remains: with 100 bytes left, n is 100, twelve 8-byte values
      // fill bytes 0 to 95, and bytes 96 to 99 each take the low byte of a further value.
      size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, to_send_ - sent));
      chunk_.resize(n);
      for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t r = NextRandom(&state_);
        std::memcpy(chunk_.data() + i, &r, 8);
      }
      for (size_t i = n - n % 8; i < n; ++i) chunk_[i] = static_cast<char>(NextRandom(&state_));
      chunk_pos_ = 0;
    }
    size_t written = 0;
    int err = 0;
    auto r = stream_->Write(chunk_.data() + chunk_pos_, chunk_.size() - chunk_pos_, &written, &err);
    // Anything but success, blocking included, leaves the rest for the next write event.
    if (r != talk_base::SR_SUCCESS) return;
    // Only the bytes the stream took are hashed, so the sent digest covers exactly what entered
    // the stream.
    EVP_DigestUpdate(out_, chunk_.data() + chunk_pos_, written);
    chunk_pos_ += written;
    sent += written;
  }
}

void Transfer::ReadAll() {
  // While paused, incoming data stays in the stream; Resume drains it.
  if (pause_reading) return;
  char buf[kChunk];
  for (;;) {
    size_t read = 0;
    int err = 0;
    // Drains until the stream reports anything other than success, whether it would block or has
    // ended.
    if (stream_->Read(buf, sizeof(buf), &read, &err) != talk_base::SR_SUCCESS) return;
    EVP_DigestUpdate(in_, buf, read);
    received += read;
  }
}

class Peer::Invoker : public talk_base::MessageHandler {
 public:
  // Runs the posted closure, then frees the message data that Call or Freeze allocated for it.
  void OnMessage(talk_base::Message* msg) override {
    auto* data = static_cast<talk_base::TypedMessageData<std::function<void()>>*>(msg->pdata);
    data->data()();
    delete data;
  }
};

Peer::Peer(const std::string& user, const std::string& password, const std::string& resource, uint16_t port)
    : user_(user), password_(password), resource_(resource), port_(port) {
  talk_base::InitializeSSL();
  thread_ = std::make_unique<talk_base::Thread>();
  invoker_ = std::make_unique<Invoker>();
  thread_->Start();
}

Peer::~Peer() {
  // Releases a frozen thread first, since the teardown Call would otherwise queue behind the
  // blocking wait and never run.
  Unfreeze();
  Call([this] {
    // Tears down in reverse of OnState's order: tunnel client, sessions and manager, allocator,
    // then the XMPP connection and its runner.
    tunnels_.reset();
    if (manager_) manager_->TerminateAll();
    manager_.reset();
    allocator_.reset();
    if (client_) client_->Disconnect();
    runner_.reset();
  });
  thread_->Stop();
}

void Peer::Call(const std::function<void()>& fn) {
  // The closure captures done and fn by reference; that works because this frame waits until the
  // closure has finished.
  std::promise<void> done;
  std::function<void()> wrapped = [&] {
    fn();
    done.set_value();
  };
  thread_->Post(invoker_.get(), 0, new talk_base::TypedMessageData<std::function<void()>>(wrapped));
  done.get_future().wait();
}

void Peer::Freeze() {
  frozen_ = true;
  // The closure holds a shared future, so it stays valid after Freeze returns; the thread sits in
  // wait until release_ is set.
  auto released = release_.get_future().share();
  std::function<void()> fn = [released] { released.wait(); };
  thread_->Post(invoker_.get(), 0, new talk_base::TypedMessageData<std::function<void()>>(fn));
}

void Peer::Unfreeze() {
  // Without a preceding Freeze there is nothing to release, and a promise can be set only once.
  if (!frozen_) return;
  frozen_ = false;
  release_.set_value();
}

bool Peer::SignIn() {
  Call([this] {
    runner_ = std::make_unique<talk_base::ThreadTaskRunner>(thread_.get());
    client_ = new buzz::XmppClient(runner_.get());
    client_->SignalStateChange.connect(this, &Peer::OnState);
    client_->SignalLogInput.connect(this, &Peer::OnLogInput);
    client_->SignalLogOutput.connect(this, &Peer::OnLogOutput);
    buzz::XmppClientSettings settings;
    settings.set_user(user_);
    settings.set_host("localhost");
    settings.set_resource(resource_);
    talk_base::InsecureCryptStringImpl pass;
    pass.password() = password_;
    settings.set_pass(talk_base::CryptString(pass));
    settings.set_use_tls(buzz::TLS_ENABLED);
    settings.set_server(talk_base::SocketAddress("localhost", port_));
    // The connection goes through TestXmppSocket with TLS enabled; the outcome arrives later
    // through OnState.
    client_->Connect(settings, "", new xmpp_test::TestXmppSocket(), nullptr);
    client_->Start();
  });
  // Waits up to 30 seconds for OnState to move state_ off 0; only 1 (stream open, stack built)
  // counts as success, while 2 or a timeout is a failure.
  return corvane::test::waitUntil([this] { return state_.load() != 0; }, std::chrono::seconds(30)) &&
         state_.load() == 1;
}

void Peer::OnState(buzz::XmppEngine::State state) {
  if (state == buzz::XmppEngine::STATE_CLOSED) {
    client_ = nullptr;  // the runner deletes it
    // A close after a successful sign-in leaves state_ at 1.
    if (state_ == 0) state_ = 2;
    return;
  }
  if (state != buzz::XmppEngine::STATE_OPEN) return;
  // The same order as the engine's sign-in.
  allocator_ = std::make_unique<cricket::HttpPortAllocator>(&network_, "jabber");
  manager_ = std::make_unique<cricket::SessionManager>(allocator_.get(), thread_.get());
  manager_->set_timeouts(message_timeout_ms, writable_timeout_ms);
  // Later signaling requests are answered by the manager itself; the direct call below covers the
  // first.
  manager_->SignalRequestSignaling.connect(manager_.get(), &cricket::SessionManager::OnSignalingReady);
  manager_->OnSignalingReady();
  auto* task = new cricket::SessionManagerTask(client_, manager_.get());
  task->EnableOutgoingMessages();
  task->Start();
  tunnels_ = std::make_unique<cricket::TunnelSessionClient>(client_->jid(), manager_.get());
  tunnels_->SignalIncomingTunnel.connect(this, &Peer::OnIncomingTunnel);
  {
    std::lock_guard<std::mutex> lock(mu_);
    jid_ = client_->jid().Str();
  }
  // Set last, so a thread that sees 1 also finds the stack and jid_ in place.
  state_ = 1;
}

void Peer::OnIncomingTunnel(cricket::TunnelSessionClient*, buzz::Jid peer, std::string description,
                            cricket::Session* session) {
  std::lock_guard<std::mutex> lock(mu_);
  // Only recorded here; test code answers the session later on the peer's thread.
  offers_.push_back({peer.Str(), description, session});
}

void Peer::OnLogInput(const char* bytes, int len) {
  std::lock_guard<std::mutex> lock(mu_);
  input_.append(bytes, static_cast<size_t>(len));
}

void Peer::OnLogOutput(const char* bytes, int len) {
  std::lock_guard<std::mutex> lock(mu_);
  output_.append(bytes, static_cast<size_t>(len));
}

std::vector<Peer::Offer> Peer::offers() {
  std::lock_guard<std::mutex> lock(mu_);
  // Returns a copy, so callers on other threads can iterate without the lock.
  return offers_;
}

std::string Peer::input() {
  std::lock_guard<std::mutex> lock(mu_);
  return input_;
}

std::string Peer::output() {
  std::lock_guard<std::mutex> lock(mu_);
  return output_;
}

std::string Peer::jid() {
  std::lock_guard<std::mutex> lock(mu_);
  return jid_;
}

}  // namespace tunnel_test
