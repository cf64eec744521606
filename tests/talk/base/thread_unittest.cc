/*
 * Tests Thread's message queue: ordering of immediate and delayed posts from many senders, Clear,
 * the fate of messages whose handler or thread is gone, Dispose, and which thread counts as
 * current on each OS thread. Recorder is the shared handler: under a mutex it records each message
 * id and int payload, deletes the payload, and lets the test thread wait for a count. Several
 * tests queue messages on a Thread before Start, so the outcome does not depend on timing.
 */
#include "talk/base/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "talk/base/messagequeue.h"
#include "talk_test_util.h"

namespace {

using talk_base::Message;
using talk_base::MessageHandler;
using talk_base::Thread;
using talk_base::TypedMessageData;

// Records what runs, where, and lets the test wait for a count.
class Recorder : public MessageHandler {
 public:
  // With no expected thread the thread check is skipped.
  explicit Recorder(Thread* expected = nullptr) : expected_(expected) {}
  void OnMessage(Message* msg) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (expected_ && !expected_->IsCurrent()) wrong_thread_ = true;
    if (msg->pdata) {
      // Every payload posted to a Recorder must be TypedMessageData<int>; the handler owns and
      // deletes it.
      auto* data = static_cast<TypedMessageData<int>*>(msg->pdata);
      values_.push_back({msg->message_id, data->data()});
      delete data;
    } else {
      // -1 marks a message with no payload.
      values_.push_back({msg->message_id, -1});
    }
    cv_.notify_all();
  }
  // Waits until at least n messages have arrived or ms passes; returns whether the count was
  // reached.
  bool WaitFor(size_t n, int ms = 15000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return values_.size() >= n; });
  }
  // Returns a copy, so callers iterate without holding the lock.
  std::vector<std::pair<uint32_t, int>> values() {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_;
  }
  bool wrong_thread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return wrong_thread_;
  }

 private:
  Thread* expected_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<uint32_t, int>> values_;
  bool wrong_thread_ = false;
};

TEST(ThreadTest, MessagesFromManySendersRunOnTheThreadInEachSendersOrder) {
  Thread thread;
  ASSERT_TRUE(thread.Start());
  Recorder rec(&thread);
  const int kSenders = 4, kEach = 500;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    // Each sender posts values 0 to 499 with its own index as the message id.
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i)
        thread.Post(&rec, static_cast<uint32_t>(s), new TypedMessageData<int>(i));
    });
  }
  for (auto& t : senders) t.join();
  ASSERT_TRUE(rec.WaitFor(kSenders * kEach));
  EXPECT_FALSE(rec.wrong_thread());
  // next[sender] starts at 0 by the map's default.
  std::map<uint32_t, int> next;
  // Senders interleave freely, but each one's values must arrive in posting order.
  for (auto& [sender, value] : rec.values()) {
    EXPECT_EQ(value, next[sender]) << "sender " << sender;
    next[sender] = value + 1;
  }
  thread.Stop();
}

TEST(ThreadTest, DelayedMessagesRunInDueTimeOrderAfterImmediateOnes) {
  Thread thread;
  Recorder rec(&thread);
  // Queued before the loop runs, so the order cannot depend on timing.
  thread.PostDelayed(60, &rec, 3);
  thread.PostDelayed(20, &rec, 1);
  thread.PostDelayed(40, &rec, 2);
  thread.PostDelayed(20, &rec, 11);  // same due time: posting order
  thread.Post(&rec, 0);
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(rec.WaitFor(5));
  std::vector<uint32_t> ids;
  for (auto& v : rec.values()) ids.push_back(v.first);
  // 0 first as the only immediate post, then the two 20 ms messages 1 and 11 in posting order,
  // then 40 ms and 60 ms.
  EXPECT_EQ(ids, (std::vector<uint32_t>{0, 1, 11, 2, 3}));
  thread.Stop();
}

struct DeleteCounter : talk_base::MessageData {
  explicit DeleteCounter(std::atomic<int>* c) : count(c) {}
  ~DeleteCounter() override { ++*count; }
  std::atomic<int>* count;
};

TEST(ThreadTest, ClearRemovesMatchingMessagesAndDeletesTheirData) {
  Thread thread;  // not started: nothing runs while we clear
  Recorder a, b;
  std::atomic<int> deleted{0};
  thread.Post(&a, 1, new DeleteCounter(&deleted));
  thread.Post(&a, 2, new DeleteCounter(&deleted));
  thread.PostDelayed(10, &a, 1, new DeleteCounter(&deleted));
  thread.Post(&b, 1);
  // Removes both id 1 messages for a, immediate and delayed, deleting their data: count 2, leaving
  // a's id 2 and b's message.
  thread.Clear(&a, 1);
  EXPECT_EQ(deleted.load(), 2);
  EXPECT_EQ(thread.size(), 2u);
  // Without an id it removes every remaining message for a.
  thread.Clear(&a);
  EXPECT_EQ(deleted.load(), 3);
  EXPECT_EQ(thread.size(), 1u);
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(b.WaitFor(1));
  thread.Stop();
  EXPECT_TRUE(a.values().empty());
}

