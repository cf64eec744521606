/*
 * Gives the XMPP client a socket on the current thread's socket server, wrapped in an SSL adapter
 * so STARTTLS can upgrade the same connection. Writes are buffered until the TCP connect completes
 * and are flushed again on write events. Socket events become the client-facing signals. When
 * plain_sent_ is set, every byte sent before TLS starts is also copied there.
 */
#include "TestXmppSocket.h"

#include <sys/socket.h>

#include <cerrno>

#include "talk/base/socketaddress.h"
#include "talk/base/socketserver.h"
#include "talk/base/thread.h"

namespace xmpp_test {

TestXmppSocket::~TestXmppSocket() {
  if (socket_) socket_->Close();
}

bool TestXmppSocket::Connect(const talk_base::SocketAddress& addr) {
  talk_base::Thread* thread = talk_base::Thread::Current();
  // Needs a current talk_base thread, and each object can connect only once.
  if (!thread || socket_) return false;
  talk_base::AsyncSocket* raw = thread->socketserver()->CreateAsyncSocket(AF_INET, SOCK_STREAM);
  if (!raw) return false;
  socket_.reset(talk_base::SSLAdapter::Create(raw));
  socket_->SignalConnectEvent.connect(this, &TestXmppSocket::OnConnect);
  socket_->SignalReadEvent.connect(this, &TestXmppSocket::OnRead);
  socket_->SignalWriteEvent.connect(this, &TestXmppSocket::OnWrite);
  socket_->SignalCloseEvent.connect(this, &TestXmppSocket::OnClose);
  state_ = STATE_CONNECTING;
  // A non-blocking connect normally reports in-progress or would-block; only other errors fail.
  if (socket_->Connect(addr) < 0 && socket_->GetError() != EINPROGRESS && socket_->GetError() != EWOULDBLOCK) {
    error_ = socket_->GetError();
    return false;
  }
  return true;
}

bool TestXmppSocket::Read(char* data, size_t len, size_t* len_read) {
  if (!socket_) return false;
  int n = socket_->Recv(data, len);
  // Zero (closed) and negative (would block or error) both report no data.
  if (n <= 0) return false;
  *len_read = static_cast<size_t>(n);
  return true;
}

bool TestXmppSocket::Write(const char* data, size_t len) {
  out_.append(data, len);
  Flush();
  return true;
}

void TestXmppSocket::Flush() {
  // Output waits only for the TCP connect; during the TLS handshake it goes to the adapter. A
  // short send removes just the bytes taken, and a refused send stops until OnWrite.
  while (socket_ && !out_.empty() && state_ != STATE_CONNECTING) {
    int n = socket_->Send(out_.data(), out_.size());
    if (n <= 0) return;
    if (!tls_started_ && plain_sent_) plain_sent_->append(out_, 0, static_cast<size_t>(n));
    out_.erase(0, static_cast<size_t>(n));
  }
}

bool TestXmppSocket::Close() {
  if (!socket_ || state_ == STATE_CLOSED) return false;
  socket_->Close();
  state_ = STATE_CLOSED;
  SignalClosed();
  return true;
}

bool TestXmppSocket::StartTls(const std::string& domainname) {
  if (!socket_ || tls_started_) return false;
  if (socket_->StartSSL(domainname.c_str(), false) != 0) return false;
  tls_started_ = true;
  state_ = STATE_TLS_CONNECTING;
  return true;
}

void TestXmppSocket::OnConnect(talk_base::AsyncSocket*) {
  // The adapter reports both the TCP connect and the finished handshake through this one event;
  // state_ tells them apart.
  if (state_ == STATE_TLS_CONNECTING) {
    state_ = STATE_TLS_OPEN;
    SignalSSLConnected();
  } else {
    state_ = STATE_OPEN;
    SignalConnected();
  }
  Flush();
}

void TestXmppSocket::OnRead(talk_base::AsyncSocket*) { SignalRead(); }

void TestXmppSocket::OnWrite(talk_base::AsyncSocket*) { Flush(); }

void TestXmppSocket::OnClose(talk_base::AsyncSocket*, int err) {
  error_ = err;
  // The error is kept even when Close already ran, but SignalClosed fires only once.
  if (state_ == STATE_CLOSED) return;
  state_ = STATE_CLOSED;
  SignalClosed();
}

}  // namespace xmpp_test
