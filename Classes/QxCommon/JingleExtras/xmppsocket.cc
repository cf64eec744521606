/*
 * XmppSocket gives the XMPP client a stream socket from the current library thread's socket
 * server, wrapped in a TLS adapter unless TLS is disabled. Without a locator, Connect dials the
 * given address. With one, it walks the locator's addresses, each under a connect time-out, until
 * one connects or none is left; the last failure is then reported. Writes gather in buffer_ and
 * leave it as fast as the socket takes them, resumed on write events. AwaitAnswer and
 * StopAwaitingAnswer bracket the wait for the server's first bytes through SignalWaiting. Failures
 * become ServerFailure records, emitted before SignalCloseEvent.
 */
#include "xmppsocket.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "talk/base/logging.h"
#include "talk/base/socketaddress.h"
#include "talk/base/socketserver.h"
#include "talk/base/ssladapter.h"
#include "talk/base/thread.h"

namespace {
// Codes a non-blocking socket gives for work still under way.
bool IsBlocking(int error) { return error == EWOULDBLOCK || error == EAGAIN || error == EINPROGRESS; }
constexpr uint32 kConnectTimeoutId = 1;
}  // namespace

XmppSocket::XmppSocket(buzz::TlsOptions tls) : tls_(tls) {}

XmppSocket::~XmppSocket() {
  Close();
  delete cricket_socket_;
}

buzz::AsyncSocket::State XmppSocket::state() { return state_; }

buzz::AsyncSocket::Error XmppSocket::error() { return ERROR_NONE; }

int XmppSocket::GetError() { return 0; }

bool XmppSocket::CreateCricketSocket(int family) {
  talk_base::Thread* thread = talk_base::Thread::Current();
  // A socket can be made only on a library thread.
  if (!thread) return false;
  talk_base::AsyncSocket* socket = thread->socketserver()->CreateAsyncSocket(family, SOCK_STREAM);
  if (!socket) return false;
  // XMPP traffic is small records (Jingle signalling above all); waiting for
  // the peer's acknowledgement before each one adds a round trip per step.
  if (socket->SetOption(talk_base::Socket::OPT_NODELAY, 1) != 0)
    LOG(LS_WARNING) << "Could not switch Nagle's algorithm off on the XMPP socket";
  // The wrap happens at creation, so StartTls and CloseFailure can treat cricket_socket_ as the
  // adapter whenever TLS is not disabled.
  if (tls_ != buzz::TLS_DISABLED) socket = talk_base::SSLAdapter::Create(socket);
  cricket_socket_ = socket;
  cricket_socket_->SignalReadEvent.connect(this, &XmppSocket::OnReadEvent);
  cricket_socket_->SignalWriteEvent.connect(this, &XmppSocket::OnWriteEvent);
  cricket_socket_->SignalConnectEvent.connect(this, &XmppSocket::OnConnectEvent);
  cricket_socket_->SignalCloseEvent.connect(this, &XmppSocket::OnCloseEvent);
  return true;
}

void XmppSocket::SetLocator(std::unique_ptr<XmppServerLocator> locator) {
  locator_ = std::move(locator);
  // The locator's reported problem is kept as last_failure_; the final report prefers it over a
  // plain connect failure.
  if (locator_) locator_->SetProblemHandler([this](const ServerFailure& problem) { last_failure_ = problem; });
}

bool XmppSocket::Connect(const talk_base::SocketAddress& addr) {
  if (locator_) {
    // A second Connect while seeking or connected is refused.
    if (seeking_server_ || cricket_socket_) return false;
    seeking_server_ = true;
    TryNextServer();
    return true;
  }
  trying_ = addr;
  // A name not yet resolved has no family; the library resolves it as IPv4.
  if (!cricket_socket_ && !CreateCricketSocket(addr.family() ? addr.family() : AF_INET)) return false;
  if (cricket_socket_->Connect(addr) >= 0) return true;
  // An error that only means "in progress" counts as success; the result comes later as a connect
  // or close event.
  return IsBlocking(cricket_socket_->GetError());
}

bool XmppSocket::Read(char* data, size_t len, size_t* len_read) {
  if (!cricket_socket_) return false;
  int read = cricket_socket_->Recv(data, len);
  // Zero or a negative result (closed, or would block) is reported as nothing read.
  if (read <= 0) return false;
  *len_read = static_cast<size_t>(read);
  return true;
}

bool XmppSocket::Write(const char* data, size_t len) {
  // Bytes the socket cannot take now stay in buffer_ and go out on a later write event, so the
  // caller always sees success.
  buffer_.WriteBytes(data, len);
  Flush();
  return true;
}

