// The socket interface of the library layer (stream sockets).
#ifndef TALK_BASE_SOCKET_H_
#define TALK_BASE_SOCKET_H_

#include <cerrno>
#include <cstddef>

#include "talk/base/socketaddress.h"

namespace talk_base {

// Non-blocking: an operation that cannot finish now returns -1 (SOCKET_ERROR)
// and GetError() gives EWOULDBLOCK or EINPROGRESS.
class Socket {
 public:
  enum ConnState { CS_CLOSED, CS_CONNECTING, CS_CONNECTED };
  enum Option { OPT_DONTFRAGMENT, OPT_RCVBUF, OPT_SNDBUF, OPT_NODELAY };

  virtual ~Socket() = default;

  virtual SocketAddress GetLocalAddress() const = 0;
  virtual SocketAddress GetRemoteAddress() const = 0;
  virtual int Bind(const SocketAddress& addr) = 0;
  // A host name is resolved first, without blocking the thread.
  virtual int Connect(const SocketAddress& addr) = 0;
  virtual int Send(const void* pv, size_t cb) = 0;
  // Returns the bytes read; -1 with EWOULDBLOCK when none are waiting. The
  // end of the stream is reported as a close event, not as a 0 here.
  virtual int Recv(void* pv, size_t cb) = 0;
  virtual int Listen(int backlog) = 0;
  virtual Socket* Accept(SocketAddress* paddr) = 0;
  virtual int Close() = 0;
  virtual int GetError() const = 0;
  virtual void SetError(int error) = 0;
  virtual ConnState GetState() const = 0;
  virtual int GetOption(Option opt, int* value) = 0;
  virtual int SetOption(Option opt, int value) = 0;

  // The user id of the local process at the other end (SO_PEERCRED); false
  // when the socket cannot tell (not connected, not a local peer).
  virtual bool GetPeerUid(unsigned* uid) const {
    (void)uid;
    return false;
  }

  bool IsBlocking() const { return GetError() == EWOULDBLOCK || GetError() == EINPROGRESS; }

 protected:
  Socket() = default;
};

const int SOCKET_ERROR = -1;

}  // namespace talk_base

#endif  // TALK_BASE_SOCKET_H_
