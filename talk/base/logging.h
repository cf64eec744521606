// Library logging: LOG(sev) << ...; one line per statement.
//
// Lines go to one registered stream (AddLogToStream) at or above its minimum
// severity, and to standard error only when LogToDebug asks for it (off by
// default). Writes from all threads are serialised by one lock, one line at
// a time, so the registered stream's Write never runs twice at once.
#ifndef TALK_BASE_LOGGING_H_
#define TALK_BASE_LOGGING_H_

#include <cerrno>
#include <sstream>
#include <string>

namespace talk_base {

class StreamInterface;

enum LoggingSeverity {
  LS_SENSITIVE,
  LS_VERBOSE,
  LS_INFO,
  LS_WARNING,
  LS_ERROR,
  INFO = LS_INFO,
  WARNING = LS_WARNING,
  LERROR = LS_ERROR
};

// Above every severity: logs nothing.
const int LS_NONE = LS_ERROR + 1;

class LogMessage {
 public:
  // err != 0 appends ": <strerror(err)> [err]" to the line.
  LogMessage(const char* file, int line, LoggingSeverity sev, int err = 0);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream() { return print_stream_; }

  // Whether a line of this severity goes anywhere.
  static bool Loggable(LoggingSeverity sev);

  // Standard error for lines at or above min_sev; LS_NONE switches it off.
  static void LogToDebug(int min_sev);
  // Prefix each line with "[sss:mmm] ", the time since logging started.
  static void LogTimestamps(bool on = true);
  // Makes stream the one registered log stream (replacing any other) for
  // lines at or above min_sev. The stream is not owned; null unregisters.
  static void AddLogToStream(StreamInterface* stream, int min_sev);
  // Unregisters stream if it is the registered one.
  static void RemoveLogToStream(StreamInterface* stream);
  static int GetMinLogSeverity();

 private:
  LoggingSeverity severity_;
  int err_;
  std::ostringstream print_stream_;
};

// Swallows the stream expression's value in the disabled branch of LOG.
class LogMessageVoidify {
 public:
  void operator&(std::ostream&) {}
};

}  // namespace talk_base

#define LOG_SEVERITY_ENABLED(sev) talk_base::LogMessage::Loggable(sev)

#define LOG_V(sev)                     \
  !LOG_SEVERITY_ENABLED(sev) ? (void)0 \
                             : talk_base::LogMessageVoidify() & \
                                   talk_base::LogMessage(__FILE__, __LINE__, sev).stream()

#define LOG(sev) LOG_V(talk_base::sev)

// With the calling function's name.
#define LOG_F(sev) LOG(sev) << __func__ << ": "

// With errno's text.
#define LOG_ERRNO(sev)                                  \
  !LOG_SEVERITY_ENABLED(talk_base::sev) ? (void)0       \
      : talk_base::LogMessageVoidify() &                \
            talk_base::LogMessage(__FILE__, __LINE__, talk_base::sev, errno).stream()

#endif  // TALK_BASE_LOGGING_H_
