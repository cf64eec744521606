// Fuzzes the XMPP traffic log filter with both directions of a stream, fed
// in pieces whose sizes the input chooses. Every text it logs is a log line;
// and after input that is well-formed stanzas, another account's stanza and
// the authentication exchange still reach the log without their contents.
//
// Run: traffic_log_fuzzer -max_total_time=60 fuzz/corpus/traffic_log
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "XmppTrafficLog.h"
#include "talk/xmpp/xmlelement.h"

namespace {

const char kHeader[] =
    "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' to='localhost'>";
const char kForeign[] = "<message from='mallory@elsewhere/x' to='alice@localhost/Corvane.LINUX.1'>"
                        "<body>FOREIGN-SECRET</body></message>";
const char kAuth[] = "<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>AUTH-SECRET</auth>";

bool IsLogLine(const std::string& line) {
  for (const char* prefix : {"In: ", "Out: ", "In* ", "Out* "}) {
    if (line.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Feeds text in pieces: each input byte after the first chooses the next piece's size.
void FeedInPieces(XmppTrafficLog& log, bool in, const std::string& text, const uint8_t* sizes, size_t count) {
  size_t at = 0;
  for (size_t i = 0; at < text.size(); ++i) {
    size_t n = count ? 1 + sizes[i % count] % 64 : text.size();
    if (n > text.size() - at) n = text.size() - at;
    if (in)
      log.LogInput(text.data() + at, static_cast<int>(n));
    else
      log.LogOutput(text.data() + at, static_cast<int>(n));
    at += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string> lines;
  XmppTrafficLog log([&](const std::string& line) { lines.push_back(line); });
  log.Reset(buzz::Jid("alice@localhost"));

  // Only input that is a run of whole elements leaves the parser where a
  // following stanza starts cleanly.
  const std::string wrapped = std::string(kHeader) + body + "</stream:stream>";
  std::unique_ptr<buzz::XmlElement> parsed(buzz::XmlElement::ForStr(wrapped));
  const bool clean = parsed != nullptr && body.find("FOREIGN-SECRET") == std::string::npos &&
                     body.find("AUTH-SECRET") == std::string::npos;

  const bool in = (data[0] & 1) != 0;
  std::string text = std::string(kHeader) + body;
  if (clean) text += in ? kForeign : kAuth;
  FeedInPieces(log, in, text, data, size > 16 ? 16 : size);
  log.Release();

  for (const std::string& line : lines) {
    if (!IsLogLine(line)) std::abort();
    if (clean && (line.find("FOREIGN-SECRET") != std::string::npos || line.find("AUTH-SECRET") != std::string::npos))
      std::abort();
  }
  return 0;
}
