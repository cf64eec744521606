/*
 * Wraps an AsyncSocket as a TLS client. OpenSSL reads encrypted input from the memory BIO rbio_,
 * which is filled from the socket, and writes its output to wbio_, which is drained into out_ and
 * then sent. State moves from SSL_NONE (plain pass-through) to SSL_WAIT (StartSSL before the
 * socket connects), then SSL_CONNECTING (handshake driven by socket read and write events), then
 * SSL_CONNECTED, or to SSL_ERROR through Fail. The user sees the connect event only after the
 * handshake, the peer-name check and any verification callback succeed; every failure records
 * failure_kind_ and text, closes the socket and signals close.
 */
#include "talk/base/openssladapter.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "talk/base/logging.h"

namespace talk_base {

namespace {

// Beyond this many encrypted bytes waiting for the socket, Send blocks.
const size_t kMaxPendingOut = 64 * 1024;

std::mutex g_init_mutex;
VerificationCallback g_callback = nullptr;

// The callback is read under the same lock InitializeSSL writes it under.
VerificationCallback CurrentCallback() {
  std::lock_guard<std::mutex> lock(g_init_mutex);
  return g_callback;
}

// Drains OpenSSL's error queue for this thread, joining the messages with "; ".
std::string OpenSSLErrors() {
  std::string text;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "no detail" : text;
}

// Host and IP mismatches mean the certificate names another host, chain and trust errors mean an
// untrusted certificate, and anything else counts as rejected.
SSLAdapter::FailureKind VerificationFailureKind(long verify) {
  switch (verify) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return SSLAdapter::FAILURE_CERTIFICATE_FOR_ANOTHER_NAME;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return SSLAdapter::FAILURE_UNTRUSTED_CERTIFICATE;
    default:
      return SSLAdapter::FAILURE_CERTIFICATE_REJECTED;
  }
}

// The first byte of a TLS record is its type (20 to 24) and the next two its
// version; a text protocol's first bytes fail those checks with these reasons.
SSLAdapter::FailureKind HandshakeFailureKind(unsigned long error) {
  // Errors from outside the TLS layer, such as certificate decoding, are classed as a plain
  // handshake failure.
  if (ERR_GET_LIB(error) != ERR_LIB_SSL) return SSLAdapter::FAILURE_HANDSHAKE;
  switch (ERR_GET_REASON(error)) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_UNKNOWN_PROTOCOL:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_RECORD_LENGTH_MISMATCH:
    case SSL_R_HTTP_REQUEST:
      return SSLAdapter::FAILURE_NOT_TLS;
    default:
      return SSLAdapter::FAILURE_HANDSHAKE;
  }
}

}  // namespace

bool InitializeSSL(VerificationCallback callback) {
  // When OpenSSL fails to initialise, the callback is left unchanged.
  if (OPENSSL_init_ssl(0, nullptr) != 1) return false;
  std::lock_guard<std::mutex> lock(g_init_mutex);
  g_callback = callback;
  return true;
}

bool CleanupSSL() { return true; }

SSLAdapter* SSLAdapter::Create(AsyncSocket* socket) { return new OpenSSLAdapter(socket); }

OpenSSLAdapter::OpenSSLAdapter(AsyncSocket* socket)
    : SSLAdapter(socket), alive_(std::make_shared<bool>(true)) {}

OpenSSLAdapter::~OpenSSLAdapter() {
  *alive_ = false;
  Cleanup();
}

int OpenSSLAdapter::StartSSL(const char* hostname, bool) {
  // Only one StartSSL per adapter; later calls get EALREADY.
  if (state_ != SSL_NONE) {
    SetError(EALREADY);
    return EALREADY;
  }
  if (hostname == nullptr || *hostname == '\0') {
    // No name, no check: refuse rather than accept any certificate.
    SetError(EINVAL);
    return EINVAL;
  }
  hostname_ = hostname;
  state_ = SSL_WAIT;
  // When already connected, the handshake starts now; otherwise OnConnectEvent starts it from
  // SSL_WAIT.
  if (socket_->GetState() == CS_CONNECTED) {
    int err = BeginSSL();
    if (err != 0) {
      Cleanup();
      state_ = SSL_ERROR;
      SetError(err);
      return err;
    }
  }
  return 0;
}

