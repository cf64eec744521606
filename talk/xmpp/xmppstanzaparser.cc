#include "talk/xmpp/xmppstanzaparser.h"

#include "talk/xmpp/xmlbuilder.h"
#include "talk/xmpp/xmlelement.h"

namespace buzz {

class XmppStanzaParser::Handler : public XmlParseHandler {
 public:
  explicit Handler(XmppStanzaParseHandler* out) : out_(out) {}

  void Reset() {
    builder_.Reset();
    stanza_bytes_ = 0;
    in_text_ = false;
    ended_ = false;
  }

  void StartElement(XmlParser* parser, const QName& name, const Attributes& attrs) override {
    int depth = parser->Depth();  // 1 for the stream element
    if (depth == 1) {
      XmlElement stream(name);
      for (const auto& [n, v] : attrs) stream.SetAttr(n, v);
      out_->StartStream(&stream);
      return;
    }
    if (depth == 2) stanza_bytes_ = 0;
    in_text_ = false;
    size_t bytes = kElementCost + name.LocalPart().size() + name.Namespace().size();
    for (const auto& [n, v] : attrs) bytes += kAttributeCost + n.LocalPart().size() + n.Namespace().size() + v.size();
    if (!Count(parser, bytes)) return;
    builder_.StartElement(parser, name, attrs);
  }

  void EndElement(XmlParser* parser, const QName& name) override {
    int depth = parser->Depth();  // already lowered: 0 closes the stream
    if (depth == 0) {
      ended_ = true;
      out_->EndStream();
      return;
    }
    in_text_ = false;
    builder_.EndElement(parser, name);
    if (depth == 1) {
      std::unique_ptr<XmlElement> stanza(builder_.CreateElement());
      builder_.Reset();
      if (stanza) out_->Stanza(stanza.get());
    }
  }

  void CharacterData(XmlParser* parser, const char* text, size_t len) override {
    // Whitespace between stanzas (keep-alives) belongs to no stanza.
    if (parser->Depth() < 2) return;
    // expat hands one text over in pieces; they make one text node.
    const size_t node = in_text_ ? 0 : kTextCost;
    in_text_ = true;
    if (!Count(parser, node + len)) return;
    builder_.CharacterData(parser, text, len);
  }

  void Error(XmlParser* parser, int code) override {
    builder_.Error(parser, code);
    out_->XmlError(code);
  }

  size_t max_stanza_bytes = XmppStanzaParser::kDefaultMaxStanzaBytes;

 private:
  bool Count(XmlParser* parser, size_t bytes) {
    stanza_bytes_ += bytes;
    if (stanza_bytes_ <= max_stanza_bytes) return true;
    parser->Abort(XmlParser::ERROR_TOO_LARGE);
    return false;
  }

  // What one element, attribute and text node costs in memory beyond its
  // characters (objects, names, allocator overhead), so that a stanza of
  // many empty elements weighs what it costs to hold.
  static constexpr size_t kElementCost = 256;
  static constexpr size_t kAttributeCost = 96;
  static constexpr size_t kTextCost = 64;

  XmppStanzaParseHandler* out_;
  XmlBuilder builder_;
  size_t stanza_bytes_ = 0;
  bool in_text_ = false;
  bool ended_ = false;
};

XmppStanzaParser::XmppStanzaParser(XmppStanzaParseHandler* handler)
    : handler_(std::make_unique<Handler>(handler)), parser_(std::make_unique<XmlParser>(handler_.get())) {
  SetMaxStanzaBytes(kDefaultMaxStanzaBytes);
}

XmppStanzaParser::~XmppStanzaParser() = default;

void XmppStanzaParser::Reset() {
  if (parsing_) {
    // Freeing expat inside its own callback would pull the stack from under it.
    reset_pending_ = true;
    parser_->Stop();
    return;
  }
  parser_->Reset();
  handler_->Reset();
}

bool XmppStanzaParser::Parse(const char* data, size_t len) {
  parsing_ = true;
  bool ok = parser_->Parse(data, len, false);
  parsing_ = false;
  if (reset_pending_) {
    reset_pending_ = false;
    Reset();
    return true;
  }
  return ok;
}

void XmppStanzaParser::SetMaxStanzaBytes(size_t bytes) {
  handler_->max_stanza_bytes = bytes;
  // A token expat is still holding is part of some stanza, so the same cap
  // bounds it (with room for the markup around the counted bytes).
  parser_->SetMaxPendingBytes(bytes + 4096);
}

}  // namespace buzz
