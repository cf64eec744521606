#include "talk/base/sigslot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <memory>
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

}  // namespace
