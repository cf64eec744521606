/*
 * StreamRelay pumps bytes between two streams, each direction with its own buffer of bufferSize
 * bytes. Flow reads a source into its buffer and writes to the other stream until a pass moves
 * nothing. Stream events enter through OnEvent, which pumps the event's direction first and then
 * the other. A close goes to SourceClosed, which either finishes or enters a drain state, where
 * OnDrainEvent and the posted time-out decide the end. Finish closes both streams and emits
 * SignalClosed. StreamCounter wraps one stream and adds the bytes of successful reads and writes
 * to a running total.
 */
#include "streamutils.h"

#include <cerrno>
#include <cstring>

#include "talk/base/thread.h"

using talk_base::SR_BLOCK;
using talk_base::SR_EOS;
using talk_base::SR_ERROR;
using talk_base::SR_SUCCESS;
using talk_base::SS_OPEN;
using talk_base::StreamInterface;
using talk_base::StreamResult;

namespace {
// Message ids posted to thread_: the end-of-pass flush of coalescing directions, and the drain
// time-out.
const uint32 kFlush = 1;
const uint32 kDrainTimeout = 2;
}  // namespace

// thread_ is the constructing thread, and may be null; null turns off both coalescing and the
// drain limit.
StreamRelay::StreamRelay(StreamInterface* a, StreamInterface* b, unsigned long bufferSize)
    : bufferSize_(bufferSize), thread_(talk_base::Thread::Current()) {
  directions_[0].stream = a;
  directions_[1].stream = b;
  for (Direction& d : directions_) {
    // Both streams feed the same handler, which tells the direction apart by comparing the stream
    // pointer.
    d.stream->SignalEvent.connect(this, &StreamRelay::OnEvent);
    d.buffer.reset(new char[bufferSize_]);
    d.count = 0;
  }
}

StreamRelay::~StreamRelay() {
  // Withdraws any queued flush or time-out, so no OnMessage reaches a destroyed relay.
  if (thread_) thread_->Clear(this);
  for (Direction& d : directions_) {
    delete d.stream;
    d.stream = nullptr;
  }
}

void StreamRelay::Circulate() {
  int error = 0;
  // Short-circuit: if direction 0 fails, direction 1 is not pumped, and error keeps the failed
  // call's code.
  if (Flow(0, &error) && Flow(1, &error)) return;
  Finish(error);
}

void StreamRelay::CoalesceWrites(int direction) {
  if (direction == 0 || direction == 1) directions_[direction].coalesce = true;
}

void StreamRelay::OnEvent(StreamInterface* stream, int events, int error) {
  if (draining_ >= 0) {
    OnDrainEvent(events, error);
    return;
  }
  // Any stream other than b's is taken as direction 0.
  const int first = (stream == directions_[1].stream) ? 1 : 0;
  // Only a readable source's own event may hold bytes back; a close, or the
  // destination turning writable, writes at once.
  const bool hold = directions_[first].coalesce && thread_ && !(events & talk_base::SE_CLOSE);
  bool failed = !Flow(first, &error, hold);
  // The other direction is pumped even after a failure, because one event can free room or bring
  // bytes for both.
  if (!Flow(1 - first, &error)) failed = true;
  if (failed) {
    Finish(error);
  } else if (events & talk_base::SE_CLOSE) {
    // Reached only when both directions succeeded, so the closed side's buffered bytes are intact.
    SourceClosed(first, error);
  }
}

void StreamRelay::SourceClosed(int closed, int error) {
  int writeError = 0;
  if (!PassOnRest(closed, &writeError)) {
    Finish(writeError);
    return;
  }
  // Nothing is left waiting, or the other side has closed and can take no more, so there is
  // nothing to drain.
  if (directions_[closed].count == 0 || directions_[1 - closed].stream->GetState() == talk_base::SS_CLOSED) {
    Finish(error);
    return;
  }
  // The other side is still opening or full. Nothing goes back to the
  // closed side any more, so the other is no longer read.
  draining_ = closed;
  drainError_ = error;
  // That buffer was bound for the side that just closed.
  directions_[1 - closed].count = 0;
  Direction& d = directions_[closed];
  // Disconnected before closing, so later events of the closed side never reach OnEvent or
  // OnDrainEvent.
  d.stream->SignalEvent.disconnect(this);
  d.stream->Close();
  if (thread_) {
    // OnMessage ignores a flush once draining_ is set, so it is withdrawn and its flag reset
    // together.
    thread_->Clear(this, kFlush);
    flushPosted_ = false;
    if (drainTimeoutMs_ > 0) thread_->PostDelayed(drainTimeoutMs_, this, kDrainTimeout);
  }
}

// Only the open side is still connected here; each of its events writes more of the rest. The
// relay ends on a failed write, on an empty buffer (with the original close's error), or when this
// side closes too.
void StreamRelay::OnDrainEvent(int events, int error) {
  int writeError = 0;
  if (!PassOnRest(draining_, &writeError)) {
    Finish(writeError);
  } else if (directions_[draining_].count == 0) {
    Finish(drainError_);
  } else if (events & talk_base::SE_CLOSE) {
    Finish(error);
  }
}

