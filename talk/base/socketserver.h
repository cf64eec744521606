// Makes sockets whose events run on one thread.
#ifndef TALK_BASE_SOCKETSERVER_H_
#define TALK_BASE_SOCKETSERVER_H_

#include "talk/base/asyncsocket.h"

namespace talk_base {

class SocketFactory {
 public:
  virtual ~SocketFactory() = default;
  // type is SOCK_STREAM; the address family follows the first Bind or
  // Connect (IPv4 for a host name).
  virtual AsyncSocket* CreateAsyncSocket(int type) = 0;
  // family AF_INET or AF_INET6; 0 behaves as AF_INET.
  virtual AsyncSocket* CreateAsyncSocket(int family, int type) = 0;
};

// One per Thread (Thread::socketserver()); a factory bound to its context.
class SocketServer : public SocketFactory {};

}  // namespace talk_base

#endif  // TALK_BASE_SOCKETSERVER_H_
