/*
 * Tests the SSL adapter's client side against a real TLS server. LoopbackServer accepts one
 * connection on a loopback port in its own thread and uses blocking OpenSSL calls. Each test
 * builds an adapter over an async socket from the wrapped current thread, attaches ClientEvents to
 * count connect, read and close signals, and turns the loop with Pump until a predicate holds. The
 * fixture must fetch the test CA before InitializeSSL, and TearDown pairs it with CleanupSSL and
 * unwrapping the thread. When TLS starts on a connection that is already open, the handshake's end
 * is a second connect event.
 */
#include "talk/base/ssladapter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "TestCA.h"
#include "talk/base/socketserver.h"
#include "talk/base/thread.h"
#include "talk_test_util.h"

namespace {

using corvane::test::TestCA;
using talk_base::AsyncSocket;
using talk_base::SocketAddress;

// A one-connection loopback server on its own thread with blocking I/O.
class LoopbackServer {
 public:
  // kCloseInHandshake and kPlainAnswer never touch OpenSSL; the other two modes end in the same
  // handshake and echo loop in Run.
  enum Mode {
    kTls,               // handshake, then echo what arrives
    kStartTls,          // "starttls\n" in the clear, answer "proceed\n", then as kTls
    kCloseInHandshake,  // read the client's first bytes, then close
    kPlainAnswer,       // read the client's first bytes, answer with the text given as cert, then close
  };

  // For kTls and kStartTls, cert and key are PEM file paths handed to OpenSSL; for kPlainAnswer,
  // cert holds the literal reply text and key is unused. The zeroed address asks for port 0, so
  // the kernel picks a free port, which getsockname reads back. A failure is only reported, and
  // the thread still starts.
  LoopbackServer(Mode mode, std::string cert = {}, std::string key = {})
      : mode_(mode), cert_(std::move(cert)), key_(std::move(key)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(listen_fd_, 1) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "listen failed";
    port_ = ntohs(addr.sin_port);
    // Started last, so Run sees listen_fd_ already open.
    thread_ = std::thread([this] { Run(); });
  }
  // Joins before closing, so Run never polls or accepts on a closed descriptor; after Join() the
  // thread is no longer joinable and only the close runs.
  ~LoopbackServer() {
    if (thread_.joinable()) thread_.join();
    close(listen_fd_);
  }
  int port() const { return port_; }
  void Join() { thread_.join(); }

  // The flags are atomics because the test thread may read them while Run still writes them; the
  // strings are plain and are read only after Join.
  std::atomic<bool> handshake_ok{false};
  std::atomic<bool> got_first_bytes{false};
  std::string echoed;  // read after Join()
  std::string raw_in;  // every byte received in the clear or encrypted, read after Join()

 private:
  void Run() {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 15000) != 1) return;  // the client never came: the test fails on its own
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // A 15 second receive timeout bounds every blocking recv and SSL_read, so a stalled client
    // cannot hang this thread and with it the destructor's join.
    timeval tv{15, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (mode_ == kCloseInHandshake || mode_ == kPlainAnswer) {
      char buf[64];
      if (recv(fd, buf, sizeof(buf), 0) > 0) got_first_bytes = true;
      if (mode_ == kPlainAnswer) {
        send(fd, cert_.data(), cert_.size(), MSG_NOSIGNAL);
        // Closing with the rest of the hello unread would reset the connection
        // and could drop the answer: end our side and read until the client goes.
        shutdown(fd, SHUT_WR);
        while (recv(fd, buf, sizeof(buf), 0) > 0) {
        }
      }
      close(fd);
      return;
    }
    if (mode_ == kStartTls) {
      // Reads one byte at a time so nothing past the newline is consumed; whatever follows it is
      // the client's TLS hello and must stay in the socket for SSL_accept.
      std::string line;
      char c;
      while (line.find('\n') == std::string::npos && recv(fd, &c, 1, 0) == 1) line += c;
      raw_in += line;
      // Any other first line, including a peer that closes before sending a newline, ends the
      // session without TLS.
      if (line != "starttls\n") {
        close(fd);
        return;
      }
      send(fd, "proceed\n", 8, MSG_NOSIGNAL);
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, cert_.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, key_.c_str(), SSL_FILETYPE_PEM);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // On success, each decrypted chunk is kept in echoed and written back until the client closes
    // or the read times out.
    if (SSL_accept(ssl) == 1) {
      handshake_ok = true;
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof(buf))) > 0) {
        echoed.append(buf, static_cast<size_t>(n));
        SSL_write(ssl, buf, n);
      }
    } else {
      // Whatever else the client sends after the failed handshake.
      char buf[4096];
      // raw_in then holds whatever bytes, clear or encrypted, the client sent after the handshake
      // broke; the rejection test searches it for the application text.
      ssize_t n;
      while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) raw_in.append(buf, static_cast<size_t>(n));
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
  }

  Mode mode_;
  std::string cert_, key_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Subscribes to the adapter's signals at construction; has_slots disconnects them on destruction,
