/*
 * Passes each library log write, copied into a std::string of exactly data_len bytes, to
 * SignalLogReceived, and unregisters the sink when destroyed.
 */
#include "LogStreamInterface.h"

#include "talk/base/logging.h"

LogStreamInterface::~LogStreamInterface() {
  talk_base::LogMessage::RemoveLogToStream(this);
}

talk_base::StreamResult LogStreamInterface::Write(const void* data, size_t data_len, size_t* written,
                                                  int* /*error*/) {
  SignalLogReceived(std::string(static_cast<const char*>(data), data_len));
  if (written != nullptr)
    *written = data_len;
  return talk_base::SR_SUCCESS;
}
