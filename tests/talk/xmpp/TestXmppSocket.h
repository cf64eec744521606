// A minimal buzz::AsyncSocket over a talk_base TCP socket wrapped in the
// TLS adapter, for signing in to a real server in tests. Unlike the
// engine's socket it passes a close of the connection on (SignalClosed),
// so a failed handshake ends the login at once.
#ifndef TESTS_TALK_XMPP_TESTXMPPSOCKET_H_
#define TESTS_TALK_XMPP_TESTXMPPSOCKET_H_

#include <memory>
#include <string>

#include "talk/base/asyncsocket.h"
#include "talk/base/ssladapter.h"
#include "talk/xmpp/asyncsocket.h"

namespace xmpp_test {

class TestXmppSocket : public buzz::AsyncSocket, public sigslot::has_slots<> {
 public:
  // plain_sent, when given, collects every byte that went to the network
  // before TLS started; it must outlive the socket.
  explicit TestXmppSocket(std::string* plain_sent = nullptr) : plain_sent_(plain_sent) {}
  ~TestXmppSocket() override;

  State state() override { return state_; }
  Error error() override { return error_ == 0 ? ERROR_NONE : ERROR_WINSOCK; }
  int GetError() override { return error_; }
  bool Connect(const talk_base::SocketAddress& addr) override;
  bool Read(char* data, size_t len, size_t* len_read) override;
  bool Write(const char* data, size_t len) override;
  bool Close() override;
  bool StartTls(const std::string& domainname) override;

 private:
  void Flush();
  void OnConnect(talk_base::AsyncSocket*);
  void OnRead(talk_base::AsyncSocket*);
  void OnWrite(talk_base::AsyncSocket*);
  void OnClose(talk_base::AsyncSocket*, int err);

  std::unique_ptr<talk_base::SSLAdapter> socket_;
  State state_ = STATE_CLOSED;
  int error_ = 0;
  bool tls_started_ = false;
  std::string out_;
  std::string* plain_sent_;
};

}  // namespace xmpp_test

#endif  // TESTS_TALK_XMPP_TESTXMPPSOCKET_H_