bool StreamRelay::PassOnRest(int closed, int* error) {
  Direction& d = directions_[closed];
  for (;;) {
    // A tunnel that ended may still hold more than one buffer of what its
    // peer sent; a closed socket yields nothing more.
    const unsigned long before = d.count;
    while (d.count < bufferSize_) {
      size_t read = 0;
      int ignored = 0;
      if (d.stream->Read(d.buffer.get() + d.count, bufferSize_ - d.count, &read, &ignored) !=
              talk_base::SR_SUCCESS ||
          read == 0)
        break;
      d.count += read;
    }
    const bool gotMore = d.count > before;
    if (!Flow(closed, error)) return false;
    // Done when the source is empty, or waiting when the destination is full.
    if (!gotMore || d.count > 0) return true;
  }
}

// Closing before the signal means no stream event or posted message reaches the relay after the
// report.
void StreamRelay::Finish(int error) {
  Close();
  SignalClosed(this, error);
}

void StreamRelay::OnMessage(talk_base::Message* msg) {
  if (msg->message_id == kDrainTimeout) {
    // The time-out counts only while a drain is still running.
    if (!closed_ && draining_ >= 0) Finish(ETIMEDOUT);
    return;
  }
  if (msg->message_id != kFlush) return;
  flushPosted_ = false;
  if (closed_ || draining_ >= 0) return;
  int error = 0;
  for (int d = 0; d < 2; ++d) {
    // Only coalescing directions can have held bytes. They are written here without holding, so
    // this pass posts no new flush.
    if (!directions_[d].coalesce) continue;
    if (!Flow(d, &error)) {
      Finish(error);
      return;
    }
  }
}

bool StreamRelay::Flow(int direction, int* error, bool holdSmall) {
  Direction& d = directions_[direction];
  StreamInterface* source = d.stream;
  StreamInterface* destination = directions_[1 - direction].stream;
  char* buffer = d.buffer.get();
  bool progress;
  // Repeats because writing frees buffer room for more reads.
  do {
    progress = false;
    while (source->GetState() == SS_OPEN) {
      const unsigned long room = bufferSize_ - d.count;
      if (room == 0) break;
      *error = 0;
      size_t read = 0;
      const StreamResult r = source->Read(buffer + d.count, room, &read, error);
      if (r == SR_ERROR) return false;
      // SR_BLOCK, or SR_EOS, which is not a close; a success that moved
      // nothing would otherwise spin here.
      if (r != SR_SUCCESS || read == 0) break;
      d.count += read;
      progress = true;
    }
    unsigned long written = 0;
    // Under half a buffer: the flush at the end of this pass writes it, with
    // whatever else arrives before then.
    const bool held = holdSmall && d.count < bufferSize_ - bufferSize_ / 2;
    // With bufferSize 4096, under 2048 bytes are held. With 4095 the limit is also 2048, half
    // rounded up.
    while (!held && destination->GetState() == SS_OPEN) {
      const unsigned long pending = d.count - written;
      if (pending == 0) break;
      *error = 0;
      size_t n = 0;
      const StreamResult r = destination->Write(buffer + written, pending, &n, error);
      if (r == SR_ERROR) return false;
      if (r != SR_SUCCESS || n == 0) break;
      written += n;
      progress = true;
    }
    d.count -= written;
    // Keeps unwritten bytes at the buffer's start so the next read appends after count; the ranges
    // overlap, hence memmove.
    if (d.count > 0 && written > 0) std::memmove(buffer, buffer + written, d.count);
  } while (progress);
  // holdSmall is true only from OnEvent with thread_ set. flushPosted_ keeps a single flush queued
  // however many events hold bytes.
  if (holdSmall && d.count > 0 && !flushPosted_) {
    flushPosted_ = true;
    thread_->Post(this, kFlush);
  }
  return true;
}

void StreamRelay::Close() {
  closed_ = true;
  // Clears every message of this relay, the drain time-out included.
  if (thread_) {
    thread_->Clear(this);
    flushPosted_ = false;
  }
  for (Direction& d : directions_) {
    d.stream->SignalEvent.disconnect(this);
    d.stream->Close();
  }
}

// The true argument makes the adapter own the wrapped stream.
StreamCounter::StreamCounter(StreamInterface* stream) : StreamAdapterInterface(stream, true) {}

StreamResult StreamCounter::Read(void* buffer, size_t buffer_len, size_t* read, int* error) {
  size_t moved = 0;
  const StreamResult r = StreamAdapterInterface::Read(buffer, buffer_len, &moved, error);
  if (r == SR_SUCCESS) count_ += moved;
  if (read) *read = moved;
  // Emitted on blocked or failed calls too, with the total unchanged.
  SignalByteCount(count_);
  return r;
}

StreamResult StreamCounter::Write(const void* data, size_t data_len, size_t* written,
                                  int* error) {
  size_t moved = 0;
  const StreamResult r = StreamAdapterInterface::Write(data, data_len, &moved, error);
  if (r == SR_SUCCESS) count_ += moved;
  if (written) *written = moved;
  SignalByteCount(count_);
  return r;
}
