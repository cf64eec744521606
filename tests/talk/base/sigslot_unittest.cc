#include "talk/base/sigslot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

template <class mt>
struct Receiver : public sigslot::has_slots<mt> {
  std::vector<int> got;
  std::function<void()> on_call;
  void OnInt(int v) {
    got.push_back(v);
    if (on_call) on_call();
  }
  void OnTwo(int a, const std::string& b) { got.push_back(a + static_cast<int>(b.size())); }
};

using StReceiver = Receiver<sigslot::single_threaded>;
using MtReceiver = Receiver<sigslot::multi_threaded_local>;

TEST(SigslotTest, EmitsToEveryConnectedSlotInConnectionOrder) {
  sigslot::signal1<int> sig;
  StReceiver a, b;
  std::vector<char> order;
  a.on_call = [&] { order.push_back('a'); };
  b.on_call = [&] { order.push_back('b'); };
  sig.connect(&a, &StReceiver::OnInt);
  sig.connect(&b, &StReceiver::OnInt);
  sig(7);
  EXPECT_EQ(a.got, std::vector<int>{7});
  EXPECT_EQ(b.got, std::vector<int>{7});
  EXPECT_EQ(order, (std::vector<char>{'a', 'b'}));

  sig.disconnect(&a);
  sig.emit(8);
  EXPECT_EQ(a.got, std::vector<int>{7});
  EXPECT_EQ(b.got, (std::vector<int>{7, 8}));

  sig.disconnect_all();
  sig(9);
  EXPECT_EQ(b.got.size(), 2u);
  EXPECT_TRUE(sig.is_empty());
}

TEST(SigslotTest, PoliciesMixAndCarryFiveArguments) {
  sigslot::signal2<int, const std::string&, sigslot::single_threaded> st;
  MtReceiver r;
  st.connect(&r, &MtReceiver::OnTwo);
  st(1, "abc");
  EXPECT_EQ(r.got, std::vector<int>{4});

  struct Five : sigslot::has_slots<> {
    int sum = 0;
    void On(int a, int b, int c, int d, int e) { sum = a + b + c + d + e; }
  } five;
  sigslot::signal5<int, int, int, int, int> s5;
  s5.connect(&five, &Five::On);
  s5(1, 2, 3, 4, 5);
  EXPECT_EQ(five.sum, 15);
}

TEST(SigslotTest, DestroyedReceiverIsForgottenAndDestroyedSignalLetsReceiversGo) {
  sigslot::signal1<int> sig;
  {
    StReceiver gone;
    sig.connect(&gone, &StReceiver::OnInt);
    EXPECT_FALSE(sig.is_empty());
  }
  EXPECT_TRUE(sig.is_empty());
  sig(1);  // nothing to call; ASan would see a call into the dead receiver

  StReceiver survivor;
  {
    sigslot::signal1<int> short_lived;
    short_lived.connect(&survivor, &StReceiver::OnInt);
  }
  // The receiver no longer names the dead signal: its own teardown is safe.
  survivor.disconnect_all();
}

TEST(SigslotTest, SlotMayDestroyOtherReceiversAndTheSignalDuringEmission) {
  auto sig = std::make_unique<sigslot::signal1<int>>();
  auto victim = std::make_unique<StReceiver>();
  StReceiver killer;
  StReceiver after;
  killer.on_call = [&] {
    victim.reset();  // connected after the killer: must not be called
    sig.reset();     // the signal being emitted
  };
  sig->connect(&killer, &StReceiver::OnInt);
  sig->connect(victim.get(), &StReceiver::OnInt);
  sig->connect(&after, &StReceiver::OnInt);
  sig->emit(3);
  EXPECT_EQ(killer.got, std::vector<int>{3});
  EXPECT_TRUE(after.got.empty());
  EXPECT_EQ(sig, nullptr);
}

TEST(SigslotTest, SlotMayDisconnectItselfAndConnectOthersDuringEmission) {
  sigslot::signal1<int> sig;
  StReceiver self, late;
  self.on_call = [&] {
    sig.disconnect(&self);
    sig.connect(&late, &StReceiver::OnInt);
  };
  sig.connect(&self, &StReceiver::OnInt);
  sig(1);
  EXPECT_TRUE(late.got.empty());  // joined during the emission: next one
  sig(2);
  EXPECT_EQ(self.got, std::vector<int>{1});
  EXPECT_EQ(late.got, std::vector<int>{2});
}

std::atomic<int> g_mt_calls{0};

// Cuts its connections first thing in its destructor, as a receiver that
// another thread may be calling must: the has_slots base goes last.
struct CountingReceiver : sigslot::has_slots<sigslot::multi_threaded_local> {
  ~CountingReceiver() override { disconnect_all(); }
  void On(int) { g_mt_calls++; }
};

TEST(SigslotTest, MultiThreadedReceiversComeAndGoWhileAnotherThreadEmits) {
  sigslot::signal1<int, sigslot::multi_threaded_local> sig;
  std::atomic<bool> stop{false};
  std::thread emitter([&] {
    while (!stop.load()) sig(1);
  });
  for (int i = 0; i < 2000; ++i) {
    CountingReceiver r;
    sig.connect(&r, &CountingReceiver::On);
  }
  stop.store(true);
  emitter.join();
  EXPECT_TRUE(sig.is_empty());
}

