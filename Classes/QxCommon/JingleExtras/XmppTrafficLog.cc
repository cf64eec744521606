#include "XmppTrafficLog.h"

#include <cstring>
#include <string_view>

namespace {

// Expat calls these with the parser as handler argument (XML_UseParserAsHandlerArg);
// the log object is the parser's user data.
void StartElementCallback(void* parser, const XML_Char* name, const XML_Char** attributes) {
  auto p = static_cast<XML_Parser>(parser);
  static_cast<XmppTrafficLog*>(XML_GetUserData(p))->LogXMLStartElement(p, name, attributes);
}

void CharacterDataCallback(void* parser, const XML_Char* text, int length) {
  auto p = static_cast<XML_Parser>(parser);
  static_cast<XmppTrafficLog*>(XML_GetUserData(p))->LogXMLCharacterData(p, text, length);
}

void EndElementCallback(void* parser, const XML_Char* name) {
  auto p = static_cast<XML_Parser>(parser);
  static_cast<XmppTrafficLog*>(XML_GetUserData(p))->LogXMLEndElement(p, name);
}

// The resources of the account's own hosts and clients begin so.
constexpr std::string_view kOwnResourcePrefix = "Corvane";

std::string_view LocalName(std::string_view name) {
  size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The SASL exchange (RFC 6120 section 6) and the legacy jabber:iq:auth password
// carry the credentials or material derived from them: never logged, whichever
// prefix the stream gave them.
bool IsAuthExchange(std::string_view name) {
  std::string_view local = LocalName(name);
  return local == "auth" || local == "response" || local == "challenge" || local == "success" ||
         local == "password";
}

}  // namespace

XmppTrafficLog::XmppTrafficLog(LineSink sink) : sink_(std::move(sink)) {}

XmppTrafficLog::~XmppTrafficLog() { Release(); }

void XmppTrafficLog::Reset(const buzz::Jid& account) {
  account_ = account.BareJid();
  for (Direction* dir : {&in_, &out_}) {
    if (dir->parser == nullptr)
      dir->parser = XML_ParserCreate(nullptr);
    else
      XML_ParserReset(dir->parser, nullptr);
    StartDocument(*dir);
  }
}

void XmppTrafficLog::StartDocument(Direction& dir) {
  dir.buffer.clear();
  dir.depth = 0;
  dir.removalDepth = 0;
  if (dir.parser == nullptr)
    return;  // out of memory: the direction logs only byte counts
  XML_SetUserData(dir.parser, this);
  XML_UseParserAsHandlerArg(dir.parser);
  XML_SetElementHandler(dir.parser, StartElementCallback, EndElementCallback);
  XML_SetCharacterDataHandler(dir.parser, CharacterDataCallback);
}

void XmppTrafficLog::Release() {
  for (Direction* dir : {&in_, &out_}) {
    if (dir->parser != nullptr)
      XML_ParserFree(dir->parser);
    dir->parser = nullptr;
  }
}

void XmppTrafficLog::LogInput(const char* data, int length) { Feed(in_, data, length); }

void XmppTrafficLog::LogOutput(const char* data, int length) { Feed(out_, data, length); }

void XmppTrafficLog::Feed(Direction& dir, const char* data, int length) {
  if (length <= 0)
    return;
  if (dir.parser == nullptr) {
    // Unparsed bytes may hold the SASL request: log their count, never their text.
    sink_(std::string(dir.rawPrefix) + "[" + std::to_string(length) + " bytes]");
    return;
  }
  if (XML_Parse(dir.parser, data, length, XML_FALSE) != XML_STATUS_ERROR)
    return;

  // A stream restart (after STARTTLS and after SASL, RFC 6120 4.3.3) may open
  // with a new XML declaration, which is an error in the middle of one document.
  // Begin a new document there; any other error silences this direction until
  // the next sign-in. The declaration may have come in earlier pieces, so the
  // rest is taken from expat's own buffer.
  if (XML_GetErrorCode(dir.parser) != XML_ERROR_MISPLACED_XML_PI)
    return;
  int offset = 0, size = 0;
  const char* context = XML_GetInputContext(dir.parser, &offset, &size);
  if (context == nullptr || offset < 0 || offset >= size)
    return;
  const std::string rest(context + offset, static_cast<size_t>(size - offset));
  if (rest.compare(0, 5, "<?xml") != 0)
    return;
  XML_ParserReset(dir.parser, nullptr);
  StartDocument(dir);
  Feed(dir, rest.data(), static_cast<int>(rest.size()));
}

bool XmppTrafficLog::IsForeign(const char* name, const char** attributes) const {
  if (IsAuthExchange(name))
    return true;
  for (const char** a = attributes; a[0] != nullptr; a += 2) {
    if (std::strchr(a[1], '@') != nullptr && !IsOwnResource(a[1]))
      return true;
  }
  return false;
}

// Read as an address, not searched as text: "bob@host/alice@host/Corvane"
// holds the account's marker but is bob's.
bool XmppTrafficLog::IsOwnResource(const char* value) const {
  const buzz::Jid jid(value);
  return jid.IsFull() && account_.BareEquals(jid) && jid.resource().starts_with(kOwnResourcePrefix);
}

void XmppTrafficLog::LogXMLStartElement(XML_Parser parser, const char* name, const char** attributes) {
  Direction& dir = DirectionOf(parser);
  if (dir.depth == 1 && dir.removalDepth == 0 && std::strcmp(name, "stream:stream") == 0) {
    // A restarted stream without its own XML declaration: count it from depth 1
    // again, as a stream of its own. Never inside a removed element (one at
    // depth 0 follows a header that closed itself), so a stanza cannot end
    // its own removal.
    dir.buffer.clear();
    dir.depth = 0;
    dir.removalDepth = 0;
  }
  const bool foreign = IsForeign(name, attributes);
  std::string tag = "<";
  tag += name;
  if (dir.removalDepth == 0 && !foreign) {
    for (const char** a = attributes; a[0] != nullptr; a += 2) {
      tag += ' ';
      tag += a[0];
      tag += "=\"";
      tag += a[1];
      tag += '"';
    }
  } else {
    tag += " removed=\"true\"";
    // A foreign stream header loses only its attributes; any other foreign
    // element, at any depth (0 too, after a header that closed itself), hides
    // its whole content.
    const bool header = dir.depth == 0 && std::strcmp(name, "stream:stream") == 0;
    if (foreign && dir.removalDepth == 0 && !header)
      dir.removalDepth = dir.depth + 1;
  }
  tag += '>';
  dir.buffer += tag;
  ++dir.depth;
}

void XmppTrafficLog::LogXMLCharacterData(XML_Parser parser, const char* text, int length) {
  Direction& dir = DirectionOf(parser);
  if (dir.removalDepth == 0)
    dir.buffer.append(text, static_cast<size_t>(length));
}

void XmppTrafficLog::LogXMLEndElement(XML_Parser parser, const char* name) {
  Direction& dir = DirectionOf(parser);
  std::string endTag = std::string("</") + name + ">";
  --dir.depth;
  if (dir.depth < dir.removalDepth)
    dir.removalDepth = 0;
  if (dir.depth <= 3) {
    sink_(dir.prefix + dir.buffer + endTag);
    dir.buffer.clear();
  } else {
    dir.buffer += endTag;
  }
}
