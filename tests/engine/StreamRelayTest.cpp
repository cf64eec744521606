// StreamRelay and StreamCounter: real loopback sockets for the data paths,
// a scripted stream for the states a socket cannot be steered into.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "streamutils.h"
#include "talk/base/asyncsocket.h"
#include "talk/base/socketserver.h"
#include "talk/base/socketstream.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"

namespace {

using talk_base::AsyncSocket;
using talk_base::SocketAddress;
using talk_base::StreamInterface;
using talk_base::StreamResult;

// Byte i of a test transfer; period 251 so that a shifted or repeated block shows.
char PatternByte(uint64_t i, unsigned seed) { return static_cast<char>((i * 7 + seed) % 251); }

// One end of a transfer driven by socket events: sends `toSend` pattern bytes
// and checks every byte it receives against the peer's pattern.
struct Endpoint : sigslot::has_slots<> {
  Endpoint(AsyncSocket* s, uint64_t toSend, unsigned sendSeed, unsigned recvSeed)
      : socket(s), sendTotal(toSend), sendSeed(sendSeed), recvSeed(recvSeed) {
    s->SignalConnectEvent.connect(this, &Endpoint::OnConnect);
    s->SignalReadEvent.connect(this, &Endpoint::OnRead);
    s->SignalWriteEvent.connect(this, &Endpoint::OnWrite);
    s->SignalCloseEvent.connect(this, &Endpoint::OnClose);
  }
  void OnConnect(AsyncSocket*) {
    connected = true;
    Send();
  }
  void OnWrite(AsyncSocket*) { Send(); }
  void Send() {
    while (sending && sent < sendTotal) {
      char buf[16384];
      const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof(buf), sendTotal - sent));
      for (size_t i = 0; i < n; ++i) buf[i] = PatternByte(sent + i, sendSeed);
      const int r = socket->Send(buf, n);
      if (r <= 0) {
        ++blockedSends;
        return;
      }
      sent += static_cast<uint64_t>(r);
    }
  }
  void OnRead(AsyncSocket*) {
    if (!reading) return;
    char buf[16384];
    int n;
    while ((n = socket->Recv(buf, sizeof(buf))) > 0) {
      for (int i = 0; i < n; ++i) {
        if (buf[i] != PatternByte(received + static_cast<uint64_t>(i), recvSeed)) ++mismatches;
      }
      received += static_cast<uint64_t>(n);
    }
  }
  void OnClose(AsyncSocket*, int err) {
    OnRead(socket);
    ++closes;
    closeError = err;
  }

  AsyncSocket* socket;
  uint64_t sendTotal;
  unsigned sendSeed, recvSeed;
  bool connected = false, sending = true, reading = true;
  uint64_t sent = 0, received = 0, mismatches = 0;
  int blockedSends = 0, closes = 0, closeError = -1;
};

struct CloseCatcher : sigslot::has_slots<> {
  void OnClosed(StreamRelay* r, int err) {
    relay = r;
    error = err;
    ++count;
  }
  StreamRelay* relay = nullptr;
  int error = -1;
  int count = 0;
};