// Each thread's slot disconnects a receiver from the signal the other thread
// is emitting, while both emissions run: neither may wait for the other.
TEST(SigslotTest, SlotsOfTwoThreadsDisconnectFromEachOthersSignalWhileBothEmit) {
  sigslot::signal1<int, sigslot::multi_threaded_local> first, second;
  MtReceiver onFirst, onSecond, leavesFirst, leavesSecond;
  std::barrier both(2);
  onFirst.on_call = [&] {
    both.arrive_and_wait();
    second.disconnect(&leavesSecond);
    both.arrive_and_wait();
  };
  onSecond.on_call = [&] {
    both.arrive_and_wait();
    first.disconnect(&leavesFirst);
    both.arrive_and_wait();
  };
  first.connect(&onFirst, &MtReceiver::OnInt);
  first.connect(&leavesFirst, &MtReceiver::OnInt);
  second.connect(&onSecond, &MtReceiver::OnInt);
  second.connect(&leavesSecond, &MtReceiver::OnInt);
  std::thread other([&] { second(2); });
  first(1);
  other.join();
  EXPECT_EQ(onFirst.got, std::vector<int>{1});
  EXPECT_EQ(onSecond.got, std::vector<int>{2});
  // Each was cut while the other signal's emission had not reached it yet.
  EXPECT_TRUE(leavesFirst.got.empty());
  EXPECT_TRUE(leavesSecond.got.empty());
}

struct RingRow {
  const char* name;
  int threads;
  // One signal that every thread emits, or one signal per thread.
  bool shared;
};

void PrintTo(const RingRow& row, std::ostream* os) { *os << row.name; }

class SlotsCuttingEachOther : public testing::TestWithParam<RingRow> {};

// Called by several threads at once: keeps nothing of its own.
struct RingReceiver : sigslot::has_slots<sigslot::multi_threaded_local> {
  ~RingReceiver() override { disconnect_all(); }
  std::function<void(int)> on_call;
  void On(int v) { on_call(v); }
};

// Every thread's slot, while all of them run, cuts the receiver that the next
// thread around the ring is running. Waiting for every cut call to end would
// hold each thread until the next one's slot returns, for good: every
// emission must end, and every disconnect but the one that closes the ring
// still waits for the call it cut.
TEST_P(SlotsCuttingEachOther, EveryEmissionEndsAndOnlyTheLastCutDoesNotWait) {
  const RingRow row = GetParam();
  const int n = row.threads;
  using Signal = sigslot::signal1<int, sigslot::multi_threaded_local>;

  struct Ring {
    explicit Ring(int n) : inside(n), all_inside(n) {}
    std::vector<std::unique_ptr<Signal>> signals;
    std::vector<std::unique_ptr<RingReceiver>> receivers;
    // Whether thread i is inside its receiver's slot.
    std::vector<std::atomic<bool>> inside;
    std::barrier<> all_inside;
    std::mutex mutex;
    std::condition_variable changed;
    int finished = 0;
    int cut_while_running = 0;
  };
  // Left to leak if the threads hang: they still use it.
  auto* ring = new Ring(n);
  for (int i = 0; i < (row.shared ? 1 : n); ++i) ring->signals.push_back(std::make_unique<Signal>());
  auto signal_of = [ring, shared = row.shared](int i) { return ring->signals[shared ? 0 : i].get(); };
  for (int i = 0; i < n; ++i) ring->receivers.push_back(std::make_unique<RingReceiver>());
  for (int i = 0; i < n; ++i) {
    RingReceiver* self = ring->receivers[i].get();
    self->on_call = [ring, i, n, signal_of](int emitted_by) {
      // Only on its own thread's emission (a shared signal calls it for all).
      if (emitted_by != i) return;
      const int next = (i + 1) % n;
      ring->inside[i] = true;
      ring->all_inside.arrive_and_wait();
      signal_of(next)->disconnect(ring->receivers[next].get());
      const bool next_running = ring->inside[next];
      ring->inside[i] = false;
      std::lock_guard<std::mutex> lock(ring->mutex);
      ring->cut_while_running += next_running ? 1 : 0;
    };
    signal_of(i)->connect(self, &RingReceiver::On);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([ring, signal_of, i] {
      signal_of(i)->emit(i);
      std::lock_guard<std::mutex> lock(ring->mutex);
      ++ring->finished;
      ring->changed.notify_all();
    });
  }

  bool all_finished = false;
  {
    std::unique_lock<std::mutex> lock(ring->mutex);
    // Only a hang reaches the deadline.
    all_finished = ring->changed.wait_for(lock, std::chrono::minutes(2), [&] { return ring->finished == n; });
  }
  if (!all_finished) {
    for (std::thread& t : threads) t.detach();
    FAIL() << ring->finished << " of " << n << " emissions ended";
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ring->cut_while_running, 1);
  for (const auto& signal : ring->signals) EXPECT_TRUE(signal->is_empty());
  delete ring;
}

INSTANTIATE_TEST_SUITE_P(Rings, SlotsCuttingEachOther,
                         testing::Values(RingRow{"TwoThreadsOneSignal", 2, true},
                                         RingRow{"TwoThreadsTwoSignals", 2, false},
                                         RingRow{"ThreeThreadsOneSignal", 3, true},
                                         RingRow{"ThreeThreadsThreeSignals", 3, false}),
                         [](const testing::TestParamInfo<RingRow>& info) { return std::string(info.param.name); });

}  // namespace
