// Relaying bytes between two library streams, and a byte-counting adapter.
#ifndef CLASSES_QXCOMMON_JINGLEEXTRAS_STREAMUTILS_H_
#define CLASSES_QXCOMMON_JINGLEEXTRAS_STREAMUTILS_H_

#include <cstddef>
#include <memory>

#include "talk/base/messagehandler.h"
#include "talk/base/sigslot.h"
#include "talk/base/stream.h"

namespace talk_base {
class Thread;
}

// Moves bytes both ways between two streams until either closes or fails,
// then reports once through SignalClosed. Direction 0 carries a to b,
// direction 1 b to a. When one side closes while bytes it sent still wait
// for the other (still opening, or full), that side is closed at once and
// the other kept until they are written (at most one buffer, plus what a
// closed stream still holds), it closes or fails, or the drain time-out
// passes: a server that answers and hangs up before the far side is ready is
// still heard. Lives on the thread that delivers both streams' events
// (the engine thread for the tunnel connector); it has no thread of its own.
// Owns both streams. A slot on SignalClosed must not destroy the relay: it is
// still inside its own event handler; dispose of it later.
class StreamRelay : public sigslot::has_slots<sigslot::single_threaded>,
                    public talk_base::MessageHandler {
 public:
  StreamRelay(talk_base::StreamInterface* a, talk_base::StreamInterface* b,
              unsigned long bufferSize);
  // Destroys both streams without closing them first and emits nothing.
  ~StreamRelay() override;

  StreamRelay(const StreamRelay&) = delete;
  StreamRelay& operator=(const StreamRelay&) = delete;

  // The first pump; call once after connecting to SignalClosed.
  void Circulate();

  // Lets one direction gather what its source delivers in small pieces (a
  // tunnel hands over one segment per event) and write it once at the end of
  // the current event-loop pass, or as soon as half a buffer has gathered.
  // Nothing waits for a timer. Takes effect only when the relay was built on
  // a library thread (the one its events arrive on). Call before Circulate.
  void CoalesceWrites(int direction);

  // The longest wait for a closed side's last bytes to be written; 0 (the
  // default) sets no limit. Takes effect only on a library thread.
  void SetDrainTimeout(int milliseconds) { drainTimeoutMs_ = milliseconds; }

  sigslot::signal2<StreamRelay*, int, sigslot::single_threaded> SignalClosed;

 private:
  struct Direction {
    talk_base::StreamInterface* stream = nullptr;
    std::unique_ptr<char[]> buffer;
    unsigned long count = 0;
    bool coalesce = false;
  };

  void OnEvent(talk_base::StreamInterface* stream, int events, int error);
  // The end-of-pass flush of the coalescing directions, and the drain
  // time-out.
  void OnMessage(talk_base::Message* msg) override;
  // Side `closed` has closed: its last bytes go to the other side now, or
  // the relay drains them before it reports.
  void SourceClosed(int closed, int error);
  // An event of the open side while draining.
  void OnDrainEvent(int events, int error);
  // Passes on what the closed source still holds until it is empty or the
  // destination is full; false after a failed write (code in *error).
  bool PassOnRest(int closed, int* error);
  void Finish(int error);
  // Pumps one direction until a full pass moves nothing; false after a
  // failed read or write, whose code is left in *error. With holdSmall, less
  // than half a buffer is left for the end-of-pass flush instead of written.
  bool Flow(int direction, int* error, bool holdSmall = false);
  // Disconnects from both streams and closes them.
  void Close();

  Direction directions_[2];
  unsigned long bufferSize_;
  talk_base::Thread* thread_;  // where the flush is posted; null: none
  bool flushPosted_ = false;
  bool closed_ = false;
  int drainTimeoutMs_ = 0;
  int draining_ = -1;  // the direction whose source closed with bytes waiting
  int drainError_ = 0;  // the close's error, reported once drained
};

// Passes reads and writes to the stream it owns and keeps a running total
// of the bytes that successful calls moved, both ways together.
class StreamCounter : public talk_base::StreamAdapterInterface {
 public:
  explicit StreamCounter(talk_base::StreamInterface* stream);

  talk_base::StreamResult Read(void* buffer, size_t buffer_len, size_t* read,
                               int* error) override;
  talk_base::StreamResult Write(const void* data, size_t data_len, size_t* written,
                                int* error) override;

  // The running total, emitted after every Read and Write whatever its result.
  sigslot::signal1<unsigned long, sigslot::single_threaded> SignalByteCount;

  unsigned long count() const { return count_; }

 private:
  unsigned long count_ = 0;
};

#endif  // CLASSES_QXCOMMON_JINGLEEXTRAS_STREAMUTILS_H_