// The parameter: whether both directions coalesce their writes.
class StreamRelaySocketTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    thread_ = talk_base::ThreadManager::WrapCurrentThread();
    ss_ = thread_->socketserver();
  }
  void TearDown() override {
    relay_.reset();
    endA_.reset();
    endB_.reset();
    sockA_.reset();
    sockB_.reset();
    talk_base::ThreadManager::UnwrapCurrentThread();
  }

  bool Pump(const std::function<bool()>& pred, int deadlineMs = 60000) {
    const int64_t end = talk_base::TimeMillis() + deadlineMs;
    while (!pred()) {
      if (talk_base::TimeMillis() >= end) return pred();
      thread_->ProcessMessages(10);
    }
    return true;
  }

  // A client socket connected to a loopback listener; returns the accepted side.
  AsyncSocket* ConnectPair(std::unique_ptr<AsyncSocket>* client) {
    std::unique_ptr<AsyncSocket> listener(ss_->CreateAsyncSocket(SOCK_STREAM));
    EXPECT_EQ(listener->Bind(SocketAddress("127.0.0.1", 0)), 0);
    EXPECT_EQ(listener->Listen(5), 0);
    client->reset(ss_->CreateAsyncSocket(SOCK_STREAM));
    (*client)->Connect(listener->GetLocalAddress());
    AsyncSocket* accepted = nullptr;
    EXPECT_TRUE(Pump([&] { return (accepted = listener->Accept(nullptr)) != nullptr; }));
    return accepted;
  }

  // Outer ends A and B, relayed between their accepted sides: A -> B is
  // direction 0, B -> A direction 1.
  void Build(uint64_t aSends, uint64_t bSends, unsigned long bufferSize = 65536) {
    AsyncSocket* innerA = ConnectPair(&sockA_);
    AsyncSocket* innerB = ConnectPair(&sockB_);
    ASSERT_TRUE(innerA && innerB);
    endA_ = std::make_unique<Endpoint>(sockA_.get(), aSends, 1, 2);
    endB_ = std::make_unique<Endpoint>(sockB_.get(), bSends, 2, 1);
    relay_ = std::make_unique<StreamRelay>(new talk_base::SocketStream(innerA),
                                           new talk_base::SocketStream(innerB), bufferSize);
    if (GetParam()) {
      relay_->CoalesceWrites(0);
      relay_->CoalesceWrites(1);
    }
    relay_->SignalClosed.connect(&closed_, &CloseCatcher::OnClosed);
    relay_->Circulate();
    ASSERT_TRUE(Pump([&] { return endA_->connected && endB_->connected; }));
  }

  talk_base::Thread* thread_ = nullptr;
  talk_base::SocketServer* ss_ = nullptr;
  std::unique_ptr<AsyncSocket> sockA_, sockB_;
  std::unique_ptr<Endpoint> endA_, endB_;
  std::unique_ptr<StreamRelay> relay_;
  CloseCatcher closed_;
};

TEST_P(StreamRelaySocketTest, SixtyFourMebibytesEachWayArriveIntact) {
  const uint64_t total = 64ull << 20;
  Build(total, total);
  ASSERT_TRUE(Pump([&] { return endA_->received == total && endB_->received == total; }, 240000))
      << "A got " << endA_->received << ", B got " << endB_->received;
  EXPECT_EQ(endA_->mismatches, 0u);
  EXPECT_EQ(endB_->mismatches, 0u);
  EXPECT_EQ(closed_.count, 0);
}

TEST_P(StreamRelaySocketTest, AStalledReaderHoldsTheSenderBackAndLosesNothing) {
  const uint64_t total = 32ull << 20;
  Build(total, 0);
  endB_->reading = false;
  // With B not reading, the kernel buffers and the relay's one buffer fill
  // up and A's sends block well short of the total.
  ASSERT_TRUE(Pump([&] { return endA_->blockedSends > 0; }));
  const uint64_t stalledAt = endA_->sent;
  EXPECT_LT(stalledAt, total);
  endB_->reading = true;
  endB_->OnRead(sockB_.get());
  ASSERT_TRUE(Pump([&] { return endB_->received == total; }, 240000)) << endB_->received;
  EXPECT_EQ(endB_->mismatches, 0u);
}

TEST_P(StreamRelaySocketTest, OneSideClosingDeliversItsLastBytesAndClosesTheOther) {
  Build(100000, 0);
  ASSERT_TRUE(Pump([&] { return endB_->received == 100000; }));
  endA_->sendTotal = 100000 + 5000;
  endA_->Send();
  sockA_->Close();
  ASSERT_TRUE(Pump([&] { return endB_->closes == 1; }));
  EXPECT_EQ(closed_.count, 1);
  EXPECT_EQ(closed_.relay, relay_.get());
  EXPECT_EQ(closed_.error, 0);
  EXPECT_EQ(endB_->received, 105000u);
  EXPECT_EQ(endB_->mismatches, 0u);
}

