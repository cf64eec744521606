#include "talk/base/logging.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "talk/base/cryptstring.h"
#include "talk/base/stream.h"

namespace {

using talk_base::LogMessage;

// Keeps each Write as one entry and notices overlapping writers.
class CaptureStream : public talk_base::NullStream {
 public:
  talk_base::StreamResult Write(const void* data, size_t len, size_t* written,
                                int* error) override {
    if (inside_++ != 0) overlapped_ = true;
    writes_.emplace_back(static_cast<const char*>(data), len);
    --inside_;
    return NullStream::Write(data, len, written, error);
  }
  std::vector<std::string> writes_;
  bool overlapped_ = false;

 private:
  int inside_ = 0;
};

class LoggingTest : public ::testing::Test {
 protected:
  void TearDown() override {
    LogMessage::RemoveLogToStream(&stream_);
    LogMessage::LogTimestamps(false);
  }
  CaptureStream stream_;
};

TEST_F(LoggingTest, RegisteredStreamGetsWholeLinesAtOrAboveItsSeverity) {
  LogMessage::AddLogToStream(&stream_, talk_base::LS_INFO);
  LOG(LS_VERBOSE) << "hidden";
  LOG(LS_INFO) << "Send error: " << 32;
  LOG(LS_ERROR) << "bad " << 1.5;
  ASSERT_EQ(stream_.writes_.size(), 2u);
  EXPECT_EQ(stream_.writes_[0], "Send error: 32\n");
  EXPECT_EQ(stream_.writes_[1], "bad 1.5\n");
}

TEST_F(LoggingTest, ArgumentsOfASuppressedLineAreNotEvaluated) {
  LogMessage::AddLogToStream(&stream_, talk_base::LS_ERROR);
  int evaluated = 0;
  auto touch = [&] { return ++evaluated; };
  LOG(LS_INFO) << touch();
  EXPECT_EQ(evaluated, 0);
  LOG(LS_ERROR) << touch();
  EXPECT_EQ(evaluated, 1);
}

TEST_F(LoggingTest, TimestampsPrefixLinesWhenSwitchedOn) {
  LogMessage::AddLogToStream(&stream_, talk_base::LS_SENSITIVE);
  LogMessage::LogTimestamps(true);
  LOG(LS_SENSITIVE) << "stamped";
  LogMessage::LogTimestamps(false);
  LOG(LS_SENSITIVE) << "plain";
  ASSERT_EQ(stream_.writes_.size(), 2u);
  EXPECT_TRUE(std::regex_match(stream_.writes_[0], std::regex(R"(\[\d{3,}:\d{3}\] stamped\n)")))
      << stream_.writes_[0];
  EXPECT_EQ(stream_.writes_[1], "plain\n");
}

TEST_F(LoggingTest, OnlyOneStreamIsRegisteredAtATime) {
  CaptureStream other;
  LogMessage::AddLogToStream(&other, talk_base::LS_INFO);
  LogMessage::AddLogToStream(&stream_, talk_base::LS_INFO);
  LOG(LS_WARNING) << "to the second";
  EXPECT_TRUE(other.writes_.empty());
  ASSERT_EQ(stream_.writes_.size(), 1u);
  // Removing a stream that is not registered leaves the registered one.
  LogMessage::RemoveLogToStream(&other);
  LOG(LS_WARNING) << "still";
  EXPECT_EQ(stream_.writes_.size(), 2u);
  LogMessage::RemoveLogToStream(&stream_);
  LOG(LS_ERROR) << "nowhere";
  EXPECT_EQ(stream_.writes_.size(), 2u);
}

TEST_F(LoggingTest, WritesFromManyThreadsNeverOverlap) {
  LogMessage::AddLogToStream(&stream_, talk_base::LS_INFO);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 300; ++i) LOG(LS_INFO) << "thread " << t << " line " << i;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(stream_.overlapped_);
  ASSERT_EQ(stream_.writes_.size(), 1200u);
  for (const auto& w : stream_.writes_)
    EXPECT_TRUE(std::regex_match(w, std::regex(R"(thread \d line \d+\n)"))) << w;
}

TEST(CryptStringTest, HoldsTheSecretButNeverPrintsIt) {
  talk_base::InsecureCryptStringImpl impl;
  impl.password() = "s3cr3t pw";
  talk_base::CryptString cs(impl);
  talk_base::CryptString copy = cs;
  EXPECT_EQ(copy.GetLength(), 9u);
  std::vector<char> buf(copy.GetLength() + 1);
  copy.CopyTo(buf.data(), true);
  EXPECT_STREQ(buf.data(), "s3cr3t pw");
  EXPECT_EQ(copy.UrlEncode(), "s3cr3t%20pw");
  std::ostringstream os;
  os << copy;
  EXPECT_EQ(os.str().find("s3cr3t"), std::string::npos);
  copy.Clear();
  EXPECT_EQ(copy.GetLength(), 0u);
  EXPECT_EQ(cs.GetLength(), 9u);
}

}  // namespace
