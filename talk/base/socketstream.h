// A StreamInterface over an AsyncSocket.
#ifndef TALK_BASE_SOCKETSTREAM_H_
#define TALK_BASE_SOCKETSTREAM_H_

#include "talk/base/asyncsocket.h"
#include "talk/base/stream.h"

namespace talk_base {

// Owns the socket and lives on its thread. Socket events become stream
// events: connect SE_OPEN|SE_READ|SE_WRITE, read SE_READ, write SE_WRITE,
// close SE_CLOSE with the socket's error.
class SocketStream : public StreamInterface, public sigslot::has_slots<> {
 public:
  explicit SocketStream(AsyncSocket* socket);
  ~SocketStream() override;

  void Attach(AsyncSocket* socket);
  AsyncSocket* Detach();
  AsyncSocket* GetSocket() { return socket_; }

  StreamState GetState() const override;
  StreamResult Read(void* buffer, size_t buffer_len, size_t* read, int* error) override;
  StreamResult Write(const void* data, size_t data_len, size_t* written, int* error) override;
  void Close() override;

 private:
  void OnConnectEvent(AsyncSocket* socket);
  void OnReadEvent(AsyncSocket* socket);
  void OnWriteEvent(AsyncSocket* socket);
  void OnCloseEvent(AsyncSocket* socket, int err);

  AsyncSocket* socket_ = nullptr;
};

}  // namespace talk_base

#endif  // TALK_BASE_SOCKETSTREAM_H_