// so declaring it after the adapter makes it go first.
struct ClientEvents : sigslot::has_slots<> {
  explicit ClientEvents(AsyncSocket* s) : socket(s) {
    s->SignalConnectEvent.connect(this, &ClientEvents::OnConnect);
    s->SignalReadEvent.connect(this, &ClientEvents::OnRead);
    s->SignalCloseEvent.connect(this, &ClientEvents::OnClose);
  }
  void OnConnect(AsyncSocket*) { ++connects; }
  // Drains until Recv returns zero or less, since one read event may stand for more than one
  // buffer of data.
  void OnRead(AsyncSocket*) {
    char buf[4096];
    int n;
    while ((n = socket->Recv(buf, sizeof(buf))) > 0) data.append(buf, static_cast<size_t>(n));
  }
  void OnClose(AsyncSocket*, int err) {
    ++closes;
    close_error = err;
  }
  AsyncSocket* socket;
  // close_error starts at -1, so a missing close is not mistaken for a close with error 0.
  int connects = 0, closes = 0, close_error = -1;
  std::string data;
};

class SSLAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = &TestCA::instance();  // before any TLS context: it sets SSL_CERT_FILE
    ASSERT_TRUE(talk_base::InitializeSSL());
    // The adapter's socket comes from this wrapped thread's socket server, so its events are
    // delivered only while Pump turns this thread's loop.
    self_ = talk_base::ThreadManager::WrapCurrentThread();
  }
  void TearDown() override {
    talk_base::CleanupSSL();
    talk_base::ThreadManager::UnwrapCurrentThread();
  }
  talk_base::SSLAdapter* NewAdapter() {
    // Create takes the raw async socket; every caller keeps the result in a unique_ptr.
    return talk_base::SSLAdapter::Create(self_->socketserver()->CreateAsyncSocket(SOCK_STREAM));
  }
  bool Pump(const std::function<bool()>& pred) { return talk_test::PumpUntil(self_, pred); }

  const TestCA* ca_ = nullptr;
  talk_base::Thread* self_ = nullptr;
};

TEST_F(SSLAdapterTest, HandshakeVerifiesTheServerThenCarriesDataBothWays) {
  // The name the certificate must carry: its DNS name, or its IP address.
  for (const char* name : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(name);
    LoopbackServer server(LoopbackServer::kTls, ca_->serverCert, ca_->serverKey);
    std::unique_ptr<talk_base::SSLAdapter> ssl(NewAdapter());
    ClientEvents ev(ssl.get());
    // Started before the TCP connection exists: the handshake waits for it.
    ASSERT_EQ(ssl->StartSSL(name, false), 0);
    ssl->Connect(SocketAddress("127.0.0.1", server.port()));
    ASSERT_TRUE(Pump([&] { return ev.connects == 1 || ev.closes > 0; }));
    ASSERT_EQ(ev.connects, 1) << "closed with " << ev.close_error;
    EXPECT_NE(ssl->StartSSL(name, false), 0);  // one start only
    ASSERT_EQ(ssl->Send("hello over tls", 14), 14);
    // The server echoes, so getting the same text back proves both directions went through TLS.
    ASSERT_TRUE(Pump([&] { return ev.data == "hello over tls"; }));
    // Closing makes the server's SSL_read return, which ends Run so Join can finish.
    ssl->Close();
    server.Join();
    EXPECT_TRUE(server.handshake_ok);
    EXPECT_EQ(server.echoed, "hello over tls");
  }
}