int OpenSSLAdapter::BeginSSL() {
  ERR_clear_error();
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx_) {
    LOG(LS_ERROR) << "TLS context: " << OpenSSLErrors();
    return ENOMEM;
  }
  // TLS 1.2 is the minimum version offered.
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  if (SSL_CTX_set_default_verify_paths(ctx_) != 1)
    LOG(LS_WARNING) << "TLS default trust store: " << OpenSSLErrors();
  // With SSL_VERIFY_PEER the handshake fails when the chain or name does not verify, and
  // ContinueSSL then reads the reason from SSL_get_verify_result.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);

  ssl_ = SSL_new(ctx_);
  rbio_ = BIO_new(BIO_s_mem());
  wbio_ = BIO_new(BIO_s_mem());
  if (!ssl_ || !rbio_ || !wbio_) {
    BIO_free(rbio_);
    BIO_free(wbio_);
    rbio_ = wbio_ = nullptr;
    LOG(LS_ERROR) << "TLS session: " << OpenSSLErrors();
    return ENOMEM;
  }
  // An empty input BIO means "wait for more", not end of stream.
  BIO_set_mem_eof_return(rbio_, -1);
  SSL_set_bio(ssl_, rbio_, wbio_);
  // Partial writes let SSL_write return less than cb, and a moving buffer allows a retry after
  // EWOULDBLOCK to pass a different pointer.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  SocketAddress literal(hostname_, 0);
  bool ok;
  // A host that parses as an address literal is checked against the certificate's IP entries and
  // sends no SNI, while a name is checked against its DNS names and sent as SNI.
  if (literal.family() != 0) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, literal.IPAsString().c_str()) == 1;
  } else {
    ok = X509_VERIFY_PARAM_set1_host(param, hostname_.c_str(), 0) == 1 &&
         SSL_set_tlsext_host_name(ssl_, hostname_.c_str()) == 1;
  }
  if (!ok) {
    LOG(LS_ERROR) << "TLS peer name " << hostname_ << ": " << OpenSSLErrors();
    return EINVAL;
  }
  SSL_set_connect_state(ssl_);
  state_ = SSL_CONNECTING;
  ContinueSSL();
  return 0;
}

void OpenSSLAdapter::ContinueSSL() {
  // A local copy of alive_ outlives this object, so a connect handler that deletes the adapter can
  // be detected.
  std::shared_ptr<bool> alive = alive_;
  ERR_clear_error();
  int r = SSL_do_handshake(ssl_);
  // Handshake bytes produced by this step are flushed whether it finished or not.
  PushToSocket();
  if (r == 1) {
    VerificationCallback callback = CurrentCallback();
    if (callback && !callback(SSL_get0_peer_certificate(ssl_))) {
      failure_kind_ = FAILURE_CERTIFICATE_REJECTED;
      Fail(ECONNABORTED, "certificate refused by the verification callback");
      return;
    }
    state_ = SSL_CONNECTED;
    LOG(LS_INFO) << "TLS connected to " << hostname_ << " (" << SSL_get_version(ssl_) << ")";
    AsyncSocketAdapter::OnConnectEvent(this);
    // The connect handler deleted the adapter, so nothing more may be touched.
    if (!*alive) return;
    // Application data may have come in with the handshake's last flight.
    if (state_ == SSL_CONNECTED && (SSL_pending(ssl_) > 0 || BIO_ctrl_pending(rbio_) > 0))
      SignalReadEvent(this);
    return;
  }
  int e = SSL_get_error(ssl_, r);
  // The handshake needs more socket data or write room; the next read or write event resumes it.
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
  long verify = SSL_get_verify_result(ssl_);
  if (verify != X509_V_OK) {
    failure_ = std::string("TLS certificate of ") + hostname_ + " rejected: " + X509_verify_cert_error_string(verify);
    failure_kind_ = VerificationFailureKind(verify);
    LOG(LS_WARNING) << failure_;
    Fail(ECONNABORTED, nullptr);
  } else {
    // The error is only peeked, so Fail can still read its reason and log the whole queue.
    failure_kind_ = HandshakeFailureKind(ERR_peek_error());
    Fail(ECONNABORTED, "handshake failed");
  }
}

