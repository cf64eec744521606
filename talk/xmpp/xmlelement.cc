#include "talk/xmpp/xmlelement.h"

#include <memory>
#include <sstream>

#include "talk/xmpp/constants.h"
#include "talk/xmpp/xmlbuilder.h"
#include "talk/xmpp/xmlparser.h"
#include "talk/xmpp/xmlprinter.h"

namespace buzz {

namespace {
const std::string kEmpty;
}

XmlElement* XmlChild::AsElement() { return IsText() ? nullptr : static_cast<XmlElement*>(this); }
const XmlElement* XmlChild::AsElement() const {
  return IsText() ? nullptr : static_cast<const XmlElement*>(this);
}
XmlText* XmlChild::AsText() { return IsText() ? static_cast<XmlText*>(this) : nullptr; }
const XmlText* XmlChild::AsText() const {
  return IsText() ? static_cast<const XmlText*>(this) : nullptr;
}

XmlElement::XmlElement(const QName& name) : name_(name) {}

XmlElement::XmlElement(const QName& name, bool use_default_ns) : name_(name) {
  if (use_default_ns) SetAttr(QN_XMLNS, name.Namespace());
}

XmlElement::XmlElement(const XmlElement& other) : XmlChild(), name_(other.name_) {
  for (const XmlAttr* a = other.first_attr_; a; a = a->next_attr_) SetAttr(a->name_, a->value_);
  for (const XmlChild* c = other.first_child_; c; c = c->next_child_) {
    if (c->IsText())
      AppendChild(new XmlText(c->AsText()->Text()));
    else
      AppendChild(new XmlElement(*c->AsElement()));
  }
}

XmlElement::~XmlElement() {
  ClearAttributes();
  ClearChildren();
}

const std::string XmlElement::BodyText() const {
  if (first_child_ && first_child_ == last_child_ && first_child_->IsText())
    return first_child_->AsText()->Text();
  return std::string();
}

void XmlElement::SetBodyText(const std::string& text) {
  ClearChildren();
  if (!text.empty()) AppendChild(new XmlText(text));
}

const QName XmlElement::FirstElementName() const {
  const XmlElement* e = FirstElement();
  return e ? e->Name() : QName();
}

const std::string& XmlElement::Attr(const QName& name) const {
  for (const XmlAttr* a = first_attr_; a; a = a->next_attr_)
    if (a->name_ == name) return a->value_;
  return kEmpty;
}

bool XmlElement::HasAttr(const QName& name) const {
  for (const XmlAttr* a = first_attr_; a; a = a->next_attr_)
    if (a->name_ == name) return true;
  return false;
}

void XmlElement::SetAttr(const QName& name, const std::string& value) {
  for (XmlAttr* a = first_attr_; a; a = a->next_attr_) {
    if (a->name_ == name) {
      a->value_ = value;
      return;
    }
  }
  auto* attr = new XmlAttr(name, value);
  if (last_attr_)
    last_attr_->next_attr_ = attr;
  else
    first_attr_ = attr;
  last_attr_ = attr;
}

void XmlElement::ClearAttr(const QName& name) {
  XmlAttr* prev = nullptr;
  for (XmlAttr* a = first_attr_; a; prev = a, a = a->next_attr_) {
    if (a->name_ != name) continue;
    (prev ? prev->next_attr_ : first_attr_) = a->next_attr_;
    if (last_attr_ == a) last_attr_ = prev;
    delete a;
    return;
  }
}

void XmlElement::AddAttr(const QName& name, const std::string& value, int depth) {
  if (XmlElement* e = LastElementAtDepth(depth)) e->SetAttr(name, value);
}

XmlElement* XmlElement::FirstElement() {
  for (XmlChild* c = first_child_; c; c = c->next_child_)
    if (!c->IsText()) return c->AsElement();
  return nullptr;
}
const XmlElement* XmlElement::FirstElement() const {
  return const_cast<XmlElement*>(this)->FirstElement();
}

XmlElement* XmlElement::NextElement() {
  for (XmlChild* c = NextChild(); c; c = c->next_child_)
    if (!c->IsText()) return c->AsElement();
  return nullptr;
}
const XmlElement* XmlElement::NextElement() const {
  return const_cast<XmlElement*>(this)->NextElement();
}

XmlElement* XmlElement::FirstNamed(const QName& name) {
  for (XmlElement* e = FirstElement(); e; e = e->NextElement())
    if (e->name_ == name) return e;
  return nullptr;
}
const XmlElement* XmlElement::FirstNamed(const QName& name) const {
  return const_cast<XmlElement*>(this)->FirstNamed(name);
}

XmlElement* XmlElement::NextNamed(const QName& name) {
  for (XmlElement* e = NextElement(); e; e = e->NextElement())
    if (e->name_ == name) return e;
  return nullptr;
}
const XmlElement* XmlElement::NextNamed(const QName& name) const {
  return const_cast<XmlElement*>(this)->NextNamed(name);
}

XmlElement* XmlElement::FirstWithNamespace(const std::string& ns) {
  for (XmlElement* e = FirstElement(); e; e = e->NextElement())
    if (e->name_.Namespace() == ns) return e;
  return nullptr;
}
const XmlElement* XmlElement::FirstWithNamespace(const std::string& ns) const {
  return const_cast<XmlElement*>(this)->FirstWithNamespace(ns);
}

XmlElement* XmlElement::NextWithNamespace(const std::string& ns) {
  for (XmlElement* e = NextElement(); e; e = e->NextElement())
    if (e->name_.Namespace() == ns) return e;
  return nullptr;
}
const XmlElement* XmlElement::NextWithNamespace(const std::string& ns) const {
  return const_cast<XmlElement*>(this)->NextWithNamespace(ns);
}

const std::string XmlElement::TextNamed(const QName& name) const {
  const XmlElement* e = FirstNamed(name);
  return e ? e->BodyText() : std::string();
}

XmlElement* XmlElement::FindOrAddNamedChild(const QName& name) {
  if (XmlElement* e = FirstNamed(name)) return e;
  auto* e = new XmlElement(name);
  AppendChild(e);
  return e;
}

void XmlElement::AppendChild(XmlChild* child) {
  child->next_child_ = nullptr;
  if (last_child_)
    last_child_->next_child_ = child;
  else
    first_child_ = child;
  last_child_ = child;
}

XmlElement* XmlElement::LastElementAtDepth(int depth) {
  XmlElement* e = this;
  for (; depth > 0 && e; --depth) {
    XmlChild* last = e->last_child_;
    e = (last && !last->IsText()) ? last->AsElement() : nullptr;
  }
  return e;
}

void XmlElement::AddElement(XmlElement* child) {
  if (child) AppendChild(child);
}

void XmlElement::AddElement(XmlElement* child, int depth) {
  std::unique_ptr<XmlElement> owned(child);
  if (XmlElement* parent = LastElementAtDepth(depth); parent && child)
    parent->AppendChild(owned.release());
}

void XmlElement::AddText(const std::string& text) {
  if (text.empty()) return;
  // Adjacent texts merge, so BodyText sees one text child.
  if (last_child_ && last_child_->IsText())
    last_child_->AsText()->AddText(text);
  else
    AppendChild(new XmlText(text));
}

void XmlElement::AddText(const std::string& text, int depth) {
  if (XmlElement* e = LastElementAtDepth(depth)) e->AddText(text);
}

void XmlElement::AddParsedText(const char* buf, size_t len) {
  if (len == 0) return;
  if (last_child_ && last_child_->IsText())
    last_child_->AsText()->AddParsedText(buf, len);
  else
    AppendChild(new XmlText(std::string(buf, len)));
}

void XmlElement::InsertChildAfter(XmlChild* predecessor, XmlChild* new_child) {
  if (!new_child) return;
  if (!predecessor) {
    new_child->next_child_ = first_child_;
    first_child_ = new_child;
    if (!last_child_) last_child_ = new_child;
    return;
  }
  new_child->next_child_ = predecessor->next_child_;
  predecessor->next_child_ = new_child;
  if (last_child_ == predecessor) last_child_ = new_child;
}

void XmlElement::RemoveChildAfter(XmlChild* predecessor) {
  XmlChild* victim = predecessor ? predecessor->next_child_ : first_child_;
  if (!victim) return;
  (predecessor ? predecessor->next_child_ : first_child_) = victim->next_child_;
  if (last_child_ == victim) last_child_ = predecessor;
  delete victim;
}

void XmlElement::ClearNamedChildren(const QName& name) {
  XmlChild* prev = nullptr;
  XmlChild* c = first_child_;
  while (c) {
    XmlChild* next = c->next_child_;
    if (!c->IsText() && c->AsElement()->name_ == name)
      RemoveChildAfter(prev);
    else
      prev = c;
    c = next;
  }
}

void XmlElement::ClearChildren() {
  XmlChild* c = first_child_;
  while (c) {
    XmlChild* next = c->next_child_;
    delete c;
    c = next;
  }
  first_child_ = last_child_ = nullptr;
}

void XmlElement::ClearAttributes() {
  XmlAttr* a = first_attr_;
  while (a) {
    XmlAttr* next = a->next_attr_;
    delete a;
    a = next;
  }
  first_attr_ = last_attr_ = nullptr;
}

std::string XmlElement::Str() const {
  std::ostringstream out;
  Print(&out, nullptr, 0);
  return out.str();
}

void XmlElement::Print(std::ostream* out, const std::string* xmlns, int xmlns_count) const {
  XmlPrinter::PrintXml(out, this, xmlns, xmlns_count);
}

XmlElement* XmlElement::ForStr(const std::string& str) {
  XmlBuilder builder;
  XmlParser::ParseXml(&builder, str);
  return builder.CreateElement();
}

}  // namespace buzz