TEST_F(SSLAdapterTest, BulkDataFlowsBothWaysThroughBlockedWritesInOrder) {
  LoopbackServer server(LoopbackServer::kTls, ca_->serverCert, ca_->serverKey);
  std::unique_ptr<talk_base::SSLAdapter> ssl(NewAdapter());
  ClientEvents ev(ssl.get());
  // 3 MiB against an 8192-byte send buffer, so Send has to report blocking many times.
  std::string payload(3 * 1024 * 1024, '\0');
  // Varied bytes instead of zeros, so the final comparison checks content and not just length.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 7919) >> 3);
  size_t sent = 0;
  int blocked = 0;
  // Sends in pieces of at most 100000 bytes until everything is out or Send refuses; a refusal
  // must be a would-block, and the write event calls this again once there is room.
  auto pump = [&] {
    while (sent < payload.size()) {
      int n = ssl->Send(payload.data() + sent, std::min<size_t>(payload.size() - sent, 100000));
      if (n <= 0) {
        ASSERT_TRUE(ssl->IsBlocking());
        ++blocked;
        return;
      }
      sent += static_cast<size_t>(n);
    }
  };
  // Bridges SignalWriteEvent to the pump lambda.
  struct Writer : sigslot::has_slots<> {
    std::function<void()> fn;
    void On(AsyncSocket*) { fn(); }
  } writer;
  writer.fn = pump;
  ssl->SignalWriteEvent.connect(&writer, &Writer::On);
  ASSERT_EQ(ssl->StartSSL("localhost", false), 0);
  ssl->Connect(SocketAddress("127.0.0.1", server.port()));
  // A small kernel buffer, so that the writer has to wait for room.
  ASSERT_EQ(ssl->SetOption(talk_base::Socket::OPT_SNDBUF, 8192), 0);
  ASSERT_TRUE(Pump([&] { return ev.connects == 1 || ev.closes > 0; }));
  ASSERT_EQ(ev.connects, 1);
  // The first push after connecting; every later one comes from a write event.
  pump();
  ASSERT_TRUE(Pump([&] { return ev.data.size() >= payload.size() || ev.closes > 0; }));
  EXPECT_GT(blocked, 0);  // the writer really had to wait for room
  ASSERT_EQ(ev.data.size(), payload.size());
  EXPECT_TRUE(ev.data == payload);
  ssl->Close();
  server.Join();
}

TEST_F(SSLAdapterTest, PassesBytesThroughUntilStartedOnAnOpenConnection) {
  LoopbackServer server(LoopbackServer::kStartTls, ca_->serverCert, ca_->serverKey);
  std::unique_ptr<talk_base::SSLAdapter> ssl(NewAdapter());
  ClientEvents ev(ssl.get());
  // Connected with no StartSSL, so the adapter passes bytes through unchanged.
  ssl->Connect(SocketAddress("localhost", server.port()));
  ASSERT_TRUE(Pump([&] { return ev.connects == 1; }));
  ASSERT_EQ(ssl->Send("starttls\n", 9), 9);
  ASSERT_TRUE(Pump([&] { return ev.data == "proceed\n"; }));
  ASSERT_EQ(ssl->StartSSL("localhost", false), 0);
  EXPECT_EQ(ssl->Send("early", 5), -1);  // held back during the handshake
  EXPECT_EQ(ssl->GetError(), EWOULDBLOCK);
  // The second connect event marks the end of the handshake on the already open connection.
  ASSERT_TRUE(Pump([&] { return ev.connects == 2 || ev.closes > 0; }));
  ASSERT_EQ(ev.connects, 2) << "closed with " << ev.close_error;
  // Drops the clear-text reply so the next check sees only decrypted data.
  ev.data.clear();
  ASSERT_EQ(ssl->Send("secure", 6), 6);
  ASSERT_TRUE(Pump([&] { return ev.data == "secure"; }));
  // Destroying the adapter closes the connection, which ends the server's echo loop.
  ssl.reset();
  server.Join();
  EXPECT_EQ(server.echoed, "secure");
}