void OpenSSLAdapter::Fail(int err, const char* context) {
  // Callers that have not set a kind get FAILURE_HANDSHAKE.
  if (failure_kind_ == FAILURE_NONE) failure_kind_ = FAILURE_HANDSHAKE;
  // A null context means the caller has already filled failure_ and logged it.
  if (context) {
    // The first reason OpenSSL gives is the one a person can act on.
    const char* reason = ERR_reason_error_string(ERR_peek_error());
    failure_ = std::string("TLS ") + context + (reason ? std::string(": ") + reason : std::string());
    LOG(LS_WARNING) << "TLS with " << hostname_ << ": " << context << ": " << OpenSSLErrors();
  }
  ERR_clear_error();
  state_ = SSL_ERROR;
  // Pending encrypted output is dropped because the socket is about to close.
  out_.clear();
  socket_->Close();
  SetError(err);
  SignalCloseEvent(this, err);
}

bool OpenSSLAdapter::PullFromSocket() {
  char buf[16384];
  for (;;) {
    int n = socket_->Recv(buf, sizeof(buf));
    if (n > 0) {
      BIO_write(rbio_, buf, n);
      continue;
    }
    // Zero (peer closed) or a blocked socket still counts as success, since what was read is
    // already in rbio_; only other errors return false.
    if (n == 0 || socket_->IsBlocking()) return true;
    return false;
  }
}

void OpenSSLAdapter::PushToSocket() {
  if (!wbio_) return;
  char buf[16384];
  int n;
  while (BIO_ctrl_pending(wbio_) > 0 && (n = BIO_read(wbio_, buf, sizeof(buf))) > 0)
    out_.append(buf, static_cast<size_t>(n));
  while (!out_.empty()) {
    int sent = socket_->Send(out_.data(), out_.size());
    // Partly sent data stays at the front of out_ for the next write event.
    if (sent <= 0) break;  // blocked: the write event brings us back
    out_.erase(0, static_cast<size_t>(sent));
  }
}

bool OpenSSLAdapter::RefuseIo() {
  if (state_ == SSL_WAIT || state_ == SSL_CONNECTING) {
    SetError(EWOULDBLOCK);  // no application byte before the handshake ends
    return true;
  }
  if (state_ == SSL_ERROR) {
    SetError(ENOTCONN);
    return true;
  }
  return false;
}

int OpenSSLAdapter::Send(const void* pv, size_t cb) {
  if (state_ == SSL_NONE) return socket_->Send(pv, cb);
  if (RefuseIo()) return SOCKET_ERROR;
  if (cb == 0) return 0;
  // Once 64 KiB of encrypted output is waiting, a flush is tried first; if that leaves the backlog
  // full, write_blocked_ asks OnWriteEvent to report room later.
  if (out_.size() >= kMaxPendingOut) {
    PushToSocket();
    if (out_.size() >= kMaxPendingOut) {
      write_blocked_ = true;
      SetError(EWOULDBLOCK);
      return SOCKET_ERROR;
    }
  }
  ERR_clear_error();
  // The length is capped at INT_MAX because SSL_write takes an int.
  int r = SSL_write(ssl_, pv, static_cast<int>(std::min<size_t>(cb, INT_MAX)));
  if (r > 0) {
    PushToSocket();
    return r;
  }
  int e = SSL_get_error(ssl_, r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    write_blocked_ = true;
    SetError(EWOULDBLOCK);
    return SOCKET_ERROR;
  }
  LOG(LS_WARNING) << "TLS write: " << OpenSSLErrors();
  SetError(EIO);
  return SOCKET_ERROR;
}

