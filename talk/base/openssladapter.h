// SSLAdapter on OpenSSL 3 with memory BIOs.
#ifndef TALK_BASE_OPENSSLADAPTER_H_
#define TALK_BASE_OPENSSLADAPTER_H_

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "talk/base/ssladapter.h"

namespace talk_base {

class OpenSSLAdapter : public SSLAdapter {
 public:
  explicit OpenSSLAdapter(AsyncSocket* socket);
  ~OpenSSLAdapter() override;

  int StartSSL(const char* hostname, bool restartable) override;
  int Send(const void* pv, size_t cb) override;
  int Recv(void* pv, size_t cb) override;
  int Close() override;
  ConnState GetState() const override;

 protected:
  void OnConnectEvent(AsyncSocket* socket) override;
  void OnReadEvent(AsyncSocket* socket) override;
  void OnWriteEvent(AsyncSocket* socket) override;
  void OnCloseEvent(AsyncSocket* socket, int err) override;

 private:
  enum SSLState { SSL_NONE, SSL_WAIT, SSL_CONNECTING, SSL_CONNECTED, SSL_ERROR };

  int BeginSSL();
  void ContinueSSL();
  void Fail(int err, const char* context);
  // True (with the error set) when the application may not move data now.
  bool RefuseIo();
  // Moves bytes between the wrapped socket and the memory BIOs. Pull returns
  // false when the socket failed (not when it would block).
  bool PullFromSocket();
  void PushToSocket();
  void Cleanup();

  SSLState state_ = SSL_NONE;
  std::string hostname_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;  // network bytes in, owned by ssl_
  BIO* wbio_ = nullptr;  // network bytes out, owned by ssl_
  std::string out_;  // TLS bytes the socket has not taken yet
  bool write_blocked_ = false;  // an application Send was refused for room
  std::shared_ptr<bool> alive_;
};

}  // namespace talk_base

#endif  // TALK_BASE_OPENSSLADAPTER_H_
