// buzz::AsyncSocket: the transport an XmppClient talks through. The client
// owns it from Connect on. Implementations signal from the thread the
// client runs on.
#ifndef TALK_XMPP_ASYNCSOCKET_H_
#define TALK_XMPP_ASYNCSOCKET_H_

#include <cstddef>
#include <string>

#include "talk/base/sigslot.h"

namespace talk_base {
class SocketAddress;
}

namespace buzz {

class AsyncSocket {
 public:
  enum State {
    STATE_CLOSED = 0,
    STATE_CLOSING,
    STATE_CONNECTING,
    STATE_OPEN,
    STATE_TLS_CONNECTING,
    STATE_TLS_OPEN,
  };

  enum Error {
    ERROR_NONE = 0,
    ERROR_WINSOCK,     // a system socket error; GetError has its number
    ERROR_DNS,
    ERROR_WRONGSTATE,
    ERROR_SSL,
  };

  virtual ~AsyncSocket() = default;
  virtual State state() = 0;
  virtual Error error() = 0;
  virtual int GetError() = 0;

  virtual bool Connect(const talk_base::SocketAddress& addr) = 0;
  // One read of up to len bytes; false when nothing was read.
  virtual bool Read(char* data, size_t len, size_t* len_read) = 0;
  virtual bool Write(const char* data, size_t len) = 0;
  virtual bool Close() = 0;
  // Starts a TLS client handshake; the server certificate must be issued
  // to domainname.
  virtual bool StartTls(const std::string& domainname) = 0;

  sigslot::signal0<> SignalConnected;
  sigslot::signal0<> SignalSSLConnected;
  sigslot::signal0<> SignalClosed;
  sigslot::signal0<> SignalRead;
  sigslot::signal0<> SignalError;
};

}  // namespace buzz

#endif  // TALK_XMPP_ASYNCSOCKET_H_
