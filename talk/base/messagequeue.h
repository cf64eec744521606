// Message queue on a GLib main context.
//
// Post, PostDelayed and Clear are safe from any thread. Messages run on the
// thread that iterates the queue's context, one at a time: immediate ones in
// the order they were posted (also across posting threads, in the order the
// posts happened), delayed ones in order of their due time, and a delayed
// message that falls due joins the end of the immediate ones.
#ifndef TALK_BASE_MESSAGEQUEUE_H_
#define TALK_BASE_MESSAGEQUEUE_H_

#include <glib.h>

#include <atomic>
#include <deque>
#include <list>
#include <mutex>

#include "talk/base/basictypes.h"
#include "talk/base/messagehandler.h"

namespace talk_base {

class MessageData {
 public:
  MessageData() = default;
  virtual ~MessageData() = default;
};

template <class T>
class TypedMessageData : public MessageData {
 public:
  explicit TypedMessageData(const T& data) : data_(data) {}
  const T& data() const { return data_; }
  T& data() { return data_; }

 private:
  T data_;
};

// Deletes the object it holds when the holder is deleted; see Dispose().
template <class T>
class DisposeData : public MessageData {
 public:
  explicit DisposeData(T* data) : data_(data) {}
  ~DisposeData() override { delete data_; }

 private:
  T* data_;
};

const uint32 MQID_ANY = static_cast<uint32>(-1);
const uint32 MQID_DISPOSE = static_cast<uint32>(-2);

struct Message {
  MessageHandler* phandler = nullptr;
  uint32 message_id = 0;
  MessageData* pdata = nullptr;
  uint32 ts_sensitive = 0;
};

class MessageQueue {
 public:
  MessageQueue();
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;
  // Deletes the data of messages still queued (so pending disposals run).
  virtual ~MessageQueue();

  void Post(MessageHandler* phandler, uint32 id = 0, MessageData* pdata = nullptr,
            bool time_sensitive = false);
  void PostDelayed(int cmsDelay, MessageHandler* phandler, uint32 id = 0,
                   MessageData* pdata = nullptr);
  // Removes the queued messages of phandler (of every handler when null) with
  // the id (any id for MQID_ANY) and deletes their data.
  void Clear(MessageHandler* phandler, uint32 id = MQID_ANY);

  // Deletes doomed on this queue's thread once the current event has returned.
  template <class T>
  void Dispose(T* doomed) {
    if (doomed) Post(nullptr, MQID_DISPOSE, new DisposeData<T>(doomed));
  }

  // Runs this queue's context on the calling thread for cms milliseconds
  // (forever when negative) or until Quit. For a queue whose context no
  // started Thread runs, such as a wrapped thread's. Returns !IsQuitting().
  bool ProcessMessages(int cms);

  void Quit();
  bool IsQuitting() const { return stop_.load(); }
  void Restart() { stop_.store(false); }

  // The context on which this queue's messages and its sockets' events are
  // dispatched; libnice agents and other sources attach to it.
  GMainContext* context() const { return context_; }

  size_t size();  // queued messages, immediate and delayed

 protected:
  // Runs the messages that are due now; called from the context.
  void DispatchReady();

 private:
  struct MessageSource;
  struct Delayed {
    int64 when;
    uint64 seq;
    Message msg;
  };
  static gboolean SourcePrepare(GSource* source, gint* timeout);
  static gboolean SourceCheck(GSource* source);
  static gboolean SourceDispatch(GSource* source, GSourceFunc, gpointer);
  static GSourceFuncs source_funcs_;

  // Moves due delayed messages to the immediate queue; returns the
  // milliseconds until the next one falls due (-1: none). Under crit_.
  int PromoteDueLocked();
  void Wake();

  GMainContext* context_;
  GSource* source_;
  std::mutex crit_;
  std::deque<Message> msgq_;
  std::list<Delayed> dmsgq_;  // sorted by (when, seq)
  uint64 dseq_ = 0;
  std::atomic<bool> stop_{false};
};

// Every live queue, so that a destroyed handler can leave all of them.
class MessageQueueManager {
 public:
  static void Add(MessageQueue* queue);
  static void Remove(MessageQueue* queue);
  static void Clear(MessageHandler* handler);
};

}  // namespace talk_base

#endif  // TALK_BASE_MESSAGEQUEUE_H_