// Many small sends, each picked up by the relay on its own, then a close at
// once: every byte arrives, in order, before the far side sees the close.
TEST_P(StreamRelaySocketTest, ManySmallChunksAndACloseRightAfterLoseNothing) {
  Build(0, 0);
  uint64_t sent = 0;
  for (int chunk = 0; chunk < 4000; ++chunk) {
    char buf[13];
    const size_t n = 1 + static_cast<size_t>(chunk % 13);
    for (size_t i = 0; i < n; ++i) buf[i] = PatternByte(sent + i, 2);
    ASSERT_EQ(sockB_->Send(buf, n), static_cast<int>(n));
    sent += n;
    // Let the relay read this chunk alone, mostly with earlier ones still held.
    if (chunk % 3 == 0) g_main_context_iteration(thread_->context(), FALSE);
  }
  sockB_->Close();
  ASSERT_TRUE(Pump([&] { return endA_->closes == 1; }));
  EXPECT_EQ(endA_->received, sent);
  EXPECT_EQ(endA_->mismatches, 0u);
  EXPECT_EQ(closed_.count, 1);
}

INSTANTIATE_TEST_SUITE_P(PlainAndCoalescing, StreamRelaySocketTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Coalescing") : std::string("Plain");
                         });

// A stream whose every answer the test sets.
class ScriptedStream : public StreamInterface {
 public:
  ScriptedStream(std::string name, std::vector<std::string>* log, bool* destroyed = nullptr)
      : name_(std::move(name)), log_(log), destroyed_(destroyed) {}
  ~ScriptedStream() override {
    if (destroyed_) *destroyed_ = true;
  }
  talk_base::StreamState GetState() const override { return state; }
  StreamResult Read(void* buffer, size_t len, size_t* read, int* error) override {
    log_->push_back(name_ + ".read");
    if (readError) {
      *error = readError;
      return talk_base::SR_ERROR;
    }
    if (input.empty()) return eos ? talk_base::SR_EOS : talk_base::SR_BLOCK;
    const size_t n = std::min(len, input.size());
    input.copy(static_cast<char*>(buffer), n);
    input.erase(0, n);
    if (read) *read = n;
    return talk_base::SR_SUCCESS;
  }
  StreamResult Write(const void* data, size_t len, size_t* written, int* error) override {
    log_->push_back(name_ + ".write");
    if (writeError) {
      *error = writeError;
      return talk_base::SR_ERROR;
    }
    if (writeRoom == 0) return talk_base::SR_BLOCK;
    const size_t n = std::min(len, writeRoom);
    output.append(static_cast<const char*>(data), n);
    writeRoom -= n;
    if (written) *written = n;
    return talk_base::SR_SUCCESS;
  }
  void Close() override {
    ++closes;
    state = talk_base::SS_CLOSED;
  }
  void Emit(int events, int error = 0) { SignalEvent(this, events, error); }

  talk_base::StreamState state = talk_base::SS_OPEN;
  std::string input, output;
  size_t writeRoom = static_cast<size_t>(-1);
  bool eos = false;
  int readError = 0;
  int writeError = 0;
  int closes = 0;

 private:
  std::string name_;
  std::vector<std::string>* log_;
  bool* destroyed_;
};

class StreamRelayScriptedTest : public ::testing::Test {
 protected:
  void Make(unsigned long bufferSize) {
    a_ = new ScriptedStream("a", &log_, &aGone_);
    b_ = new ScriptedStream("b", &log_, &bGone_);
    relay_ = std::make_unique<StreamRelay>(a_, b_, bufferSize);
    relay_->SignalClosed.connect(&closed_, &CloseCatcher::OnClosed);
  }
  // a says "refusal" and hangs up while b is still opening.
  void RefuseWhileBOpens() {
    b_->state = talk_base::SS_OPENING;
    a_->input = "refusal";
    relay_->Circulate();
    a_->state = talk_base::SS_CLOSED;
    a_->Emit(talk_base::SE_CLOSE);
  }
  // Between the cases of a table.
  void NextCase() {
    relay_.reset();
    closed_.count = 0;
    closed_.error = -1;
  }
  std::vector<std::string> log_;
  bool aGone_ = false, bGone_ = false;
  ScriptedStream* a_ = nullptr;
  ScriptedStream* b_ = nullptr;
  std::unique_ptr<StreamRelay> relay_;
  CloseCatcher closed_;
};