int OpenSSLAdapter::Recv(void* pv, size_t cb) {
  if (state_ == SSL_NONE) return socket_->Recv(pv, cb);
  if (RefuseIo()) return SOCKET_ERROR;
  if (cb == 0) return 0;
  int len = static_cast<int>(std::min<size_t>(cb, INT_MAX));
  // If the first read finds no whole record, the socket is drained into rbio_ and the read is
  // tried once more before EWOULDBLOCK.
  for (int attempt = 0; attempt < 2; ++attempt) {
    ERR_clear_error();
    int r = SSL_read(ssl_, pv, len);
    // Reading can produce protocol output, such as a key-update reply, which is flushed here.
    PushToSocket();
    if (r > 0) return r;
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_ZERO_RETURN) return 0;  // the peer's close_notify
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      LOG(LS_WARNING) << "TLS read: " << OpenSSLErrors();
      SetError(EIO);
      return SOCKET_ERROR;
    }
    if (attempt == 0 && !PullFromSocket()) {
      SetError(socket_->GetError());
      return SOCKET_ERROR;
    }
  }
  SetError(EWOULDBLOCK);
  return SOCKET_ERROR;
}

int OpenSSLAdapter::Close() {
  if (state_ == SSL_CONNECTED) {
    ERR_clear_error();
    SSL_shutdown(ssl_);  // best effort close_notify
    PushToSocket();
  }
  // After Close, any later TLS Send or Recv fails with ENOTCONN.
  if (state_ != SSL_NONE) state_ = SSL_ERROR;
  Cleanup();
  return socket_->Close();
}

Socket::ConnState OpenSSLAdapter::GetState() const {
  switch (state_) {
    case SSL_NONE: return socket_->GetState();
    case SSL_WAIT:
    case SSL_CONNECTING: return CS_CONNECTING;
    // Once connected, open or closed follows the underlying socket.
    case SSL_CONNECTED: return socket_->GetState();
    case SSL_ERROR: return CS_CLOSED;
  }
  return CS_CLOSED;
}

void OpenSSLAdapter::OnConnectEvent(AsyncSocket* socket) {
  if (state_ == SSL_NONE) {
    AsyncSocketAdapter::OnConnectEvent(socket);
  } else if (state_ == SSL_WAIT) {
    int err = BeginSSL();
    if (err != 0) Fail(err, "could not start");
  }
}

void OpenSSLAdapter::OnReadEvent(AsyncSocket* socket) {
  switch (state_) {
    case SSL_NONE:
      AsyncSocketAdapter::OnReadEvent(socket);
      break;
    case SSL_CONNECTING:
      if (!PullFromSocket()) {
        Fail(socket_->GetError() ? socket_->GetError() : ECONNABORTED, "read failed");
        return;
      }
      ContinueSSL();
      break;
    case SSL_CONNECTED:
      // Decrypting is left to Recv; the reader drains it until it blocks.
      AsyncSocketAdapter::OnReadEvent(socket);
      break;
    default:
      break;
  }
}

void OpenSSLAdapter::OnWriteEvent(AsyncSocket* socket) {
  switch (state_) {
    case SSL_NONE:
      AsyncSocketAdapter::OnWriteEvent(socket);
      break;
    case SSL_CONNECTING:
      PushToSocket();
      break;
    case SSL_CONNECTED:
      PushToSocket();
      // The write event reaches the user only after a refused Send, and only once the backlog is
      // below the limit.
      if (out_.size() < kMaxPendingOut && write_blocked_) {
        write_blocked_ = false;
        AsyncSocketAdapter::OnWriteEvent(socket);
      }
      break;
    default:
      break;
  }
}

void OpenSSLAdapter::OnCloseEvent(AsyncSocket* socket, int err) {
  switch (state_) {
    case SSL_NONE:
    case SSL_CONNECTED:
      AsyncSocketAdapter::OnCloseEvent(socket, err);
      break;
    case SSL_WAIT:
    case SSL_CONNECTING:
      // A connection that ends before the handshake is a failure even when
      // the peer closed cleanly.
      failure_kind_ = FAILURE_CLOSED;
      Fail(err != 0 ? err : ECONNABORTED, "connection closed during the handshake");
      break;
    case SSL_ERROR:
      // Fail has already signalled close, so a second close is not passed on.
      break;
  }
}

void OpenSSLAdapter::Cleanup() {
  if (ssl_) {
    // After SSL_set_bio the session owns both BIOs; before that they are freed directly.
    SSL_free(ssl_);  // frees both BIOs
    ssl_ = nullptr;
  } else {
    BIO_free(rbio_);
    BIO_free(wbio_);
  }
  rbio_ = wbio_ = nullptr;
  if (ctx_) {
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

}  // namespace talk_base
