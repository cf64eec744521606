#include "talk/xmpp/xmlparser.h"

#include <climits>
#include <cstring>

#include "talk/xmpp/constants.h"

namespace buzz {

namespace {

// Expat joins namespace URI and local name with this separator; a name
// cannot hold a line feed, and expat refuses URIs that contain it.
constexpr XML_Char kSep = '\n';

QName SplitName(const XML_Char* name) {
  const char* sep = std::strrchr(name, kSep);
  if (!sep) return QName(std::string(), std::string(name));
  return QName(std::string(name, sep), std::string(sep + 1));
}

}  // namespace

XmlParser::XmlParser(XmlParseHandler* handler) : handler_(handler) { Create(); }

XmlParser::~XmlParser() {
  if (expat_) XML_ParserFree(expat_);
}

void XmlParser::Create() {
  if (expat_) XML_ParserFree(expat_);
  // XMPP streams are UTF-8 whatever a declaration says (RFC 6120 11.6).
  expat_ = XML_ParserCreateNS("UTF-8", kSep);
  XML_SetUserData(expat_, this);
  XML_SetElementHandler(expat_, &XmlParser::OnStart, &XmlParser::OnEnd);
  XML_SetCharacterDataHandler(expat_, &XmlParser::OnText);
  XML_SetStartNamespaceDeclHandler(expat_, &XmlParser::OnNsStart);
  XML_SetStartDoctypeDeclHandler(expat_, &XmlParser::OnDoctype);
  XML_SetParamEntityParsing(expat_, XML_PARAM_ENTITY_PARSING_NEVER);
  pending_decls_.clear();
  depth_ = 0;
  error_ = 0;
  stopped_ = false;
  fed_ = 0;
  last_event_ = 0;
}

void XmlParser::Reset() { Create(); }

bool XmlParser::Parse(const char* data, size_t len, bool is_final) {
  if (error_) return false;
  while (len > 0 || is_final) {
    int chunk = static_cast<int>(len > static_cast<size_t>(INT_MAX) ? INT_MAX : len);
    fed_ += static_cast<unsigned>(chunk);
    bool last = is_final && static_cast<size_t>(chunk) == len;
    stopped_ = false;
    if (XML_Parse(expat_, data, chunk, last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
      if (stopped_ && !error_) return true;
      if (!error_) Fail(static_cast<int>(XML_GetErrorCode(expat_)));
      return false;
    }
    if (error_) return false;
    // Expat keeps an unfinished token (a huge attribute or name) in its own
    // buffer without calling us; bound what it may hold.
    if (fed_ - last_event_ > max_pending_) {
      Fail(ERROR_TOO_LARGE);
      return false;
    }
    data += chunk;
    len -= static_cast<size_t>(chunk);
    if (last) break;
  }
  return true;
}

void XmlParser::Abort(int code) {
  if (error_) return;
  error_ = code;
  XML_StopParser(expat_, XML_FALSE);
  handler_->Error(this, code);
}

void XmlParser::Stop() {
  if (error_ || stopped_) return;
  stopped_ = true;
  XML_StopParser(expat_, XML_FALSE);
}

void XmlParser::Fail(int code) {
  if (error_) return;
  error_ = code;
  handler_->Error(this, code);
}

void XmlParser::NoteProgress() {
  XML_Index at = XML_GetCurrentByteIndex(expat_);
  if (at >= 0) last_event_ = static_cast<unsigned long long>(at);
}

std::string XmlParser::ErrorText(int code) {
  switch (code) {
    case ERROR_DOCTYPE: return "document type declaration not allowed";
    case ERROR_TOO_DEEP: return "elements nested too deeply";
    case ERROR_TOO_LARGE: return "stanza too large";
    default: {
      const XML_LChar* text = XML_ErrorString(static_cast<XML_Error>(code));
      return text ? text : "XML error";
    }
  }
}

void XMLCALL XmlParser::OnStart(void* user, const XML_Char* name, const XML_Char** atts) {
  auto* self = static_cast<XmlParser*>(user);
  if (self->error_ || self->stopped_) return;
  self->NoteProgress();
  if (++self->depth_ > kMaxDepth) {
    self->Abort(ERROR_TOO_DEEP);
    return;
  }
  XmlParseHandler::Attributes attrs;
  attrs.swap(self->pending_decls_);
  for (int i = 0; atts[i]; i += 2) attrs.emplace_back(SplitName(atts[i]), std::string(atts[i + 1]));
  self->handler_->StartElement(self, SplitName(name), attrs);
}

void XMLCALL XmlParser::OnEnd(void* user, const XML_Char* name) {
  auto* self = static_cast<XmlParser*>(user);
  if (self->error_ || self->stopped_) return;
  self->NoteProgress();
  --self->depth_;
  self->handler_->EndElement(self, SplitName(name));
}

void XMLCALL XmlParser::OnText(void* user, const XML_Char* text, int len) {
  auto* self = static_cast<XmlParser*>(user);
  if (self->error_ || self->stopped_ || len <= 0) return;
  self->NoteProgress();
  self->handler_->CharacterData(self, text, static_cast<size_t>(len));
}

void XMLCALL XmlParser::OnNsStart(void* user, const XML_Char* prefix, const XML_Char* uri) {
  auto* self = static_cast<XmlParser*>(user);
  std::string ns = uri ? uri : "";
  if (prefix)
    self->pending_decls_.emplace_back(QName(NS_XMLNS, prefix), ns);
  else
    self->pending_decls_.emplace_back(QName(QN_XMLNS), ns);
}

void XMLCALL XmlParser::OnDoctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<XmlParser*>(user)->Abort(ERROR_DOCTYPE);
}

void XmlParser::ParseXml(XmlParseHandler* handler, const std::string& text) {
  XmlParser parser(handler);
  parser.SetMaxPendingBytes(text.size() + 1);
  parser.Parse(text.data(), text.size(), true);
}

}  // namespace buzz
