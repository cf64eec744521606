// buzz::QName: an XML name, namespace URI plus local part.
// StaticQName is the constant form used for the XMPP names (constants.h); it
// is a plain aggregate so that the constants need no dynamic initialisation.
#ifndef TALK_XMPP_QNAME_H_
#define TALK_XMPP_QNAME_H_

#include <string>

namespace buzz {

struct StaticQName {
  const char* const ns;
  const char* const local;
};

class QName {
 public:
  QName() = default;
  QName(const StaticQName& name) : namespace_(name.ns), local_part_(name.local) {}  // NOLINT
  QName(std::string ns, std::string local) : namespace_(std::move(ns)), local_part_(std::move(local)) {}
  // "namespace:local", split at the last colon (a URI may hold colons of its
  // own); without a colon the name is in the empty namespace.
  explicit QName(const std::string& merged);

  const std::string& Namespace() const { return namespace_; }
  const std::string& LocalPart() const { return local_part_; }
  // The merged form of the constructor above.
  std::string Merged() const;
  bool IsEmpty() const { return namespace_.empty() && local_part_.empty(); }

  int Compare(const QName& other) const;
  friend bool operator==(const QName& a, const QName& b) {
    return a.local_part_ == b.local_part_ && a.namespace_ == b.namespace_;
  }
  friend bool operator!=(const QName& a, const QName& b) { return !(a == b); }
  friend bool operator<(const QName& a, const QName& b) { return a.Compare(b) < 0; }

 private:
  std::string namespace_;
  std::string local_part_;
};

bool operator==(const StaticQName& a, const StaticQName& b);
inline bool operator!=(const StaticQName& a, const StaticQName& b) { return !(a == b); }

}  // namespace buzz

#endif  // TALK_XMPP_QNAME_H_
