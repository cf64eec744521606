/*
 * Parses and compares XML qualified names held as a namespace plus local part, and compares the
 * constant StaticQName form by text.
 */
#include "talk/xmpp/qname.h"

#include <cstring>

namespace buzz {

QName::QName(const std::string& merged) {
  // Splitting at the last colon keeps colons in the URI: "urn:xmpp:ping:ping" gives namespace
  // "urn:xmpp:ping" and local part "ping".
  size_t colon = merged.rfind(':');
  if (colon == std::string::npos) {
    local_part_ = merged;
  } else {
    namespace_ = merged.substr(0, colon);
    local_part_ = merged.substr(colon + 1);
  }
}

std::string QName::Merged() const {
  if (namespace_.empty()) return local_part_;
  return namespace_ + ':' + local_part_;
}

// Local part first, then namespace.
int QName::Compare(const QName& other) const {
  if (int c = local_part_.compare(other.local_part_)) return c < 0 ? -1 : 1;
  if (int c = namespace_.compare(other.namespace_)) return c < 0 ? -1 : 1;
  return 0;
}

bool operator==(const StaticQName& a, const StaticQName& b) {
  return std::strcmp(a.local, b.local) == 0 && std::strcmp(a.ns, b.ns) == 0;
}

}  // namespace buzz
