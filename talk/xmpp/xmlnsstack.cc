#include "talk/xmpp/xmlnsstack.h"

#include "talk/xmpp/constants.h"

namespace buzz {

namespace {
const std::string kEmptyNs;
const std::string kXmlNs = NS_XML;
const std::string kXmlnsNs = NS_XMLNS;
}  // namespace

void XmlnsStack::PushFrame() { frames_.push_back(bindings_.size()); }

void XmlnsStack::PopFrame() {
  if (frames_.empty()) return;
  bindings_.resize(frames_.back());
  frames_.pop_back();
}

void XmlnsStack::AddXmlns(const std::string& prefix, const std::string& ns) {
  if (prefix == STR_XML || prefix == STR_XMLNS) return;
  bindings_.emplace_back(prefix, ns);
}

const std::string* XmlnsStack::NsForPrefix(const std::string& prefix) const {
  if (prefix == STR_XML) return &kXmlNs;
  if (prefix == STR_XMLNS) return &kXmlnsNs;
  for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it)
    if (it->first == prefix) return &it->second;
  return prefix.empty() ? &kEmptyNs : nullptr;
}

// An element in the xmlns namespace itself comes out as "xmlns:local";
// namespace-aware parsers (expat, and so prosody) reject that as not well
// formed, so such elements only belong in stanzas for peers that accept them.
std::pair<std::string, bool> XmlnsStack::PrefixForNs(const std::string& ns, bool is_attr) const {
  if (ns == NS_XML) return {STR_XML, true};
  if (ns == NS_XMLNS) return {STR_XMLNS, true};
  if (ns.empty()) {
    if (is_attr) return {"", true};
    return {"", *NsForPrefix("") == ns};
  }
  // An element whose namespace is the default stays unprefixed even when a
  // prefix is bound to it too, so printing what was read prints it again.
  if (!is_attr && *NsForPrefix("") == ns) return {"", true};
  for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) {
    if (it->second != ns || (is_attr && it->first.empty())) continue;
    const std::string* bound = NsForPrefix(it->first);
    if (bound && *bound == ns) return {it->first, true};
  }
  return {"", false};
}

bool XmlnsStack::DefaultDeclaredInFrame() const {
  size_t start = frames_.empty() ? 0 : frames_.back();
  for (size_t i = start; i < bindings_.size(); ++i)
    if (bindings_[i].first.empty()) return true;
  return false;
}

std::string XmlnsStack::AddNewPrefix(const std::string& ns, bool is_attr) {
  if (!is_attr && (!DefaultDeclaredInFrame() || ns.empty())) {
    bindings_.emplace_back("", ns);
    return "";
  }
  for (int i = 1;; ++i) {
    std::string prefix = "ns" + std::to_string(i);
    if (!NsForPrefix(prefix)) {
      bindings_.emplace_back(prefix, ns);
      return prefix;
    }
  }
}

}  // namespace buzz