void XmppSocket::Flush() {
  if (!cricket_socket_) return;
  while (buffer_.Length() > 0) {
    int sent = cricket_socket_->Send(buffer_.Data(), buffer_.Length());
    if (sent <= 0) {
      int error = cricket_socket_->GetError();
      if (!IsBlocking(error)) LOG(LS_ERROR) << "Send error: " << error;
      return;
    }
    // A partial send drops only the bytes it took; the loop retries with the rest.
    buffer_.Shift(static_cast<size_t>(sent));
  }
}

bool XmppSocket::Close() {
  // Only an open socket closes. The state changes before SignalClosed, so a slot already sees
  // STATE_CLOSED.
  if (state_ != STATE_OPEN || !cricket_socket_) return false;
  if (cricket_socket_->Close() != 0) return false;
  state_ = STATE_CLOSED;
  SignalClosed();
  return true;
}

bool XmppSocket::StartTls(const std::string& domainname) {
  if (tls_ == buzz::TLS_DISABLED || !cricket_socket_) return false;
  auto* ssl = static_cast<talk_base::SSLAdapter*>(cricket_socket_);
  if (ssl->StartSSL(domainname.c_str(), false) != 0) return false;
  // The handshake's end arrives as a connect event, which OnConnectEvent recognizes by this state.
  state_ = STATE_TLS_CONNECTING;
  return true;
}

void XmppSocket::OnReadEvent(talk_base::AsyncSocket*) {
  // Any incoming data ends the wait for the server's answer.
  StopAwaitingAnswer();
  SignalRead();
}

void XmppSocket::OnWriteEvent(talk_base::AsyncSocket*) { Flush(); }

void XmppSocket::OnConnectEvent(talk_base::AsyncSocket*) {
  if (state_ == STATE_TLS_CONNECTING) {
    state_ = STATE_TLS_OPEN;
    AwaitAnswer();
    SignalSSLConnected();
    // Sends whatever is still buffered now that the secure channel is up.
    Flush();
    return;
  }
  // The TCP connect succeeded: the per-address time-out is withdrawn and the search over addresses
  // ends.
  DisarmConnectTimeout();
  seeking_server_ = false;
  state_ = STATE_OPEN;
  // Its first answer is the stream's header, or with direct TLS the end of
  // the handshake that the sign-in starts now.
  AwaitAnswer();
  LOG(LS_INFO) << "Connected to " << trying_.hostname() << " at " << trying_.ToString();
  SignalConnected();
}

void XmppSocket::AwaitAnswer() {
  awaiting_answer_ = true;
  const ServerFailure waiting = FailureHere(ServerFailure::kNoAnswer, "no answer from the server");
  // The pointer is to a local, valid only while the signal runs.
  SignalWaiting(&waiting);
}

void XmppSocket::StopAwaitingAnswer() {
  if (!awaiting_answer_) return;
  awaiting_answer_ = false;
  SignalWaiting(nullptr);
}

void XmppSocket::OnCloseEvent(talk_base::AsyncSocket*, int error) {
  if (seeking_server_) {
    // While seeking, a close is a failed connect to this address and moves on to the next; an
    // error of 0 counts as refused.
    ConnectFailed(error ? error : ECONNREFUSED);
    return;
  }
  // Without a locator the TCP connect itself may be what failed.
  ReportFailure(state_ == STATE_CLOSED ? ConnectFailure(error ? error : ECONNREFUSED) : CloseFailure(error), error);
}

ServerFailure XmppSocket::FailureHere(ServerFailure::Kind kind, std::string detail) const {
  ServerFailure failure;
  failure.kind = kind;
  // When the address has no name, the IP text stands in as host.
  failure.host = trying_.hostname().empty() ? trying_.IPAsString() : trying_.hostname();
  failure.port = trying_.port();
  // Set only for a resolved address.
  if (!trying_.IsUnresolved()) failure.address = trying_.IPAsString();
  failure.detail = std::move(detail);
  return failure;
}

ServerFailure XmppSocket::ConnectFailure(int error) const {
  ServerFailure::Kind kind = ServerFailure::kConnectFailed;
  if (error == ECONNREFUSED)
    kind = ServerFailure::kRefused;
  else if (error == ETIMEDOUT)
    kind = ServerFailure::kTimedOut;
  // For example, ECONNREFUSED gives kRefused, ETIMEDOUT gives kTimedOut, and any other code gives
  // kConnectFailed with the system's text for it.
  return FailureHere(kind, std::system_category().message(error));
}

