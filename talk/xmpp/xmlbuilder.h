// buzz::XmlBuilder: a parse handler that builds one element tree.
#ifndef TALK_XMPP_XMLBUILDER_H_
#define TALK_XMPP_XMLBUILDER_H_

#include <memory>
#include <vector>

#include "talk/xmpp/xmlparser.h"

namespace buzz {

class XmlElement;

class XmlBuilder : public XmlParseHandler {
 public:
  XmlBuilder();
  ~XmlBuilder() override;

  void StartElement(XmlParser* parser, const QName& name, const Attributes& attrs) override;
  void EndElement(XmlParser* parser, const QName& name) override;
  void CharacterData(XmlParser* parser, const char* text, size_t len) override;
  void Error(XmlParser* parser, int code) override;

  // The finished tree, handed over; null while unfinished or after an error.
  XmlElement* CreateElement();
  // The tree being built (owned by the builder), or null.
  XmlElement* BuiltElement() const { return root_.get(); }
  bool Done() const { return done_; }
  void Reset();

 private:
  std::unique_ptr<XmlElement> root_;
  std::vector<XmlElement*> open_;
  bool done_ = false;
  bool error_ = false;
};

}  // namespace buzz

#endif  // TALK_XMPP_XMLBUILDER_H_
