// buzz::XmppStanzaParser: splits an XMPP stream into its header (the
// stream element's start tag) and one element per stanza.
#ifndef TALK_XMPP_XMPPSTANZAPARSER_H_
#define TALK_XMPP_XMPPSTANZAPARSER_H_

#include <cstddef>
#include <memory>

#include "talk/xmpp/xmlparser.h"

namespace buzz {

class XmlElement;

class XmppStanzaParseHandler {
 public:
  virtual ~XmppStanzaParseHandler() = default;
  // The stream element with its attributes and no children.
  virtual void StartStream(const XmlElement* stream) = 0;
  virtual void Stanza(const XmlElement* stanza) = 0;
  virtual void EndStream() = 0;
  // code: an expat XML_Error or one of XmlParser's own codes.
  virtual void XmlError(int code) = 0;
};

class XmppStanzaParser {
 public:
  explicit XmppStanzaParser(XmppStanzaParseHandler* handler);
  ~XmppStanzaParser();

  // A new stream: after STARTTLS and after authentication (RFC 6120 5.4.3.3,
  // 6.4.6). Safe inside a handler call: the parser then stops, drops the rest
  // of the chunk (the peer sends nothing more before our new header) and
  // resets once Parse unwinds.
  void Reset();
  // false once the stream is in error.
  bool Parse(const char* data, size_t len);

  // What one stanza may cost: the bytes of its names, attributes and text,
  // plus a fixed cost for each element, attribute and text node it holds.
  // Prosody's default limit is 256 KiB on the wire; we accept more than any
  // real stanza needs and far less than a flood of empty elements.
  static constexpr size_t kDefaultMaxStanzaBytes = 1 << 20;
  void SetMaxStanzaBytes(size_t bytes);

 private:
  class Handler;
  std::unique_ptr<Handler> handler_;
  std::unique_ptr<XmlParser> parser_;
  bool parsing_ = false;
  bool reset_pending_ = false;
};

}  // namespace buzz

#endif  // TALK_XMPP_XMPPSTANZAPARSER_H_
