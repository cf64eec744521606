// TLS over an AsyncSocket.
#ifndef TALK_BASE_SSLADAPTER_H_
#define TALK_BASE_SSLADAPTER_H_

#include <string>

#include "talk/base/asyncsocket.h"

namespace talk_base {

// Passes bytes through unchanged until StartSSL; then runs a TLS client
// handshake over the wrapped socket. The server's chain is verified against
// the default trust store (SSL_CERT_FILE / SSL_CERT_DIR are honoured) and
// its certificate must be issued to the given host name (or IP address).
// There is no way to switch verification off.
//
// While the handshake runs, Send fails with EWOULDBLOCK and no application
// byte leaves. Its success arrives as SignalConnectEvent; a failure
// (including a peer that closes mid-handshake or a certificate that fails
// verification) as SignalCloseEvent with a non-zero error, after which the
// wrapped socket is closed. Lives on the wrapped socket's thread.
class SSLAdapter : public AsyncSocketAdapter {
 public:
  explicit SSLAdapter(AsyncSocket* socket) : AsyncSocketAdapter(socket) {}

  // Starts TLS as a client (at once when connected, else once connected).
  // restartable is accepted for the library's interface; a session is never
  // restarted. Returns 0, or an error for a second start or an empty name.
  virtual int StartSSL(const char* hostname, bool restartable) = 0;

  // What stopped the session, so that a caller can say what to do about it.
  enum FailureKind {
    FAILURE_NONE,
    // The peer answered with something that is no TLS record: it speaks a
    // plain-text protocol there (an XMPP stream header, HTTP).
    FAILURE_NOT_TLS,
    // The peer closed the connection before the handshake ended.
    FAILURE_CLOSED,
    // The chain leads to no root of the trust store.
    FAILURE_UNTRUSTED_CERTIFICATE,
    // The certificate is issued to another name than the one asked for.
    FAILURE_CERTIFICATE_FOR_ANOTHER_NAME,
    // Any other verification failure (expired, not yet valid, revoked...).
    FAILURE_CERTIFICATE_REJECTED,
    // Any other handshake failure (no common protocol version or cipher...).
    FAILURE_HANDSHAKE,
  };

  // Why the session failed, for a person to read ("TLS handshake failed:
  // wrong version number"); "" until it fails. The adapter's thread.
  const std::string& failure() const { return failure_; }
  FailureKind failure_kind() const { return failure_kind_; }

  // Takes ownership of socket.
  static SSLAdapter* Create(AsyncSocket* socket);

 protected:
  std::string failure_;
  FailureKind failure_kind_ = FAILURE_NONE;
};

// Called with the peer's certificate (X509*) after OpenSSL's own checks have
// passed; it can only reject further, never accept what OpenSSL refused.
typedef bool (*VerificationCallback)(void* cert);

// Safe to call at every sign-in and sign-out. CleanupSSL leaves OpenSSL to
// its own clean-up at exit: other adapters may still be alive.
bool InitializeSSL(VerificationCallback callback = nullptr);
bool CleanupSSL();

}  // namespace talk_base

#endif  // TALK_BASE_SSLADAPTER_H_