ServerFailure XmppSocket::CloseFailure(int error) const {
  // The TLS adapter's recorded failure takes precedence over the socket error code.
  if (tls_ != buzz::TLS_DISABLED) {
    const auto* ssl = static_cast<const talk_base::SSLAdapter*>(cricket_socket_);
    switch (ssl->failure_kind()) {
      case talk_base::SSLAdapter::FAILURE_NONE: break;
      case talk_base::SSLAdapter::FAILURE_NOT_TLS: return FailureHere(ServerFailure::kNotTls, ssl->failure());
      case talk_base::SSLAdapter::FAILURE_CLOSED: return FailureHere(ServerFailure::kClosed, ssl->failure());
      case talk_base::SSLAdapter::FAILURE_UNTRUSTED_CERTIFICATE:
        return FailureHere(ServerFailure::kUntrustedCertificate, ssl->failure());
      case talk_base::SSLAdapter::FAILURE_CERTIFICATE_FOR_ANOTHER_NAME:
        return FailureHere(ServerFailure::kCertificateForAnotherName, ssl->failure());
      case talk_base::SSLAdapter::FAILURE_CERTIFICATE_REJECTED:
        return FailureHere(ServerFailure::kCertificateRejected, ssl->failure());
      case talk_base::SSLAdapter::FAILURE_HANDSHAKE: return FailureHere(ServerFailure::kTlsFailed, ssl->failure());
    }
  }
  return FailureHere(ServerFailure::kClosed, error != 0 ? std::system_category().message(error)
                                                         : std::string("the server closed the connection"));
}

void XmppSocket::ReportFailure(ServerFailure failure, int error) {
  StopAwaitingAnswer();
  // Tells the receiver whether the locator offered only STARTTLS records.
  failure.only_starttls_records = locator_ && locator_->OffersOnlyStartTls();
  SignalFailure(failure);
  // The failure record goes out before the close event.
  SignalCloseEvent(error);
}

void XmppSocket::TryNextServer() {
  locator_->Next([this](const talk_base::SocketAddress* address) { OnServerAddress(address); });
}

// Runs from the locator's own callback, never inside a socket's signal, so
// the socket that failed can go here.
void XmppSocket::OnServerAddress(const talk_base::SocketAddress* address) {
  // Already null when the time-out deleted the socket.
  delete cricket_socket_;
  cricket_socket_ = nullptr;
  if (!address) {
    seeking_server_ = false;
    LOG(LS_WARNING) << "No address of the XMPP server is left to try";
    // EHOSTUNREACH covers the case where no attempt recorded an error; a failure already recorded
    // is preferred over one built from the code.
    const int error = connect_error_ ? connect_error_ : EHOSTUNREACH;
    ReportFailure(last_failure_.kind != ServerFailure::kNone ? last_failure_ : ConnectFailure(error), error);
    return;
  }
  trying_ = *address;
  LOG(LS_INFO) << "Connecting to " << trying_.hostname() << " at " << trying_.ToString();
  if (CreateCricketSocket(trying_.family()) &&
      (cricket_socket_->Connect(trying_) >= 0 || IsBlocking(cricket_socket_->GetError()))) {
    // The timer is armed per address; OnMessage abandons the attempt when it fires.
    timer_thread_ = talk_base::Thread::Current();
    timer_thread_->PostDelayed(kConnectTimeoutMs, this, kConnectTimeoutId);
    return;
  }
  // When no socket could be created, EAFNOSUPPORT is recorded as the cause.
  ConnectFailed(cricket_socket_ ? cricket_socket_->GetError() : EAFNOSUPPORT);
}

void XmppSocket::OnMessage(talk_base::Message*) {
  // A time-out left over after a connect or close is ignored.
  if (!seeking_server_ || !cricket_socket_) return;
  // Not inside the socket's own signals, so the attempt goes at once: a late
  // answer must not count once the next address is on its way.
  delete cricket_socket_;
  cricket_socket_ = nullptr;
  ConnectFailed(ETIMEDOUT);
}

void XmppSocket::DisarmConnectTimeout() {
  if (timer_thread_) timer_thread_->Clear(this, kConnectTimeoutId);
  timer_thread_ = nullptr;
}

void XmppSocket::ConnectFailed(int error) {
  DisarmConnectTimeout();
  // This address's failure is kept for the final report in case no address is left.
  connect_error_ = error;
  last_failure_ = ConnectFailure(error);
  LOG(LS_WARNING) << "Could not connect to " << trying_.hostname() << " at " << trying_.ToString() << ": "
                  << std::strerror(error);
  // The locator answers through OnServerAddress, with null once the addresses are exhausted.
  TryNextServer();
}
