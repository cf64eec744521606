// Byte streams with readiness events.
#ifndef TALK_BASE_STREAM_H_
#define TALK_BASE_STREAM_H_

#include <cstddef>

#include "talk/base/messagehandler.h"
#include "talk/base/sigslot.h"

namespace talk_base {

class Thread;

enum StreamState { SS_CLOSED, SS_OPENING, SS_OPEN };
enum StreamResult { SR_ERROR, SR_SUCCESS, SR_BLOCK, SR_EOS };
enum StreamEvent { SE_OPEN = 1, SE_READ = 2, SE_WRITE = 4, SE_CLOSE = 8 };

// A stream lives on the thread that delivers its events. SignalEvent carries
// a bit set of StreamEvent and, with SE_CLOSE, an error number (0 = clean).
// A blocked Read or Write is followed by SE_READ or SE_WRITE once it can go
// on; that event is the only wake-up a reader or writer gets.
class StreamInterface : public MessageHandler {
 public:
  ~StreamInterface() override;

  virtual StreamState GetState() const = 0;
  // read/written and error may be null.
  virtual StreamResult Read(void* buffer, size_t buffer_len, size_t* read, int* error) = 0;
  virtual StreamResult Write(const void* data, size_t data_len, size_t* written,
                             int* error) = 0;
  // Emits nothing.
  virtual void Close() = 0;

  // Emits SignalEvent(this, events, err) later on thread t (the current
  // thread when t is null), for raising an event outside a call chain.
  void PostEvent(Thread* t, int events, int err);
  void PostEvent(int events, int err);

  // Writes until everything is written or a result other than SR_SUCCESS.
  StreamResult WriteAll(const void* data, size_t data_len, size_t* written, int* error);
  // Reads until the buffer is full or a result other than SR_SUCCESS.
  StreamResult ReadAll(void* buffer, size_t buffer_len, size_t* read, int* error);

  sigslot::signal3<StreamInterface*, int, int> SignalEvent;

  void OnMessage(Message* msg) override;

 protected:
  StreamInterface() = default;
};

// Always open; reads end the stream at once, writes swallow everything.
class NullStream : public StreamInterface {
 public:
  NullStream() = default;
  ~NullStream() override = default;

  StreamState GetState() const override { return SS_OPEN; }
  StreamResult Read(void* buffer, size_t buffer_len, size_t* read, int* error) override;
  StreamResult Write(const void* data, size_t data_len, size_t* written, int* error) override;
  void Close() override {}
};

// Wraps another stream: calls pass through and its events are re-emitted
// with the adapter as their source. Owns the wrapped stream when told so.
class StreamAdapterInterface : public StreamInterface, public sigslot::has_slots<> {
 public:
  explicit StreamAdapterInterface(StreamInterface* stream, bool owned = true);
  ~StreamAdapterInterface() override;

  StreamState GetState() const override;
  StreamResult Read(void* buffer, size_t buffer_len, size_t* read, int* error) override;
  StreamResult Write(const void* data, size_t data_len, size_t* written, int* error) override;
  void Close() override;

  // Replaces the wrapped stream (deleting the old one when owned).
  void Attach(StreamInterface* stream, bool owned = true);
  // Lets go of the wrapped stream without deleting it and returns it.
  StreamInterface* Detach();

 protected:
  virtual void OnEvent(StreamInterface* stream, int events, int err);
  StreamInterface* stream() { return stream_; }

 private:
  StreamInterface* stream_;
  bool owned_;
};

}  // namespace talk_base

#endif  // TALK_BASE_STREAM_H_