std::atomic<int> g_dead_handler_runs{0};

class Doomed : public MessageHandler {
 public:
  void OnMessage(Message*) override { ++g_dead_handler_runs; }
};

TEST(ThreadTest, DestroyedHandlersMessagesNeverRun) {
  Thread thread;
  auto doomed = std::make_unique<Doomed>();
  // Both messages are queued, then the handler is destroyed before the thread starts.
  thread.Post(doomed.get(), 1);
  thread.PostDelayed(5, doomed.get(), 2);
  doomed.reset();
  Recorder marker(&thread);
  // The marker's 30 ms delay outlasts the 5 ms message, so by the time it runs both doomed
  // messages have been due.
  thread.PostDelayed(30, &marker, 9);
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(marker.WaitFor(1));
  thread.Stop();
  EXPECT_EQ(g_dead_handler_runs.load(), 0);
}

struct Disposable {
  Disposable(std::atomic<bool>* flag, Thread* t) : destroyed(flag), thread(t) {}
  ~Disposable() {
    // Records whether destruction happened on the thread it was disposed to.
    on_thread = thread->IsCurrent();
    *destroyed = true;
  }
  std::atomic<bool>* destroyed;
  Thread* thread;
  static std::atomic<bool> on_thread;
};
std::atomic<bool> Disposable::on_thread{false};

// Posts its own disposal from inside a message and checks it is still alive
// when the message returns.
class SelfDisposer : public MessageHandler {
 public:
  explicit SelfDisposer(Thread* t) : thread_(t) {}
  void OnMessage(Message*) override {
    // Dispose queues the object; the next line checks it is not deleted before this handler
    // returns.
    thread_->Dispose(new Disposable(&destroyed, thread_));
    alive_after_dispose = !destroyed.load();
    done = true;
  }
  std::atomic<bool> destroyed{false};
  std::atomic<bool> alive_after_dispose{false};
  std::atomic<bool> done{false};

 private:
  Thread* thread_;
};

TEST(ThreadTest, DisposeDeletesLaterOnTheThread) {
  Thread thread;
  SelfDisposer disposer(&thread);
  ASSERT_TRUE(thread.Start());
  thread.Post(&disposer);
  Thread* self = talk_base::ThreadManager::WrapCurrentThread();
  ASSERT_TRUE(talk_test::PumpUntil(self, [&] { return disposer.destroyed.load(); }));
  EXPECT_TRUE(disposer.alive_after_dispose.load());
  EXPECT_TRUE(Disposable::on_thread.load());
  thread.Stop();
  talk_base::ThreadManager::UnwrapCurrentThread();
}

TEST(ThreadTest, StoppedThreadDeletesWhatIsStillQueued) {
  std::atomic<bool> destroyed{false};
  std::atomic<int> deleted{0};
  Recorder rec;
  {
    Thread thread;
    // Due far in the future, so only the end of this scope, destroying a Thread that never
    // started, removes it.
    thread.PostDelayed(100000, &rec, 1, new DeleteCounter(&deleted));
    thread.Dispose(new Disposable(&destroyed, &thread));
  }
  EXPECT_EQ(deleted.load(), 1);
  EXPECT_TRUE(destroyed.load());
  EXPECT_TRUE(rec.values().empty());
}

class CurrentProbe : public MessageHandler {
 public:
  void OnMessage(Message*) override {
    current = Thread::Current();
    done = true;
  }
  std::atomic<Thread*> current{nullptr};
  std::atomic<bool> done{false};
};

TEST(ThreadTest, CurrentThreadIsPerOsThreadAndCanBePointedElsewhere) {
  // No Thread is current on an OS thread that was never wrapped.
  EXPECT_EQ(Thread::Current(), nullptr);
  Thread engine;
  ASSERT_TRUE(engine.Start());
  CurrentProbe probe;
  engine.Post(&probe);
  Thread* self = talk_base::ThreadManager::WrapCurrentThread();
  ASSERT_TRUE(self->IsCurrent());
  ASSERT_TRUE(talk_test::PumpUntil(self, [&] { return probe.done.load(); }));
  EXPECT_EQ(probe.current.load(), &engine);
  // From this OS thread, a started engine counts as neither current nor idle.
  EXPECT_TRUE(engine.IsCurrentOrIdle() == false);
  EXPECT_FALSE(engine.IsCurrent());

  // Library code on this OS thread may be told to post to the engine thread.
  talk_base::ThreadManager::SetCurrent(&engine);
  // SetCurrent changes only what Current returns; IsCurrent still checks the real OS thread.
  EXPECT_EQ(Thread::Current(), &engine);
  EXPECT_FALSE(Thread::Current()->IsCurrent());
  // Restores the wrapped thread before engine stops and this thread is unwrapped.
  talk_base::ThreadManager::SetCurrent(self);
  engine.Stop();
  talk_base::ThreadManager::UnwrapCurrentThread();
  EXPECT_EQ(Thread::Current(), nullptr);
}

}  // namespace
