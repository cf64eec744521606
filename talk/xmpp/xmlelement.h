// buzz::XmlElement: an XML element tree with attributes, text and child
// elements. An element owns its attributes and children; AddElement and
// InsertChildAfter take ownership of what they are given.
#ifndef TALK_XMPP_XMLELEMENT_H_
#define TALK_XMPP_XMLELEMENT_H_

#include <iosfwd>
#include <string>

#include "talk/xmpp/qname.h"

namespace buzz {

class XmlElement;
class XmlText;

class XmlChild {
 public:
  virtual ~XmlChild() = default;
  XmlChild(const XmlChild&) = delete;
  XmlChild& operator=(const XmlChild&) = delete;

  XmlChild* NextChild() { return next_child_; }
  const XmlChild* NextChild() const { return next_child_; }
  bool IsText() const { return IsTextImpl(); }
  XmlElement* AsElement();
  const XmlElement* AsElement() const;
  XmlText* AsText();
  const XmlText* AsText() const;

 protected:
  XmlChild() = default;

 private:
  friend class XmlElement;
  virtual bool IsTextImpl() const = 0;
  XmlChild* next_child_ = nullptr;
};

class XmlText : public XmlChild {
 public:
  explicit XmlText(std::string text) : text_(std::move(text)) {}
  const std::string& Text() const { return text_; }
  void SetText(const std::string& text) { text_ = text; }
  void AddText(const std::string& text) { text_ += text; }
  void AddParsedText(const char* buf, size_t len) { text_.append(buf, len); }

 private:
  bool IsTextImpl() const override { return true; }
  std::string text_;
};

class XmlAttr {
 public:
  XmlAttr(const QName& name, std::string value) : name_(name), value_(std::move(value)) {}
  XmlAttr(const XmlAttr&) = delete;
  XmlAttr& operator=(const XmlAttr&) = delete;
  XmlAttr* NextAttr() const { return next_attr_; }
  const QName& Name() const { return name_; }
  const std::string& Value() const { return value_; }

 private:
  friend class XmlElement;
  QName name_;
  std::string value_;
  XmlAttr* next_attr_ = nullptr;
};

class XmlElement : public XmlChild {
 public:
  explicit XmlElement(const QName& name);
  // use_default_ns adds xmlns="<the name's namespace>" as the first
  // attribute, so the element is in its namespace wherever it is placed
  // (xmlns="" for the empty namespace).
  XmlElement(const QName& name, bool use_default_ns);
  XmlElement(const XmlElement& other);  // deep copy
  XmlElement& operator=(const XmlElement&) = delete;
  ~XmlElement() override;

  const QName& Name() const { return name_; }
  void SetName(const QName& name) { name_ = name; }

  // The text of the element when its only child is a text; "" otherwise.
  const std::string BodyText() const;
  // Replaces every child by one text ("" leaves no child).
  void SetBodyText(const std::string& text);
  const QName FirstElementName() const;

  XmlAttr* FirstAttr() { return first_attr_; }
  const XmlAttr* FirstAttr() const { return first_attr_; }
  // The attribute's value, "" when absent.
  const std::string& Attr(const QName& name) const;
  bool HasAttr(const QName& name) const;
  void SetAttr(const QName& name, const std::string& value);
  void ClearAttr(const QName& name);
  void AddAttr(const QName& name, const std::string& value) { SetAttr(name, value); }
  // Sets the attribute on the last element child at the given depth
  // (0: this element); no effect when there is no such child.
  void AddAttr(const QName& name, const std::string& value, int depth);

  XmlChild* FirstChild() { return first_child_; }
  const XmlChild* FirstChild() const { return first_child_; }
  XmlChild* LastChild() { return last_child_; }
  const XmlChild* LastChild() const { return last_child_; }

  XmlElement* FirstElement();
  const XmlElement* FirstElement() const;
  XmlElement* NextElement();
  const XmlElement* NextElement() const;
  XmlElement* FirstNamed(const QName& name);
  const XmlElement* FirstNamed(const QName& name) const;
  XmlElement* NextNamed(const QName& name);
  const XmlElement* NextNamed(const QName& name) const;
  XmlElement* FirstWithNamespace(const std::string& ns);
  const XmlElement* FirstWithNamespace(const std::string& ns) const;
  XmlElement* NextWithNamespace(const std::string& ns);
  const XmlElement* NextWithNamespace(const std::string& ns) const;
  // The body text of the first child of that name, "" when there is none.
  const std::string TextNamed(const QName& name) const;
  XmlElement* FindOrAddNamedChild(const QName& name);

  // Takes ownership. The depth variants add to the last element child at
  // that depth (0: this element); without such a child the new one is deleted.
  void AddElement(XmlElement* child);
  void AddElement(XmlElement* child, int depth);
  void AddText(const std::string& text);
  void AddText(const std::string& text, int depth);
  void AddParsedText(const char* buf, size_t len);
  // predecessor null inserts at the front.
  void InsertChildAfter(XmlChild* predecessor, XmlChild* new_child);
  // Deletes the child after predecessor (the first child when null).
  void RemoveChildAfter(XmlChild* predecessor);
  void ClearNamedChildren(const QName& name);
  void ClearChildren();
  void ClearAttributes();

  // The element as XML text, with every namespace it needs declared.
  std::string Str() const;
  // Prints with the given namespace bindings already in scope:
  // xmlns[2*i] is a prefix ("" for the default) and xmlns[2*i+1] its URI.
  void Print(std::ostream* out, const std::string* xmlns, int xmlns_count) const;

  // Parses one XML document into an element; null when it is not well formed.
  static XmlElement* ForStr(const std::string& str);

 private:
  bool IsTextImpl() const override { return false; }
  XmlElement* LastElementAtDepth(int depth);
  void AppendChild(XmlChild* child);

  QName name_;
  XmlAttr* first_attr_ = nullptr;
  XmlAttr* last_attr_ = nullptr;
  XmlChild* first_child_ = nullptr;
  XmlChild* last_child_ = nullptr;
};

}  // namespace buzz

#endif  // TALK_XMPP_XMLELEMENT_H_
