// Printing and parsing of stanzas as they cross the stream, for the status
// and remote-control stanza tests.
#pragma once

#include <memory>
#include <sstream>
#include <string>

#include "talk/xmpp/constants.h"
#include "talk/xmpp/xmlelement.h"

namespace corvane::test {

// The stanza as the XMPP client writes it: inside the stream, whose default
// namespace is jabber:client.
inline std::string wireText(const buzz::XmlElement* stanza)
{
    static const std::string streamNs[] = {"", buzz::NS_CLIENT, buzz::STR_STREAM, buzz::NS_STREAM};
    std::ostringstream out;
    stanza->Print(&out, streamNs, 2);
    return out.str();
}

// A stanza as the client receives it: parsed inside a jabber:client stream.
inline std::unique_ptr<buzz::XmlElement> stanzaFrom(const std::string& xml)
{
    std::unique_ptr<buzz::XmlElement> wrapper(buzz::XmlElement::ForStr(
        "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>" + xml +
        "</stream:stream>"));
    if (!wrapper || !wrapper->FirstElement())
        return nullptr;
    return std::make_unique<buzz::XmlElement>(*wrapper->FirstElement());
}

} // namespace corvane::test