TEST_F(SSLAdapterTest, RejectedCertificateIsACloseEventAndNoApplicationByteLeaves) {
  using Kind = talk_base::SSLAdapter::FailureKind;
  // Each case pairs a server certificate and key with the name the client asks for and the failure
  // kind the adapter must report.
  struct Case {
    const char* what;
    std::string cert, key;
    const char* name;
    Kind kind;
  } cases[] = {
      {"certificate for another host", ca_->wrongHostCert, ca_->wrongHostKey, "localhost",
       talk_base::SSLAdapter::FAILURE_CERTIFICATE_FOR_ANOTHER_NAME},
      {"name the certificate does not carry", ca_->serverCert, ca_->serverKey, "other.invalid",
       talk_base::SSLAdapter::FAILURE_CERTIFICATE_FOR_ANOTHER_NAME},
      {"IP address the certificate does not carry", ca_->serverCert, ca_->serverKey, "127.0.0.2",
       talk_base::SSLAdapter::FAILURE_CERTIFICATE_FOR_ANOTHER_NAME},
      {"issuer nobody trusts", ca_->untrustedCert, ca_->untrustedKey, "localhost",
       talk_base::SSLAdapter::FAILURE_UNTRUSTED_CERTIFICATE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackServer server(LoopbackServer::kTls, c.cert, c.key);
    std::unique_ptr<talk_base::SSLAdapter> ssl(NewAdapter());
    ClientEvents ev(ssl.get());
    ssl->Connect(SocketAddress("127.0.0.1", server.port()));
    ASSERT_TRUE(Pump([&] { return ev.connects == 1; }));
    ASSERT_EQ(ssl->StartSSL(c.name, false), 0);
    // Sent while the handshake is in flight: it must be refused here, and raw_in later shows it
    // did not go out later either.
    EXPECT_EQ(ssl->Send("password=hunter2", 16), -1);
    ASSERT_TRUE(Pump([&] { return ev.closes == 1; }));
    EXPECT_NE(ev.close_error, 0);
    EXPECT_EQ(ev.connects, 1);  // no second connect: the handshake never finished
    // Still refused once the connection is closed.
    EXPECT_EQ(ssl->Send("password=hunter2", 16), -1);
    EXPECT_EQ(ssl->GetState(), talk_base::Socket::CS_CLOSED);
    EXPECT_EQ(ssl->failure_kind(), c.kind) << ssl->failure();
    server.Join();
    EXPECT_FALSE(server.handshake_ok);
    EXPECT_TRUE(server.echoed.empty());
    // The search covers what the server received after SSL_accept failed.
    EXPECT_EQ(server.raw_in.find("hunter2"), std::string::npos);
  }
}

TEST_F(SSLAdapterTest, PeerClosingMidHandshakeIsACloseEventWithAnError) {
  LoopbackServer server(LoopbackServer::kCloseInHandshake);
  std::unique_ptr<talk_base::SSLAdapter> ssl(NewAdapter());
  ClientEvents ev(ssl.get());
  // StartSSL comes before Connect, so the TCP connect is not reported on its own: connects stays 0
  // when the handshake fails.
  ASSERT_EQ(ssl->StartSSL("localhost", false), 0);
  ssl->Connect(SocketAddress("127.0.0.1", server.port()));
  ASSERT_TRUE(Pump([&] { return ev.closes == 1; }));
  EXPECT_NE(ev.close_error, 0);
  EXPECT_EQ(ev.connects, 0);
  EXPECT_EQ(ssl->failure_kind(), talk_base::SSLAdapter::FAILURE_CLOSED) << ssl->failure();
  server.Join();
  // Shows the client did send its hello before the server hung up.
  EXPECT_TRUE(server.got_first_bytes);
  // A closed adapter stays quiet while the loop keeps turning.
  self_->ProcessMessages(50);
  EXPECT_EQ(ev.closes, 1);
}

// What a server that speaks no TLS on the port answers to the client's hello.
TEST_F(SSLAdapterTest, APlainTextAnswerToTheHelloIsNoTls) {
  // Replies a service without TLS might send to unexpected bytes: an XML stream error, an HTTP
  // error and an SSH banner.
  const char* const answers[] = {
      "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
      "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>"
      "<stream:error><not-well-formed xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>",
      "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n",
      "SSH-2.0-OpenSSH_9.6\r\n",
  };
  for (const char* answer : answers) {
    SCOPED_TRACE(answer);
    // The answer goes in the cert slot, which kPlainAnswer sends as is.
    LoopbackServer server(LoopbackServer::kPlainAnswer, answer);
    std::unique_ptr<talk_base::SSLAdapter> ssl(NewAdapter());
    ClientEvents ev(ssl.get());
    ASSERT_EQ(ssl->StartSSL("localhost", false), 0);
    ssl->Connect(SocketAddress("127.0.0.1", server.port()));
    ASSERT_TRUE(Pump([&] { return ev.closes == 1; }));
    // Not counted as connected, since StartSSL came before Connect.
    EXPECT_EQ(ev.connects, 0);
    EXPECT_EQ(ssl->failure_kind(), talk_base::SSLAdapter::FAILURE_NOT_TLS) << ssl->failure();
    server.Join();
  }
}

// Both an empty string and a null pointer are refused; the adapter is never connected.
TEST_F(SSLAdapterTest, StartWithoutAHostNameIsRefused) {
  std::unique_ptr<talk_base::SSLAdapter> ssl(NewAdapter());
  EXPECT_NE(ssl->StartSSL("", false), 0);
  EXPECT_NE(ssl->StartSSL(nullptr, false), 0);
}

}  // namespace
