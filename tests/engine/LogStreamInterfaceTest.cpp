// The library log sink: registered with talk_base's logging, it must hand every
// line of every severity, as the library formatted it, to its signal.
#include "LogStreamInterface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "talk/base/logging.h"

namespace {

// Stands in for the engine's Log: records each text and notes overlapping calls.
class RecordingLog : public sigslot::has_slots<> {
 public:
  // fetch_add returns the previous count, so a nonzero value means another call was still inside
  // Log.
  void Log(std::string text) {
    if (inside_.fetch_add(1) != 0)
      overlapped_ = true;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(std::move(text));
    }
    inside_.fetch_sub(1);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  bool overlapped() const { return overlapped_; }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::atomic<int> inside_{0};
  std::atomic<bool> overlapped_{false};
};

// SetUp connects the signal, then registers the sink at LS_SENSITIVE, the lowest severity used
// here; TearDown unregisters it before sink_ and then log_ are destroyed.
class LogSink : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_.SignalLogReceived.connect(&log_, &RecordingLog::Log);
    // With timestamps on, the tests expect every line to begin with '['.
    talk_base::LogMessage::LogTimestamps(true);
    talk_base::LogMessage::AddLogToStream(&sink_, talk_base::LS_SENSITIVE);
  }
  void TearDown() override { talk_base::LogMessage::RemoveLogToStream(&sink_); }

  RecordingLog log_;
  LogStreamInterface sink_;
};

// False when tail is longer than s.
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(LogSink, EverySeverityArrivesAsTheLibraryFormattedIt) {
  LOG(LS_SENSITIVE) << "sensitive " << 1;
  LOG(LS_VERBOSE) << "verbose " << 2;
  LOG(LS_INFO) << "info " << 3;
  LOG(LS_WARNING) << "warning " << 4;
  LOG(LS_ERROR) << "error " << 5;

  // Exactly five lines, one per severity in order, each ending with its text and the newline the
  // library adds.
  const std::vector<std::string> lines = log_.lines();
  const char* texts[] = {"sensitive 1\n", "verbose 2\n", "info 3\n", "warning 4\n", "error 5\n"};
  ASSERT_EQ(lines.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(EndsWith(lines[i], texts[i])) << lines[i];
    EXPECT_EQ(lines[i].front(), '[') << "time stamp missing: " << lines[i];
  }
}

TEST_F(LogSink, WriteTakesExactlyTheGivenBytesAndAlwaysSucceeds) {
  size_t written = 0;
  int error = 1234;
  const char data[] = {'a', 'b', 'c', '\0', 'd', 'e'};
  // The length given is honoured over the NUL, so 5 bytes yield "abc\0d"; null written/error
  // pointers are accepted, and error stays untouched.
  EXPECT_EQ(sink_.Write(data, 5, &written, &error), talk_base::SR_SUCCESS);
  EXPECT_EQ(sink_.Write(data, 2, nullptr, nullptr), talk_base::SR_SUCCESS);
  EXPECT_EQ(written, 5u);
  EXPECT_EQ(error, 1234);
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{std::string("abc\0d", 5), "ab"}));

  // Everything else is the null stream's.
  EXPECT_EQ(sink_.GetState(), talk_base::SS_OPEN);
  char buf[4];
  size_t read = 99;
  // Reading yields SR_EOS.
  EXPECT_EQ(sink_.Read(buf, sizeof buf, &read, nullptr), talk_base::SR_EOS);
}

TEST_F(LogSink, LinesFromManyThreadsAllArriveOneAtATime) {
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        LOG(LS_VERBOSE) << "thread " << t << " line " << i;
    });
  for (auto& th : threads)
    th.join();
  // 4 threads × 200 lines = 800 lines, none lost, and Log never ran twice at once.
  EXPECT_EQ(log_.lines().size(), size_t(kThreads * kLines));
  EXPECT_FALSE(log_.overlapped());
}

TEST(LogSinkLifetime, ADestroyedSinkIsNoLongerRegistered) {
  RecordingLog kept;
  LogStreamInterface registered;
  registered.SignalLogReceived.connect(&kept, &RecordingLog::Log);
  talk_base::LogMessage::AddLogToStream(&registered, talk_base::LS_SENSITIVE);
  {
    LogStreamInterface other;  // never registered: its end leaves the registered one alone
  }
  // The info line reaches kept through the sink that is still registered.
  LOG(LS_INFO) << "still here";
  EXPECT_EQ(kept.lines().size(), 1u);

  {
    RecordingLog gone;
    LogStreamInterface sink;
    sink.SignalLogReceived.connect(&gone, &RecordingLog::Log);
    talk_base::LogMessage::AddLogToStream(&sink, talk_base::LS_SENSITIVE);
  }
  // Would write into freed memory if the sink had stayed registered.
  LOG(LS_ERROR) << "after the sink is gone";
  EXPECT_EQ(talk_base::LogMessage::GetMinLogSeverity(), talk_base::LS_NONE);
  EXPECT_EQ(kept.lines().size(), 1u);
}

}  // namespace
