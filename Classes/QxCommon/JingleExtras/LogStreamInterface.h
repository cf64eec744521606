// The engine's sink for the library's log: registered as the library's one log
// stream, it hands every line, as the library formatted it, to SignalLogReceived
// (the engine's Log, which passes it to the delegate's OnLog).
//
// Write runs on whichever thread writes a library log line; the library's log
// lock serialises the calls, so a slot never runs twice at once from here.
#ifndef JINGLEEXTRAS_LOGSTREAMINTERFACE_H_
#define JINGLEEXTRAS_LOGSTREAMINTERFACE_H_

#include <string>

#include "talk/base/sigslot.h"
#include "talk/base/stream.h"

class LogStreamInterface : public talk_base::NullStream {
 public:
  LogStreamInterface() = default;
  // Unregisters itself from the library's logging when it is still registered,
  // so no line is ever written into a destroyed sink.
  ~LogStreamInterface() override;

  // One library log line of exactly data_len bytes (not zero-terminated). Never
  // blocks, never fails; *error is left alone.
  talk_base::StreamResult Write(const void* data, size_t data_len, size_t* written, int* error) override;

  sigslot::signal1<std::string> SignalLogReceived;
};

#endif  // JINGLEEXTRAS_LOGSTREAMINTERFACE_H_
