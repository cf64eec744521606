#include "streamutils.h"

#include <cstring>

using talk_base::SR_BLOCK;
using talk_base::SR_EOS;
using talk_base::SR_ERROR;
using talk_base::SR_SUCCESS;
using talk_base::SS_OPEN;
using talk_base::StreamInterface;
using talk_base::StreamResult;

StreamRelay::StreamRelay(StreamInterface* a, StreamInterface* b, unsigned long bufferSize)
    : bufferSize_(bufferSize) {
  directions_[0].stream = a;
  directions_[1].stream = b;
  for (Direction& d : directions_) {
    d.stream->SignalEvent.connect(this, &StreamRelay::OnEvent);
    d.buffer.reset(new char[bufferSize_]);
    d.count = 0;
  }
}

StreamRelay::~StreamRelay() {
  for (Direction& d : directions_) {
    delete d.stream;
    d.stream = nullptr;
  }
}

void StreamRelay::Circulate() {
  int error = 0;
  if (Flow(0, &error) && Flow(1, &error)) return;
  Close();
  SignalClosed(this, error);
}

void StreamRelay::OnEvent(StreamInterface* stream, int events, int error) {
  const int first = (stream == directions_[1].stream) ? 1 : 0;
  bool failed = !Flow(first, &error);
  if (!Flow(1 - first, &error)) failed = true;
  if (failed || (events & talk_base::SE_CLOSE)) {
    Close();
    SignalClosed(this, error);
  }
}

bool StreamRelay::Flow(int direction, int* error) {
  Direction& d = directions_[direction];
  StreamInterface* source = d.stream;
  StreamInterface* destination = directions_[1 - direction].stream;
  char* buffer = d.buffer.get();
  bool progress;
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
    while (destination->GetState() == SS_OPEN) {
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
    if (d.count > 0 && written > 0) std::memmove(buffer, buffer + written, d.count);
  } while (progress);
  return true;
}

void StreamRelay::Close() {
  for (Direction& d : directions_) {
    d.stream->SignalEvent.disconnect(this);
    d.stream->Close();
  }
}

StreamCounter::StreamCounter(StreamInterface* stream) : StreamAdapterInterface(stream, true) {}

StreamResult StreamCounter::Read(void* buffer, size_t buffer_len, size_t* read, int* error) {
  size_t moved = 0;
  const StreamResult r = StreamAdapterInterface::Read(buffer, buffer_len, &moved, error);
  if (r == SR_SUCCESS) count_ += moved;
  if (read) *read = moved;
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
