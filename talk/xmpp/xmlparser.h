// buzz::XmlParser: expat with namespace processing, reporting qualified
// names to an XmlParseHandler. Namespace declarations come back as
// attributes (xmlns="..." and xmlns:p="..."), so a parsed element prints
// with the declarations it arrived with.
//
// Hardened for input from the network: no DTD (XMPP forbids it, RFC 6120
// 11.1, and it is where entity expansion attacks live), a cap on element
// nesting, and a cap on bytes held inside one unfinished token.
#ifndef TALK_XMPP_XMLPARSER_H_
#define TALK_XMPP_XMLPARSER_H_

#include <expat.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "talk/xmpp/qname.h"

namespace buzz {

class XmlParser;

class XmlParseHandler {
 public:
  using Attributes = std::vector<std::pair<QName, std::string>>;
  virtual ~XmlParseHandler() = default;
  virtual void StartElement(XmlParser* parser, const QName& name, const Attributes& attrs) = 0;
  virtual void EndElement(XmlParser* parser, const QName& name) = 0;
  virtual void CharacterData(XmlParser* parser, const char* text, size_t len) = 0;
  // Called once, after which the parser accepts nothing until Reset.
  virtual void Error(XmlParser* parser, int code) = 0;
};

class XmlParser {
 public:
  // Error codes beyond expat's own XML_Error values.
  enum {
    ERROR_DOCTYPE = 1000,   // a document type declaration
    ERROR_TOO_DEEP = 1001,  // more than MaxDepth() nested elements
    ERROR_TOO_LARGE = 1002  // a token or a handler's unit exceeded its limit
  };

  explicit XmlParser(XmlParseHandler* handler);
  ~XmlParser();
  XmlParser(const XmlParser&) = delete;
  XmlParser& operator=(const XmlParser&) = delete;

  // Starts a new document (an XMPP stream restart).
  void Reset();
  // Feeds the next bytes; false once the document is in error.
  bool Parse(const char* data, size_t len, bool is_final);
  // For handlers: stops parsing with the given error code.
  void Abort(int code);
  // For handlers: stops parsing this chunk without an error; the rest of
  // the chunk is dropped and Parse returns true. Used before a Reset.
  void Stop();

  bool HasError() const { return error_ != 0; }
  int ErrorCode() const { return error_; }
  static std::string ErrorText(int code);
  int Depth() const { return depth_; }

  static constexpr int kMaxDepth = 128;
  void SetMaxPendingBytes(size_t bytes) { max_pending_ = bytes; }

  // Parses a whole document.
  static void ParseXml(XmlParseHandler* handler, const std::string& text);

 private:
  static void XMLCALL OnStart(void* user, const XML_Char* name, const XML_Char** atts);
  static void XMLCALL OnEnd(void* user, const XML_Char* name);
  static void XMLCALL OnText(void* user, const XML_Char* text, int len);
  static void XMLCALL OnNsStart(void* user, const XML_Char* prefix, const XML_Char* uri);
  static void XMLCALL OnDoctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int);
  void Create();
  void NoteProgress();
  void Fail(int code);

  XmlParseHandler* handler_;
  XML_Parser expat_ = nullptr;
  XmlParseHandler::Attributes pending_decls_;
  int depth_ = 0;
  int error_ = 0;
  bool stopped_ = false;
  unsigned long long fed_ = 0;
  unsigned long long last_event_ = 0;
  size_t max_pending_ = 1 << 20;
};

}  // namespace buzz

#endif  // TALK_XMPP_XMLPARSER_H_
