/*
 * Gives streams event posting through the thread's message queue, loops that call the virtual Read
 * and Write until done or stopped, a stream that ends reads and accepts all writes, and an adapter
 * that forwards calls and events to a wrapped stream it may own. The adapter connects to the
 * wrapped stream's SignalEvent in Attach and disconnects before letting that stream go.
 */
#include "talk/base/stream.h"

#include <cerrno>
#include <cstring>

#include "talk/base/messagequeue.h"
#include "talk/base/thread.h"

namespace talk_base {

namespace {
// Message id that OnMessage recognises as a posted stream event.
const uint32 MSG_POST_EVENT = 0xF1F1;

struct StreamEventData : public MessageData {
  StreamEventData(int ev, int er) : events(ev), error(er) {}
  int events;
  int error;
};
}  // namespace

StreamInterface::~StreamInterface() = default;

// With no thread given and no current thread, nothing is posted and no event data is allocated.
void StreamInterface::PostEvent(Thread* t, int events, int err) {
  if (t == nullptr) t = Thread::Current();
  if (t) t->Post(this, MSG_POST_EVENT, new StreamEventData(events, err));
}

void StreamInterface::PostEvent(int events, int err) { PostEvent(nullptr, events, err); }

// Events and error are copied out and the data freed before SignalEvent, so handlers never see the
// message data; other message ids only have their data deleted.
void StreamInterface::OnMessage(Message* msg) {
  if (msg->message_id == MSG_POST_EVENT) {
    StreamEventData* data = static_cast<StreamEventData*>(msg->pdata);
    int events = data->events;
    int error = data->error;
    delete data;
    SignalEvent(this, events, error);
  } else {
    delete msg->pdata;
  }
}

// Stops at the first non-success result and reports what went through: for 10 bytes where Write
// takes 4 then blocks, *written is 4 and SR_BLOCK is returned. Zero length returns SR_SUCCESS
// without calling Write.
StreamResult StreamInterface::WriteAll(const void* data, size_t data_len, size_t* written,
                                       int* error) {
  StreamResult result = SR_SUCCESS;
  size_t total = 0;
  while (total < data_len) {
    size_t n = 0;
    result = Write(static_cast<const char*>(data) + total, data_len - total, &n, error);
    if (result != SR_SUCCESS) break;
    total += n;
  }
  if (written) *written = total;
  return result;
}

StreamResult StreamInterface::ReadAll(void* buffer, size_t buffer_len, size_t* read,
                                      int* error) {
  StreamResult result = SR_SUCCESS;
  size_t total = 0;
  while (total < buffer_len) {
    size_t n = 0;
    result = Read(static_cast<char*>(buffer) + total, buffer_len - total, &n, error);
    if (result != SR_SUCCESS) break;
    total += n;
  }
  if (read) *read = total;
  return result;
}

StreamResult NullStream::Read(void*, size_t, size_t* read, int* error) {
  if (read) *read = 0;
  if (error) *error = 0;
  return SR_EOS;
}

// Reports every byte as written, so WriteAll finishes in one call.
StreamResult NullStream::Write(const void*, size_t data_len, size_t* written, int* error) {
  if (written) *written = data_len;
  if (error) *error = 0;
  return SR_SUCCESS;
}

StreamAdapterInterface::StreamAdapterInterface(StreamInterface* stream, bool owned)
    : stream_(nullptr), owned_(false) {
  Attach(stream, owned);
}

StreamAdapterInterface::~StreamAdapterInterface() {
  if (owned_) delete stream_;
}

StreamState StreamAdapterInterface::GetState() const {
  return stream_ ? stream_->GetState() : SS_CLOSED;
}

StreamResult StreamAdapterInterface::Read(void* buffer, size_t buffer_len, size_t* read,
                                          int* error) {
  if (!stream_) {
    if (error) *error = EBADF;
    return SR_ERROR;
  }
  return stream_->Read(buffer, buffer_len, read, error);
}

StreamResult StreamAdapterInterface::Write(const void* data, size_t data_len, size_t* written,
                                           int* error) {
  if (!stream_) {
    if (error) *error = EBADF;
    return SR_ERROR;
  }
  return stream_->Write(data, data_len, written, error);
}

void StreamAdapterInterface::Close() {
  if (stream_) stream_->Close();
}

// The old stream is disconnected before it may be deleted, so it can no longer re-emit through
// this adapter.
void StreamAdapterInterface::Attach(StreamInterface* stream, bool owned) {
  if (stream_) {
    stream_->SignalEvent.disconnect(this);
    if (owned_) delete stream_;
  }
  stream_ = stream;
  owned_ = owned;
  if (stream_) stream_->SignalEvent.connect(this, &StreamAdapterInterface::OnEvent);
}

StreamInterface* StreamAdapterInterface::Detach() {
  StreamInterface* stream = stream_;
  if (stream_) stream_->SignalEvent.disconnect(this);
  stream_ = nullptr;
  owned_ = false;
  return stream;
}

void StreamAdapterInterface::OnEvent(StreamInterface*, int events, int err) {
  SignalEvent(this, events, err);
}

}  // namespace talk_base
