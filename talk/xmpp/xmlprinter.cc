/*
 * Serialises an XmlElement tree to an ostream as namespace-aware XML text. PrintXml seeds an
 * XmlnsStack with the bindings already in scope. PrintElement then walks the tree recursively and
 * pushes one stack frame per element, so bindings an element declares or needs reach only its own
 * subtree. Each element's prefixes are resolved or newly allocated before anything is written,
 * which lets new declarations follow the tag name directly. Text and attribute values go through
 * EscapeText and EscapeAttr, which also drop control bytes that XML cannot carry.
 */
#include "talk/xmpp/xmlprinter.h"

#include <ostream>
#include <vector>

#include "talk/xmpp/constants.h"
#include "talk/xmpp/xmlelement.h"
#include "talk/xmpp/xmlnsstack.h"

namespace buzz {

namespace {

// XML 1.0 cannot carry C0 controls other than tab, line feed and carriage
// return, not even as references; printing one would end the peer's stream.
bool Unprintable(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

// An empty prefix stands for the default namespace, so only the local part is written.
void PrintQualified(std::ostream* out, const std::string& prefix, const std::string& local) {
  if (!prefix.empty()) *out << prefix << ':';
  *out << local;
}

void PrintElement(std::ostream* out, const XmlElement* element, XmlnsStack* stack) {
  // This frame is popped at the end of the call, so bindings added for this element are gone
  // before its next sibling is printed.
  stack->PushFrame();
  for (const XmlAttr* a = element->FirstAttr(); a; a = a->NextAttr()) {
    // Declarations the element carries as attributes are registered first, so its name and
    // attributes resolve against them and are not declared a second time. The xmlns attributes
    // themselves are still printed with the others below.
    if (a->Name() == QName(QN_XMLNS))
      stack->AddXmlns("", a->Value());
    else if (a->Name().Namespace() == NS_XMLNS)
      stack->AddXmlns(a->Name().LocalPart(), a->Value());
  }

  // Prefixes for the element and its attributes first: every declaration
  // they need is printed right after the name, ahead of the attributes, the
  // order in which a parser hands them back.
  std::vector<std::pair<std::string, std::string>> new_decls;
  const QName& name = element->Name();
  // found is false when no prefix in scope maps to the element's namespace. A new prefix is then
  // added to this frame and queued for declaration.
  auto [prefix, found] = stack->PrefixForNs(name.Namespace(), false);
  if (!found) {
    prefix = stack->AddNewPrefix(name.Namespace(), false);
    new_decls.emplace_back(prefix, name.Namespace());
  }
  std::vector<std::string> attr_prefixes;
  for (const XmlAttr* a = element->FirstAttr(); a; a = a->NextAttr()) {
    const QName& an = a->Name();
    // The default-namespace declaration takes no prefix. It still gets an empty entry, so
    // attr_prefixes stays aligned one-to-one with the attribute list that the print loop walks by
    // position.
    if (an == QName(QN_XMLNS)) {
      attr_prefixes.emplace_back();
      continue;
    }
    auto [p, ok] = stack->PrefixForNs(an.Namespace(), true);
    if (!ok) {
      p = stack->AddNewPrefix(an.Namespace(), true);
      new_decls.emplace_back(p, an.Namespace());
    }
    attr_prefixes.push_back(p);
  }

  *out << '<';
  PrintQualified(out, prefix, name.LocalPart());
  for (const auto& [p, ns] : new_decls) {
    *out << " xmlns";
    if (!p.empty()) *out << ':' << p;
    *out << "=\"";
    XmlPrinter::EscapeAttr(out, ns);
    *out << '"';
  }
  // i advances in step with the attribute walk, and attr_prefixes got exactly one entry per
  // attribute above, so the index stays in range.
  size_t i = 0;
  for (const XmlAttr* a = element->FirstAttr(); a; a = a->NextAttr(), ++i) {
    *out << ' ';
    PrintQualified(out, attr_prefixes[i], a->Name().LocalPart());
    *out << "=\"";
    XmlPrinter::EscapeAttr(out, a->Value());
    *out << '"';
  }

  // An element with no children, not even text, prints as self-closing.
  if (!element->FirstChild()) {
    *out << "/>";
  } else {
    *out << '>';
    for (const XmlChild* c = element->FirstChild(); c; c = c->NextChild()) {
      if (c->IsText())
        XmlPrinter::EscapeText(out, c->AsText()->Text());
      else
        PrintElement(out, c->AsElement(), stack);
    }
    *out << "</";
    // The end tag reuses the prefix chosen for the start tag, so the two always match.
    PrintQualified(out, prefix, name.LocalPart());
    *out << '>';
  }
  stack->PopFrame();
}

}  // namespace

void XmlPrinter::PrintXml(std::ostream* out, const XmlElement* element, const std::string* xmlns,
                          int xmlns_count) {
  XmlnsStack stack;
  stack.PushFrame();
  for (int i = 0; xmlns && i < xmlns_count; ++i) stack.AddXmlns(xmlns[2 * i], xmlns[2 * i + 1]);
  PrintXml(out, element, &stack);
}

void XmlPrinter::PrintXml(std::ostream* out, const XmlElement* element, XmlnsStack* ns_stack) {
  if (element) PrintElement(out, element, ns_stack);
}

void XmlPrinter::EscapeText(std::ostream* out, const std::string& text) {
  // Iterating as unsigned char keeps bytes of 0x80 and above (parts of multibyte UTF-8, negative
  // as plain char) out of the c < 0x20 test, so they pass through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '&': *out << "&amp;"; break;
      case '<': *out << "&lt;"; break;
      case '>': *out << "&gt;"; break;
      case '\r': *out << "&#13;"; break;  // a bare CR would be read back as LF
      default:
        // Quotes need no escaping in text content. Other control bytes are dropped silently, so
        // the output can be shorter than the input.
        if (!Unprintable(c)) *out << static_cast<char>(c);
    }
  }
}

void XmlPrinter::EscapeAttr(std::ostream* out, const std::string& value) {
  for (unsigned char c : value) {
    switch (c) {
      case '&': *out << "&amp;"; break;
      case '<': *out << "&lt;"; break;
      case '>': *out << "&gt;"; break;
      // Both quote kinds are escaped, so the value fits inside either delimiter; this printer
      // writes double quotes.
      case '"': *out << "&quot;"; break;
      case '\'': *out << "&apos;"; break;
      // Attribute-value normalisation would turn these into spaces.
      case '\t': *out << "&#9;"; break;
      case '\n': *out << "&#10;"; break;
      case '\r': *out << "&#13;"; break;
      default:
        if (!Unprintable(c)) *out << static_cast<char>(c);
    }
  }
}

}  // namespace buzz
