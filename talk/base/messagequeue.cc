/*
 * Runs a message queue as a custom GSource on its own GMainContext. Post and PostDelayed store
 * messages under crit_, in msgq_ or in the time-sorted dmsgq_, and then wake the context. GLib's
 * prepare and check callbacks move due delayed messages to msgq_ and set the poll timeout, and
 * dispatch runs the queued messages outside the lock. A global registry of live queues lets a
 * handler's destructor clear its messages from every queue, and ProcessMessages runs the context
 * on the calling thread.
 */
#include "talk/base/messagequeue.h"

#include <algorithm>
#include <vector>

#include "talk/base/common.h"
#include "talk/base/timeutils.h"

namespace talk_base {

namespace {

// Recursive: deleting a cleared message's data may destroy another handler.
// Never destroyed, like the list below: a thread still running at exit (the
// engine's) may clear a handler after the static destructors have run.
std::recursive_mutex& ManagerLock() {
  static auto* m = new std::recursive_mutex;
  return *m;
}

std::vector<MessageQueue*>& Queues() {
  static auto* q = new std::vector<MessageQueue*>;
  return *q;
}

}  // namespace

// Because Clear holds the manager lock, no queue can be added or removed while this handler's
// messages are being removed.
MessageHandler::~MessageHandler() { MessageQueueManager::Clear(this); }

void MessageQueueManager::Add(MessageQueue* queue) {
  std::lock_guard<std::recursive_mutex> lock(ManagerLock());
  Queues().push_back(queue);
}

void MessageQueueManager::Remove(MessageQueue* queue) {
  std::lock_guard<std::recursive_mutex> lock(ManagerLock());
  auto& q = Queues();
  // Erase-remove takes out every entry for this queue and does nothing when it is absent.
  q.erase(std::remove(q.begin(), q.end(), queue), q.end());
}

void MessageQueueManager::Clear(MessageHandler* handler) {
  // Held across the walk so that no queue goes away under us; queue locks
  // are only ever taken inside this one.
  std::lock_guard<std::recursive_mutex> lock(ManagerLock());
  for (MessageQueue* q : Queues()) q->Clear(handler);
}

struct MessageQueue::MessageSource {
  GSource base;
  MessageQueue* queue;
};

GSourceFuncs MessageQueue::source_funcs_ = {
    &MessageQueue::SourcePrepare, &MessageQueue::SourceCheck,
    &MessageQueue::SourceDispatch, nullptr, nullptr, nullptr};

MessageQueue::MessageQueue() : context_(g_main_context_new()) {
  // GLib allocates sizeof(MessageSource) with the GSource header first, so the casts here and in
  // the callbacks find the queue pointer stored right after it.
  source_ = g_source_new(&source_funcs_, sizeof(MessageSource));
  reinterpret_cast<MessageSource*>(source_)->queue = this;
  g_source_set_name(source_, "talk_base::MessageQueue");
  // The context takes its own reference on attach; source_ keeps the creation reference until the
  // destructor's unref.
  g_source_attach(source_, context_);
  MessageQueueManager::Add(this);
}

MessageQueue::~MessageQueue() {
  // Leaves the registry first, so a handler destroyed during teardown no longer reaches this
  // queue.
  MessageQueueManager::Remove(this);
  g_source_destroy(source_);
  g_source_unref(source_);
  // The messages are swapped out under the lock and their data deleted afterwards, because a
  // deleted DisposeData may post to or clear this queue, and std::mutex would deadlock if crit_
  // were taken again.
  std::deque<Message> msgs;
  std::list<Delayed> delayed;
  {
    std::lock_guard<std::mutex> lock(crit_);
    msgs.swap(msgq_);
    delayed.swap(dmsgq_);
  }
  for (Message& m : msgs) delete m.pdata;
  for (Delayed& d : delayed) delete d.msg.pdata;
  g_main_context_unref(context_);
}

void MessageQueue::Wake() { g_main_context_wakeup(context_); }

void MessageQueue::Post(MessageHandler* phandler, uint32 id, MessageData* pdata,
                        bool time_sensitive) {
  Message msg;
  msg.phandler = phandler;
  msg.message_id = id;
  msg.pdata = pdata;
  msg.ts_sensitive = time_sensitive ? Time() : 0;
  {
    std::lock_guard<std::mutex> lock(crit_);
    msgq_.push_back(msg);
  }
  // Waking after the unlock makes the context run prepare again and see the new message.
  Wake();
}

void MessageQueue::PostDelayed(int cmsDelay, MessageHandler* phandler, uint32 id,
                               MessageData* pdata) {
  Delayed d;
  // A negative delay is clamped to zero, so the message is due at once.
  d.when = TimeMillis() + std::max(cmsDelay, 0);
  d.msg.phandler = phandler;
  d.msg.message_id = id;
  d.msg.pdata = pdata;
  {
    std::lock_guard<std::mutex> lock(crit_);
    d.seq = dseq_++;
    // Scans back from the end for the last entry with a due time no later than the new one, so
    // equal due times stay in posting order. For example, with whens 10, 20, 20, 30, a new 20
    // lands between the second 20 and 30.
    auto it = dmsgq_.end();
    while (it != dmsgq_.begin()) {
      auto prev = std::prev(it);
      if (prev->when <= d.when) break;
      it = prev;
    }
    dmsgq_.insert(it, d);
  }
  Wake();
}

void MessageQueue::Clear(MessageHandler* phandler, uint32 id) {
  std::vector<MessageData*> doomed;
  // A null handler and MQID_ANY act as wildcards, so Clear(nullptr) empties the whole queue.
  auto matches = [&](const Message& m) {
    return (phandler == nullptr || m.phandler == phandler) &&
           (id == MQID_ANY || m.message_id == id);
  };
  {
    std::lock_guard<std::mutex> lock(crit_);
    for (auto it = msgq_.begin(); it != msgq_.end();) {
      if (matches(*it)) {
        doomed.push_back(it->pdata);
        it = msgq_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = dmsgq_.begin(); it != dmsgq_.end();) {
      if (matches(it->msg)) {
        doomed.push_back(it->msg.pdata);
        it = dmsgq_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Outside the lock: deleting data may post again.
  for (MessageData* d : doomed) delete d;
}

size_t MessageQueue::size() {
  std::lock_guard<std::mutex> lock(crit_);
  return msgq_.size() + dmsgq_.size();
}

int MessageQueue::PromoteDueLocked() {
  if (dmsgq_.empty()) return -1;
  int64 now = TimeMillis();
  // dmsgq_ is sorted, so the loop stops at the first entry that is not yet due.
  while (!dmsgq_.empty() && dmsgq_.front().when <= now) {
    msgq_.push_back(dmsgq_.front().msg);
    dmsgq_.pop_front();
  }
  if (dmsgq_.empty()) return -1;
  // Clamped to fit gint. For example, a message due in 1500 ms returns 1500.
  return static_cast<int>(std::min<int64>(dmsgq_.front().when - now, G_MAXINT));
}

gboolean MessageQueue::SourcePrepare(GSource* source, gint* timeout) {
  MessageQueue* q = reinterpret_cast<MessageSource*>(source)->queue;
  std::lock_guard<std::mutex> lock(q->crit_);
  // Promoting here makes due delayed messages count as ready; a timeout of 0 keeps poll from
  // blocking.
  int next = q->PromoteDueLocked();
  if (!q->msgq_.empty()) {
    *timeout = 0;
    return TRUE;
  }
  *timeout = next;
  return FALSE;
}

gboolean MessageQueue::SourceCheck(GSource* source) {
  MessageQueue* q = reinterpret_cast<MessageSource*>(source)->queue;
  std::lock_guard<std::mutex> lock(q->crit_);
  q->PromoteDueLocked();
  return !q->msgq_.empty();
}

gboolean MessageQueue::SourceDispatch(GSource* source, GSourceFunc, gpointer) {
  reinterpret_cast<MessageSource*>(source)->queue->DispatchReady();
  // Keeping the source attached lets it serve the queue for its whole lifetime.
  return G_SOURCE_CONTINUE;
}

void MessageQueue::DispatchReady() {
  size_t budget;
  {
    std::lock_guard<std::mutex> lock(crit_);
    budget = msgq_.size();
  }
  // Only what was queued on entry, so socket events interleave with a
  // handler that keeps posting to itself.
  while (budget-- > 0) {
    Message msg;
    {
      std::lock_guard<std::mutex> lock(crit_);
      // A Clear from another thread may have emptied the queue since the budget was taken.
      if (msgq_.empty()) return;
      // The message is popped under the lock but run without it, so OnMessage can post to or clear
      // this queue.
      msg = msgq_.front();
      msgq_.pop_front();
    }
    // Deleting a DisposeData deletes the object it holds, which is how Dispose works.
    if (msg.message_id == MQID_DISPOSE && msg.phandler == nullptr) {
      delete msg.pdata;
    } else if (msg.phandler) {
      // OnMessage takes ownership of pdata.
      msg.phandler->OnMessage(&msg);
    } else {
      // With no handler to own it, the data is deleted here.
      delete msg.pdata;
    }
  }
}

bool MessageQueue::ProcessMessages(int cms) {
  bool expired = false;
  GSource* timer = nullptr;
  if (cms >= 0) {
    // The timer writes into expired on this stack frame, so both exit paths below destroy the
    // timer before returning.
    timer = g_timeout_source_new(static_cast<guint>(cms));
    g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
          *static_cast<bool*>(data) = true;
          return G_SOURCE_REMOVE;
        },
        &expired, nullptr);
    g_source_attach(timer, context_);
  }
  // A context that another thread runs cannot be run here as well.
  if (!g_main_context_acquire(context_)) {
    if (timer) {
      g_source_destroy(timer);
      g_source_unref(timer);
    }
    ASSERT(false);
    return false;
  }
  // Sources created during dispatch through the thread-default context attach to this one.
  g_main_context_push_thread_default(context_);
  while (!expired && !IsQuitting()) g_main_context_iteration(context_, TRUE);
  g_main_context_pop_thread_default(context_);
  g_main_context_release(context_);
  if (timer) {
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  return !IsQuitting();
}

void MessageQueue::Quit() {
  // Setting stop_ before waking lets a blocked iteration return and the loop condition see the
  // flag; Restart clears it.
  stop_.store(true);
  Wake();
}

}  // namespace talk_base