TEST_F(StreamRelayScriptedTest, PendingBytesWaitAtTheFrontAndTheSourceIsReadOnlyWhileRoomRemains) {
  Make(4);
  a_->input = "0123456789";
  b_->writeRoom = 3;
  relay_->Circulate();
  EXPECT_EQ(b_->output, "012");
  // Three written, one pending, three more read into the room left: a holds the rest.
  EXPECT_EQ(a_->input, "789");
  b_->writeRoom = 100;
  b_->Emit(talk_base::SE_WRITE);
  EXPECT_EQ(b_->output, "0123456789");
  EXPECT_EQ(closed_.count, 0);
}

TEST_F(StreamRelayScriptedTest, BytesWaitForADestinationThatIsStillOpening) {
  Make(64);
  b_->state = talk_base::SS_OPENING;
  a_->input = "early";
  relay_->Circulate();
  EXPECT_EQ(b_->output, "");
  b_->state = talk_base::SS_OPEN;
  b_->Emit(talk_base::SE_OPEN | talk_base::SE_WRITE);
  EXPECT_EQ(b_->output, "early");
}

TEST_F(StreamRelayScriptedTest, TheSignallingStreamsDirectionIsPumpedFirst) {
  Make(64);
  relay_->Circulate();
  struct Case {
    bool fromB;
    const char* firstRead;
  } cases[] = {{true, "b.read"}, {false, "a.read"}};
  for (const Case& c : cases) {
    log_.clear();
    (c.fromB ? b_ : a_)->Emit(talk_base::SE_READ);
    ASSERT_FALSE(log_.empty());
    EXPECT_EQ(log_.front(), c.firstRead) << "event from " << (c.fromB ? "b" : "a");
  }
}

TEST_F(StreamRelayScriptedTest, EndOfStreamIsNotACloseTheCloseEventIs) {
  Make(64);
  a_->eos = true;
  relay_->Circulate();
  a_->Emit(talk_base::SE_READ);
  EXPECT_EQ(closed_.count, 0);
  b_->input = "last";
  b_->Emit(talk_base::SE_CLOSE, 0);
  EXPECT_EQ(closed_.count, 1);
  EXPECT_EQ(closed_.error, 0);
  EXPECT_EQ(a_->output, "last");  // pumped once more before both close
  EXPECT_EQ(a_->closes, 1);
  EXPECT_EQ(b_->closes, 1);
  // Disconnected: later events reach nothing.
  a_->Emit(talk_base::SE_CLOSE);
  EXPECT_EQ(closed_.count, 1);
}

TEST_F(StreamRelayScriptedTest, AFailedReadInTheFirstPumpClosesWithItsErrorBeforeTheOtherSideIsRead) {
  Make(64);
  a_->readError = 104;
  relay_->Circulate();
  EXPECT_EQ(closed_.count, 1);
  EXPECT_EQ(closed_.error, 104);
  for (const std::string& call : log_) EXPECT_NE(call, "b.read");
  EXPECT_EQ(b_->closes, 1);
}

TEST_F(StreamRelayScriptedTest, DestroyingARunningRelayDestroysBothStreamsSilently) {
  Make(64);
  relay_->Circulate();
  relay_.reset();
  EXPECT_TRUE(aGone_);
  EXPECT_TRUE(bGone_);
  EXPECT_EQ(closed_.count, 0);
}

