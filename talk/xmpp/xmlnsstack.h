// buzz::XmlnsStack: the namespace bindings in scope while printing, one
// frame per open element. The prefixes "xml" and "xmlns" are bound to their
// reserved namespaces and cannot be rebound.
#ifndef TALK_XMPP_XMLNSSTACK_H_
#define TALK_XMPP_XMLNSSTACK_H_

#include <string>
#include <utility>
#include <vector>

namespace buzz {

class XmlnsStack {
 public:
  void PushFrame();
  void PopFrame();
  void AddXmlns(const std::string& prefix, const std::string& ns);
  // The namespace bound to a prefix, null when unbound. The default
  // namespace ("" prefix) is "" until declared.
  const std::string* NsForPrefix(const std::string& prefix) const;
  // A prefix in scope for ns ("" meaning the default namespace), or
  // (_, false). Attributes never use the default namespace.
  std::pair<std::string, bool> PrefixForNs(const std::string& ns, bool is_attr) const;
  // Binds ns for an element or attribute of the current frame and returns
  // the prefix; the caller prints the new declaration. An element takes the
  // default namespace unless this frame has declared it already.
  std::string AddNewPrefix(const std::string& ns, bool is_attr);

 private:
  bool DefaultDeclaredInFrame() const;
  std::vector<std::pair<std::string, std::string>> bindings_;
  std::vector<size_t> frames_;
};

}  // namespace buzz

#endif  // TALK_XMPP_XMLNSSTACK_H_
