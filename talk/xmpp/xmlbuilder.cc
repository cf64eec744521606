#include "talk/xmpp/xmlbuilder.h"

#include "talk/xmpp/xmlelement.h"

namespace buzz {

XmlBuilder::XmlBuilder() = default;
XmlBuilder::~XmlBuilder() = default;

void XmlBuilder::Reset() {
  root_.reset();
  open_.clear();
  done_ = false;
  error_ = false;
}

void XmlBuilder::StartElement(XmlParser*, const QName& name, const Attributes& attrs) {
  if (error_ || done_) return;
  auto* element = new XmlElement(name);
  for (const auto& [attr_name, value] : attrs) element->SetAttr(attr_name, value);
  if (open_.empty())
    root_.reset(element);
  else
    open_.back()->AddElement(element);
  open_.push_back(element);
}

void XmlBuilder::EndElement(XmlParser*, const QName&) {
  if (error_ || open_.empty()) return;
  open_.pop_back();
  if (open_.empty()) done_ = true;
}

void XmlBuilder::CharacterData(XmlParser*, const char* text, size_t len) {
  if (error_ || open_.empty()) return;
  open_.back()->AddParsedText(text, len);
}

void XmlBuilder::Error(XmlParser*, int) {
  error_ = true;
  root_.reset();
  open_.clear();
}

XmlElement* XmlBuilder::CreateElement() {
  if (!done_ || error_) return nullptr;
  done_ = false;
  return root_.release();
}

}  // namespace buzz
