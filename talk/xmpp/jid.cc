#include "talk/xmpp/jid.h"

#include <algorithm>

namespace buzz {

const Jid JID_EMPTY;

namespace {

// RFC 7622 caps each part at 1023 octets.
constexpr size_t kMaxPartLength = 1023;

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Node and domain compare case-insensitively; we keep them in lower case so
// that Str() and comparisons agree. Non-ASCII bytes are kept as they are.
std::string LowerAscii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  });
  return out;
}

bool ValidNode(std::string_view node) {
  if (node.empty() || node.size() > kMaxPartLength) return false;
  for (unsigned char c : node) {
    // Characters the node part forbids (RFC 7622 / XEP-0106), plus space
    // and controls.
    if (IsControl(c) || c == ' ' || c == '"' || c == '&' || c == '\'' || c == '/' || c == ':' ||
        c == '<' || c == '>' || c == '@')
      return false;
  }
  return true;
}

bool ValidIpv6Literal(std::string_view inner) {
  if (inner.empty()) return false;
  for (unsigned char c : inner) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
              c == ':' || c == '.';
    if (!ok) return false;
  }
  return inner.find(':') != std::string_view::npos;
}

bool ValidDomain(std::string_view domain) {
  if (domain.empty() || domain.size() > kMaxPartLength) return false;
  if (domain.front() == '[') {
    return domain.back() == ']' && ValidIpv6Literal(domain.substr(1, domain.size() - 2));
  }
  size_t label = 0;
  for (unsigned char c : domain) {
    if (c == '.') {
      if (label == 0 || label > 63) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c >= 0x80;  // UTF-8 of internationalised names
    if (!ok) return false;
    ++label;
  }
  return label > 0 && label <= 63;
}

bool ValidResource(std::string_view resource) {
  if (resource.empty() || resource.size() > kMaxPartLength) return false;
  for (unsigned char c : resource) {
    if (IsControl(c)) return false;
  }
  return true;
}

}  // namespace

Jid::Jid(const std::string& jid_string) {
  std::string_view s(jid_string);
  std::string_view resource;
  bool has_resource = false;
  if (size_t slash = s.find('/'); slash != std::string_view::npos) {
    resource = s.substr(slash + 1);
    s = s.substr(0, slash);
    has_resource = true;
  }
  std::string_view node;
  bool has_node = false;
  if (size_t at = s.find('@'); at != std::string_view::npos) {
    node = s.substr(0, at);
    s = s.substr(at + 1);
    has_node = true;
  }
  // A fully qualified name may end in a dot; the address is the same without it.
  if (s.size() > 1 && s.back() == '.') s.remove_suffix(1);
  if ((has_node && !ValidNode(node)) || !ValidDomain(s) ||
      (has_resource && !ValidResource(resource)))
    return;
  Assign(node, s, resource);
}

Jid::Jid(const std::string& node, const std::string& domain, const std::string& resource) {
  std::string_view d(domain);
  if (d.size() > 1 && d.back() == '.') d.remove_suffix(1);
  if ((!node.empty() && !ValidNode(node)) || !ValidDomain(d) ||
      (!resource.empty() && !ValidResource(resource)))
    return;
  Assign(node, d, resource);
}

void Jid::Assign(std::string_view node, std::string_view domain, std::string_view resource) {
  node_ = LowerAscii(node);
  domain_ = LowerAscii(domain);
  resource_ = std::string(resource);
}

std::string Jid::Str() const {
  if (!IsValid()) return std::string();
  std::string out;
  out.reserve(node_.size() + domain_.size() + resource_.size() + 2);
  if (!node_.empty()) {
    out += node_;
    out += '@';
  }
  out += domain_;
  if (!resource_.empty()) {
    out += '/';
    out += resource_;
  }
  return out;
}

Jid Jid::BareJid() const {
  Jid bare;
  if (IsValid()) {
    bare.node_ = node_;
    bare.domain_ = domain_;
  }
  return bare;
}

// An invalid address names no one, so it matches nothing (not even another
// invalid one): a stanza without a usable sender never passes a bare check.
bool Jid::BareEquals(const Jid& other) const {
  return IsValid() && other.IsValid() && node_ == other.node_ && domain_ == other.domain_;
}

int Jid::Compare(const Jid& other) const {
  if (int c = domain_.compare(other.domain_)) return c < 0 ? -1 : 1;
  if (int c = node_.compare(other.node_)) return c < 0 ? -1 : 1;
  if (int c = resource_.compare(other.resource_)) return c < 0 ? -1 : 1;
  return 0;
}

}  // namespace buzz
