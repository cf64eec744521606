// The default socket server: non-blocking fds watched on a Thread's context.
#ifndef TALK_BASE_PHYSICALSOCKETSERVER_H_
#define TALK_BASE_PHYSICALSOCKETSERVER_H_

#include <glib.h>

#include "talk/base/socketserver.h"

namespace talk_base {

class Thread;

// Made by each Thread for itself. Its sockets live on that thread: their
// events are dispatched by the thread's context, and they must be used and
// deleted there (they may be created on another thread before use).
class PhysicalSocketServer : public SocketServer {
 public:
  explicit PhysicalSocketServer(Thread* thread);

  AsyncSocket* CreateAsyncSocket(int type) override;
  AsyncSocket* CreateAsyncSocket(int family, int type) override;

  Thread* thread() const { return thread_; }
  GMainContext* context() const;

 private:
  Thread* thread_;
};

}  // namespace talk_base

#endif  // TALK_BASE_PHYSICALSOCKETSERVER_H_
