/*
 * Adapts an owned AsyncSocket to the stream interface. Attach connects the socket's four signals
 * to handlers that re-emit them through SignalEvent. Read and Write turn the socket's
 * -1-plus-error convention into stream results. Detach unhooks the signals and hands the socket
 * back without deleting it, while the destructor and any later Attach delete the current socket.
 */
#include "talk/base/socketstream.h"

namespace talk_base {

SocketStream::SocketStream(AsyncSocket* socket) { Attach(socket); }

SocketStream::~SocketStream() { delete socket_; }

void SocketStream::Attach(AsyncSocket* socket) {
  // Attach deletes whatever socket is held now, so call Detach first to keep it.
  if (socket_) delete socket_;
  socket_ = socket;
  if (socket_) {
    socket_->SignalConnectEvent.connect(this, &SocketStream::OnConnectEvent);
    socket_->SignalReadEvent.connect(this, &SocketStream::OnReadEvent);
    socket_->SignalWriteEvent.connect(this, &SocketStream::OnWriteEvent);
    socket_->SignalCloseEvent.connect(this, &SocketStream::OnCloseEvent);
  }
}

AsyncSocket* SocketStream::Detach() {
  AsyncSocket* socket = socket_;
  if (socket_) {
    socket_->SignalConnectEvent.disconnect(this);
    socket_->SignalReadEvent.disconnect(this);
    socket_->SignalWriteEvent.disconnect(this);
    socket_->SignalCloseEvent.disconnect(this);
    socket_ = nullptr;
  }
  return socket;
}

StreamState SocketStream::GetState() const {
  if (!socket_) return SS_CLOSED;
  switch (socket_->GetState()) {
    case Socket::CS_CONNECTED: return SS_OPEN;
    case Socket::CS_CONNECTING: return SS_OPENING;
    default: return SS_CLOSED;
  }
}

StreamResult SocketStream::Read(void* buffer, size_t buffer_len, size_t* read, int* error) {
  if (!socket_) {
    if (error) *error = ENOTCONN;
    return SR_ERROR;
  }
  int n = socket_->Recv(buffer, buffer_len);
  if (n > 0) {
    if (read) *read = static_cast<size_t>(n);
    return SR_SUCCESS;
  }
  // A 0 from Recv is taken as end of stream, unless the caller asked for zero bytes.
  if (n == 0) {
    if (read) *read = 0;
    return buffer_len == 0 ? SR_SUCCESS : SR_EOS;
  }
  // IsBlocking checks the socket's last error, so EWOULDBLOCK or EINPROGRESS becomes SR_BLOCK
  // rather than SR_ERROR.
  if (socket_->IsBlocking()) return SR_BLOCK;
  if (error) *error = socket_->GetError();
  return SR_ERROR;
}

StreamResult SocketStream::Write(const void* data, size_t data_len, size_t* written,
                                 int* error) {
  if (!socket_) {
    if (error) *error = ENOTCONN;
    return SR_ERROR;
  }
  int n = socket_->Send(data, data_len);
  // A send of zero bytes also counts as success.
  if (n >= 0) {
    if (written) *written = static_cast<size_t>(n);
    return SR_SUCCESS;
  }
  if (socket_->IsBlocking()) return SR_BLOCK;
  if (error) *error = socket_->GetError();
  return SR_ERROR;
}

void SocketStream::Close() {
  // The socket object is kept after closing; only the destructor or a later Attach deletes it.
  if (socket_) socket_->Close();
}

// A single connect event announces the stream as open, readable and writable all at once.
void SocketStream::OnConnectEvent(AsyncSocket*) { SignalEvent(this, SE_OPEN | SE_READ | SE_WRITE, 0); }
void SocketStream::OnReadEvent(AsyncSocket*) { SignalEvent(this, SE_READ, 0); }
void SocketStream::OnWriteEvent(AsyncSocket*) { SignalEvent(this, SE_WRITE, 0); }
void SocketStream::OnCloseEvent(AsyncSocket*, int err) { SignalEvent(this, SE_CLOSE, err); }

}  // namespace talk_base
