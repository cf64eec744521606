// A socket that reports readiness through signals.
#ifndef TALK_BASE_ASYNCSOCKET_H_
#define TALK_BASE_ASYNCSOCKET_H_

#include "talk/base/sigslot.h"
#include "talk/base/socket.h"

namespace talk_base {

// Lives on the thread whose socket server made it: every call and every
// signal happens there. A slot may delete the socket.
class AsyncSocket : public Socket {
 public:
  AsyncSocket() = default;
  ~AsyncSocket() override = default;

  AsyncSocket* Accept(SocketAddress* paddr) override = 0;

  sigslot::signal1<AsyncSocket*> SignalReadEvent;     // data waiting, or a connection to accept
  sigslot::signal1<AsyncSocket*> SignalWriteEvent;    // room again after a blocked Send
  sigslot::signal1<AsyncSocket*> SignalConnectEvent;  // the connection is up
  sigslot::signal2<AsyncSocket*, int> SignalCloseEvent;  // closed by the peer or failed (errno; 0 = clean end)
};

// Forwards to a wrapped socket, which it owns, and re-emits its events.
class AsyncSocketAdapter : public AsyncSocket, public sigslot::has_slots<> {
 public:
  explicit AsyncSocketAdapter(AsyncSocket* socket);
  ~AsyncSocketAdapter() override;

  SocketAddress GetLocalAddress() const override;
  SocketAddress GetRemoteAddress() const override;
  int Bind(const SocketAddress& addr) override;
  int Connect(const SocketAddress& addr) override;
  int Send(const void* pv, size_t cb) override;
  int Recv(void* pv, size_t cb) override;
  int Listen(int backlog) override;
  AsyncSocket* Accept(SocketAddress* paddr) override;
  int Close() override;
  int GetError() const override;
  void SetError(int error) override;
  ConnState GetState() const override;
  int GetOption(Option opt, int* value) override;
  int SetOption(Option opt, int value) override;
  bool GetPeerUid(unsigned* uid) const override;

 protected:
  virtual void OnConnectEvent(AsyncSocket* socket);
  virtual void OnReadEvent(AsyncSocket* socket);
  virtual void OnWriteEvent(AsyncSocket* socket);
  virtual void OnCloseEvent(AsyncSocket* socket, int err);

  AsyncSocket* socket_;
};

}  // namespace talk_base

#endif  // TALK_BASE_ASYNCSOCKET_H_
