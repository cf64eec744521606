/*
 * Implements LogMessage: each statement gathers its text in its own string stream, and the
 * destructor turns it into one line and writes it, under one process-wide lock, to standard error
 * and to the single registered stream, each filtered by its own minimum severity. All the static
 * setters read and change the one LogState, so a new setting applies to the next line written.
 */
#include "talk/base/logging.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <mutex>

#include "talk/base/stream.h"
#include "talk/base/timeutils.h"

namespace talk_base {

namespace {

struct LogState {
  std::recursive_mutex mutex;
  StreamInterface* stream = nullptr;
  // Both minimums start at LS_NONE, so nothing is written until LogToDebug or AddLogToStream sets
  // one.
  int stream_sev = LS_NONE;
  int debug_sev = LS_NONE;
  bool timestamps = false;
  int64 start = TimeMillis();
};

LogState& State() {
  static LogState* state = new LogState();  // never destroyed: logs may come at exit
  return *state;
}

}  // namespace

LogMessage::LogMessage(const char*, int, LoggingSeverity sev, int err)
    : severity_(sev), err_(err) {}

LogMessage::~LogMessage() {
  if (err_ != 0) {
    char buf[256];
    const char* text = strerror_r(err_, buf, sizeof(buf));
    print_stream_ << ": " << text << " [" << err_ << "]";
  }
  LogState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  std::string line;
  if (s.timestamps) {
    int64 elapsed = TimeMillis() - s.start;
    char stamp[32];
    // Elapsed milliseconds split into seconds and the remainder; for example, 65432 ms gives
    // "[065:432] ".
    std::snprintf(stamp, sizeof(stamp), "[%03lld:%03lld] ", static_cast<long long>(elapsed / 1000),
                  static_cast<long long>(elapsed % 1000));
    line = stamp;
  }
  line += print_stream_.str();
  line += "\n";
  if (severity_ >= s.debug_sev) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  // A line logged from inside the registered stream's Write would recurse.
  static thread_local bool in_write = false;
  // The thread_local guard drops only the nested line on this thread; standard error has already
  // received it above.
  if (s.stream && severity_ >= s.stream_sev && !in_write) {
    in_write = true;
    s.stream->WriteAll(line.data(), line.size(), nullptr, nullptr);
    in_write = false;
  }
}

bool LogMessage::Loggable(LoggingSeverity sev) {
  LogState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  return sev >= s.debug_sev || (s.stream && sev >= s.stream_sev);
}

void LogMessage::LogToDebug(int min_sev) {
  LogState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  s.debug_sev = min_sev;
}

void LogMessage::LogTimestamps(bool on) {
  LogState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  s.timestamps = on;
}

void LogMessage::AddLogToStream(StreamInterface* stream, int min_sev) {
  LogState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  s.stream = stream;
  s.stream_sev = stream ? min_sev : LS_NONE;
}

void LogMessage::RemoveLogToStream(StreamInterface* stream) {
  LogState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  if (s.stream == stream) {
    s.stream = nullptr;
    s.stream_sev = LS_NONE;
  }
}

int LogMessage::GetMinLogSeverity() {
  LogState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  // Lowest threshold of either output; for example, debug LS_NONE with a stream at LS_INFO gives
  // LS_INFO, and with no stream and debug off it gives LS_NONE.
  return std::min(s.debug_sev, s.stream ? s.stream_sev : LS_NONE);
}

}  // namespace talk_base
