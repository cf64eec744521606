// Fuzzes what a server can send: the XMPP stream parser, the login task
// and stanza dispatch. Every stanza that parses must also print as XML
// that parses back to the same text.
//
// Run: xmpp_stream_fuzzer -max_total_time=60 fuzz/corpus/xmpp_stream
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "talk/xmpp/constants.h"
#include "talk/xmpp/saslplainmechanism.h"
#include "talk/xmpp/xmlelement.h"
#include "talk/xmpp/xmppengineimpl.h"
#include "talk/xmpp/xmppstanzaparser.h"

namespace {

class RoundTrip : public buzz::XmppStanzaParseHandler {
 public:
  void StartStream(const buzz::XmlElement*) override {}
  void Stanza(const buzz::XmlElement* stanza) override {
    std::string printed = stanza->Str();
    std::unique_ptr<buzz::XmlElement> again(buzz::XmlElement::ForStr(printed));
    if (!again || again->Str() != printed) std::abort();
    buzz::XmlElement copy(*stanza);
    if (copy.Str() != printed) std::abort();
  }
  void EndStream() override {}
  void XmlError(int) override {}
};

class Sink : public buzz::XmppOutputHandler, public buzz::XmppStanzaHandler {
 public:
  void WriteOutput(const char*, size_t len) override { written += len; }
  bool StartTls(const std::string&) override { return true; }
  void CloseConnection() override {}
  bool HandleStanza(const buzz::XmlElement* stanza) override {
    // Claim some, leave the rest to the engine's own iq error replies.
    return stanza->Name() == buzz::QName(buzz::QN_MESSAGE);
  }
  size_t written = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the read size, so token boundaries fall anywhere.
  size_t chunk = 1 + data[0] % 64;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  size_t len = size - 1;

  RoundTrip round_trip;
  buzz::XmppStanzaParser parser(&round_trip);
  parser.SetMaxStanzaBytes(1 << 16);
  for (size_t at = 0; at < len; at += chunk)
    if (!parser.Parse(bytes + at, std::min(chunk, len - at))) break;

  Sink sink;
  buzz::PlainSaslHandler sasl(buzz::Jid("alice@localhost"), [](std::string* p) { *p = "pw"; }, false);
  buzz::XmppEngineImpl engine;
  engine.SetOutputHandler(&sink);
  engine.SetUser(buzz::Jid("alice@localhost"));
  engine.SetSaslHandler(&sasl);
  engine.SetTls(data[0] & 0x80 ? buzz::TLS_REQUIRED : buzz::TLS_ENABLED);
  engine.AddStanzaHandler(&sink, buzz::XmppEngine::HL_TYPE);
  engine.Connect();
  for (size_t at = 0; at < len; at += chunk)
    if (engine.HandleInput(bytes + at, std::min(chunk, len - at)) != buzz::XMPP_RETURN_OK) break;
  return 0;
}
