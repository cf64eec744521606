// Shared rules of the remote-control in tasks: which iq is a request, and
// whose requests are taken.
#ifndef JINGLEEXTRAS_STANZAUTILS_H_
#define JINGLEEXTRAS_STANZAUTILS_H_

#include <optional>
#include <string>

#include "talk/xmpp/jid.h"
#include "talk/xmpp/qname.h"
#include "talk/xmpp/xmlelement.h"

namespace buzz {

// An iq of no type or type "set" with key as a direct child. The key is in
// the empty namespace, so a child that inherits the client namespace does
// not count.
bool IsRemoteRequestIq(const XmlElement* stanza, const QName& key);

// Appends a child with text that declares its own default namespace
// ("xmlns" first, xmlns="" for the empty one), so it stays in that namespace
// whatever its parent's default is.
void AddDeclaredChild(XmlElement* parent, const QName& name, const std::string& text);

// The sender when it is one of the account's own resources (same bare JID
// as own); nothing for another account or a missing or invalid "from".
// Requests start programs and wake machines, so only the account may ask.
std::optional<Jid> OwnAccountSender(const XmlElement* stanza, const Jid& own);

}  // namespace buzz

#endif  // JINGLEEXTRAS_STANZAUTILS_H_
