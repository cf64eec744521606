// buzz::Jid: an XMPP address, node@domain/resource (RFC 7622 form).
// Parsing never throws: a text that is no valid address gives an invalid,
// empty Jid.
#ifndef TALK_XMPP_JID_H_
#define TALK_XMPP_JID_H_

#include <string>
#include <string_view>

namespace buzz {

class Jid {
 public:
  Jid() = default;
  explicit Jid(const std::string& jid_string);
  explicit Jid(const char* jid_string) : Jid(std::string(jid_string ? jid_string : "")) {}
  Jid(const std::string& node, const std::string& domain, const std::string& resource);

  const std::string& node() const { return node_; }
  const std::string& domain() const { return domain_; }
  const std::string& resource() const { return resource_; }

  // node@domain/resource, with the parts that exist; "" for an invalid Jid.
  std::string Str() const;
  Jid BareJid() const;

  bool IsValid() const { return !domain_.empty(); }
  bool IsEmpty() const { return node_.empty() && domain_.empty() && resource_.empty(); }
  bool IsBare() const { return IsValid() && resource_.empty(); }
  bool IsFull() const { return IsValid() && !resource_.empty(); }

  bool BareEquals(const Jid& other) const;
  int Compare(const Jid& other) const;

  bool operator==(const Jid& other) const { return Compare(other) == 0; }
  bool operator!=(const Jid& other) const { return Compare(other) != 0; }
  bool operator<(const Jid& other) const { return Compare(other) < 0; }
  bool operator>(const Jid& other) const { return Compare(other) > 0; }

 private:
  void Assign(std::string_view node, std::string_view domain, std::string_view resource);

  std::string node_;
  std::string domain_;
  std::string resource_;
};

extern const Jid JID_EMPTY;

}  // namespace buzz

#endif  // TALK_XMPP_JID_H_
