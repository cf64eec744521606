// buzz::XmlPrinter: writes an element tree as XML text. Declarations the
// element carries as attributes are printed as they stand; any namespace
// still unbound is declared where it is first needed. Texts and attribute
// values are escaped.
#ifndef TALK_XMPP_XMLPRINTER_H_
#define TALK_XMPP_XMLPRINTER_H_

#include <iosfwd>
#include <string>

namespace buzz {

class XmlElement;
class XmlnsStack;

class XmlPrinter {
 public:
  // xmlns: pairs of prefix and URI already in scope (for a stanza, the
  // stream's own declarations), xmlns_count pairs.
  static void PrintXml(std::ostream* out, const XmlElement* element, const std::string* xmlns = nullptr,
                       int xmlns_count = 0);
  static void PrintXml(std::ostream* out, const XmlElement* element, XmlnsStack* ns_stack);

  static void EscapeText(std::ostream* out, const std::string& text);
  static void EscapeAttr(std::ostream* out, const std::string& value);
};

}  // namespace buzz

#endif  // TALK_XMPP_XMLPRINTER_H_
