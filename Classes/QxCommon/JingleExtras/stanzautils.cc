/*
 * Helpers for the remote-control tasks: spotting a request iq, adding children that declare their
 * own namespace, and taking a sender only from the account's own bare JID.
 */
#include "stanzautils.h"

#include "talk/xmpp/constants.h"

namespace buzz {

bool IsRemoteRequestIq(const XmlElement* stanza, const QName& key) {
  if (stanza->Name() != QName(QN_IQ)) return false;
  // A missing type passes, while any present type other than "set" rejects.
  if (stanza->HasAttr(QN_TYPE) && stanza->Attr(QN_TYPE) != STR_SET) return false;
  return stanza->FirstNamed(key) != nullptr;
}

void AddDeclaredChild(XmlElement* parent, const QName& name, const std::string& text) {
  auto* child = new XmlElement(name, true);
  child->SetBodyText(text);
  parent->AddElement(child);
}

std::optional<Jid> OwnAccountSender(const XmlElement* stanza, const Jid& own) {
  if (!stanza->HasAttr(QN_FROM)) return std::nullopt;
  Jid from(stanza->Attr(QN_FROM));
  // BareEquals of two invalid Jids would hold; neither side may be invalid.
  if (!from.IsValid() || !own.IsValid() || !from.BareEquals(own)) return std::nullopt;
  return from;
}

}  // namespace buzz