// Side a (a server) says something and hangs up while b (the tunnel) is still
// opening or full: a closes at once, b is kept until what a said is written,
// and only then does the relay close b and report. What b sends meanwhile goes
// nowhere and is not read.
TEST_F(StreamRelayScriptedTest, ASidesLastBytesAreWrittenBeforeTheOtherSideCloses) {
  struct Case {
    const char* what;
    std::function<void()> then;  // after a's close, with "refusal" waiting for b
    const char* output;
    int closes;  // of b, the same count as the reports
    int error;
  } cases[] = {
      {"the other side opens",
       [this] {
         b_->state = talk_base::SS_OPEN;
         b_->Emit(talk_base::SE_OPEN | talk_base::SE_WRITE);
       },
       "refusal", 1, 0},
      {"the other side takes it in pieces",
       [this] {
         b_->state = talk_base::SS_OPEN;
         b_->writeRoom = 3;
         b_->Emit(talk_base::SE_OPEN | talk_base::SE_WRITE);
         EXPECT_EQ(closed_.count, 0);
         b_->writeRoom = 2;
         b_->Emit(talk_base::SE_WRITE);
         EXPECT_EQ(closed_.count, 0);
         b_->writeRoom = 10;
         b_->Emit(talk_base::SE_WRITE);
       },
       "refusal", 1, 0},
      {"the other side ends first",
       [this] {
         b_->state = talk_base::SS_CLOSED;
         b_->Emit(talk_base::SE_CLOSE, 110);
       },
       "", 1, 110},
      {"the other side fails the write",
       [this] {
         b_->state = talk_base::SS_OPEN;
         b_->writeError = 32;
         b_->Emit(talk_base::SE_OPEN | talk_base::SE_WRITE);
       },
       "", 1, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    Make(64);
    RefuseWhileBOpens();
    EXPECT_EQ(a_->closes, 1);
    EXPECT_EQ(b_->closes, 0);
    EXPECT_EQ(closed_.count, 0);
    b_->input = "hello";
    b_->Emit(talk_base::SE_READ);
    EXPECT_EQ(b_->input, "hello");
    EXPECT_EQ(a_->output, "");
    c.then();
    EXPECT_EQ(b_->output, c.output);
    EXPECT_EQ(b_->closes, c.closes);
    EXPECT_EQ(closed_.count, c.closes);
    EXPECT_EQ(closed_.error, c.error);
    NextCase();
  }
}

// A closed source may still hold bytes it took in before its close (a tunnel
// whose peer ended the session): they are read and passed on before the end.
TEST_F(StreamRelayScriptedTest, WhatAClosedSourceStillHoldsIsPassedOn) {
  struct Case {
    const char* what;
    size_t room;  // what a takes per event
  } cases[] = {{"at once", 100}, {"one piece per event", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Make(4);  // less than what b still holds
    relay_->Circulate();
    a_->writeRoom = c.room;
    b_->state = talk_base::SS_CLOSED;
    b_->input = "last words";
    b_->Emit(talk_base::SE_CLOSE);
    for (int i = 0; i < 10 && closed_.count == 0; ++i) {
      a_->writeRoom = c.room;
      a_->Emit(talk_base::SE_WRITE);
    }
    EXPECT_EQ(a_->output, "last words");
    EXPECT_EQ(closed_.count, 1);
    EXPECT_EQ(closed_.error, 0);
    NextCase();
  }
}

// Direction 1 (b to a) coalesces, on a wrapped library thread whose loop the
// test turns by hand, one non-blocking pass at a time.
class StreamRelayCoalescingTest : public StreamRelayScriptedTest {
 protected:
  void SetUp() override { thread_ = talk_base::ThreadManager::WrapCurrentThread(); }
  void TearDown() override {
    relay_.reset();
    talk_base::ThreadManager::UnwrapCurrentThread();
  }
  void MakeCoalescing(unsigned long bufferSize) {
    Make(bufferSize);
    relay_->CoalesceWrites(1);
    relay_->Circulate();
  }
  // Turns the loop without blocking: only what is ready now runs.
  void Passes(int n) {
    for (int i = 0; i < n; ++i) g_main_context_iteration(thread_->context(), FALSE);
  }
  talk_base::Thread* thread_ = nullptr;
};

TEST_F(StreamRelayCoalescingTest, ALoneByteIsWrittenAtTheEndOfThePassWithoutMoreData) {
  MakeCoalescing(64);
  b_->input = "x";
  b_->Emit(talk_base::SE_READ);
  // Nothing else arrives and no timer is involved: the next passes flush it.
  Passes(2);
  EXPECT_EQ(a_->output, "x");
  // Pieces that come in one by one go out together, in order.
  for (const char* piece : {"ab", "c", "de"}) {
    b_->input = piece;
    b_->Emit(talk_base::SE_READ);
  }
  EXPECT_EQ(a_->output, "x");
  Passes(2);
  EXPECT_EQ(a_->output, "xabcde");
  EXPECT_EQ(closed_.count, 0);
}

TEST_F(StreamRelayCoalescingTest, HeldBytesGoOutAtOnceWhenTheyNeedNotWaitAndNeverAfterTheEnd) {
  struct Case {
    const char* what;
    std::function<void()> then;
    const char* output;
    int closes;
    int error;
  } cases[] = {
      {"half a buffer gathered",
       [this] {
         b_->input = "34567";
         b_->Emit(talk_base::SE_READ);
       },
       "01234567", 0, -1},
      {"the destination turned writable", [this] { a_->Emit(talk_base::SE_WRITE); }, "012", 0,
       -1},
      {"the source closed right after",
       [this] {
         b_->input = "34";
         b_->Emit(talk_base::SE_CLOSE);
       },
       "01234", 1, 0},
      {"the flush's write failed",
       [this] {
         a_->writeError = 32;
         Passes(2);
       },
       "", 1, 32},
      {"the relay was destroyed first",
       [this] {
         relay_.reset();
         Passes(2);
       },
       "", 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeCoalescing(16);
    b_->input = "012";
    b_->Emit(talk_base::SE_READ);
    EXPECT_EQ(a_->output, "");  // under half a buffer: held for the flush
    c.then();
    // A destroyed relay took its streams with it: what counts there is that
    // its pending flush never ran.
    if (relay_) {
      EXPECT_EQ(a_->output, c.output);
    }
    EXPECT_EQ(closed_.count, c.closes);
    EXPECT_EQ(closed_.error, c.error);
    NextCase();
  }
}

// A drain is bounded: when the other side neither takes the bytes nor ends
// within the drain time-out, the relay closes it and reports ETIMEDOUT.
TEST_F(StreamRelayCoalescingTest, ADrainThatNeverEndsIsCutAtItsTimeOut) {
  Make(64);
  relay_->SetDrainTimeout(1);
  RefuseWhileBOpens();
  ASSERT_EQ(closed_.count, 0);
  const int64_t deadline = talk_base::TimeMillis() + 30000;
  while (closed_.count == 0 && talk_base::TimeMillis() < deadline) thread_->ProcessMessages(10);
  EXPECT_EQ(closed_.count, 1);
  EXPECT_EQ(closed_.error, ETIMEDOUT);
  EXPECT_EQ(b_->closes, 1);
  EXPECT_EQ(b_->output, "");
}

struct CountCatcher : sigslot::has_slots<> {
  void On(unsigned long n) { seen.push_back(n); }
  std::vector<unsigned long> seen;
};

TEST(StreamCounterTest, CountsOnlySuccessfulBytesButReportsAfterEveryCall) {
  std::vector<std::string> log;
  auto* inner = new ScriptedStream("s", &log);
  StreamCounter counter(inner);
  CountCatcher catcher;
  counter.SignalByteCount.connect(&catcher, &CountCatcher::On);
  inner->input = "abcde";
  inner->writeRoom = 3;
  char buf[8];
  int err = 0;
  struct Step {
    std::function<StreamResult()> call;
    StreamResult result;
    unsigned long total;
  } steps[] = {
      {[&] { return counter.Read(buf, sizeof(buf), nullptr, &err); }, talk_base::SR_SUCCESS, 5},
      {[&] { return counter.Read(buf, sizeof(buf), nullptr, &err); }, talk_base::SR_BLOCK, 5},
      {[&] { return counter.Write("xyzw", 4, nullptr, &err); }, talk_base::SR_SUCCESS, 8},
      {[&] { return counter.Write("q", 1, nullptr, &err); }, talk_base::SR_BLOCK, 8},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(steps[i].call(), steps[i].result) << "step " << i;
    ASSERT_EQ(catcher.seen.size(), i + 1);
    EXPECT_EQ(catcher.seen.back(), steps[i].total) << "step " << i;
  }
  inner->readError = 5;
  EXPECT_EQ(counter.Read(buf, sizeof(buf), nullptr, &err), talk_base::SR_ERROR);
  EXPECT_EQ(catcher.seen.back(), 8u);
  EXPECT_EQ(catcher.seen.size(), 5u);
}

}  // namespace
