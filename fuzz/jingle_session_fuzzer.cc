// Fuzzes what a peer can put in a Jingle or GINGLE iq: session messages and
// their candidates. Every message that parses is written again and read
// back; the second reading must give the same message.
//
// Run: jingle_session_fuzzer -max_total_time=60 fuzz/corpus/jingle_session
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "talk/session/sessionmessages.h"
#include "talk/xmpp/constants.h"
#include "talk/xmpp/xmlelement.h"

namespace {

// Candidates are compared in order, field by field, so a round trip must keep their order as well
// as their content.
bool SameCandidates(const cricket::SessionMessage& a, const cricket::SessionMessage& b) {
  if (a.candidates.size() != b.candidates.size()) return false;
  for (size_t i = 0; i < a.candidates.size(); ++i) {
    const cricket::Candidate& x = a.candidates[i];
    const cricket::Candidate& y = b.candidates[i];
    if (x.name != y.name || x.address != y.address || x.port != y.port || x.username != y.username ||
        x.password != y.password || x.protocol != y.protocol || x.type != y.type || x.generation != y.generation ||
        x.network != y.network)
      return false;
  }
  return true;
}

void Check(const buzz::XmlElement* iq) {
  cricket::SessionMessage first;
  if (!cricket::ParseSessionMessage(iq, &first)) return;
  // Any message that parses must carry a session id.
  if (first.sid.empty()) std::abort();
  // Every candidate kept is one a transport can use.
  for (const cricket::Candidate& c : first.candidates) {
    // Each kept candidate must be on kChannelName, with a non-empty address and username and a
    // port from 1 to 65535.
    if (c.name != cricket::kChannelName || c.address.empty() || c.port < 1 || c.port > 65535 || c.username.empty())
      std::abort();
  }
  // Messages with an unknown action are checked only for the rules above and are not written back
  // out.
  if (first.action == cricket::ACTION_UNKNOWN) return;

  // The written message is wrapped in a new iq because ParseSessionMessage reads an iq.
  buzz::XmlElement again(buzz::QN_IQ);
  again.AddElement(cricket::WriteSessionMessage(first));
  cricket::SessionMessage second;
  // Every message written from a parsed one must parse again and keep its protocol, action,
  // session id and initiator.
  if (!cricket::ParseSessionMessage(&again, &second)) std::abort();
  if (second.protocol != first.protocol || second.action != first.action || second.sid != first.sid ||
      second.initiator != first.initiator)
    std::abort();
  const bool jingle = first.protocol == cricket::PROTOCOL_JINGLE;
  if (jingle && first.action == cricket::ACTION_SESSION_TERMINATE) {
    // For a Jingle terminate, an empty reason must read back as "success"; candidates are not
    // compared for terminates.
    if (second.reason != (first.reason.empty() ? "success" : first.reason)) std::abort();
    return;
  }
  if (!SameCandidates(first, second)) std::abort();
  // The description type is compared only for initiate and accept.
  if ((first.action == cricket::ACTION_SESSION_INITIATE || first.action == cricket::ACTION_SESSION_ACCEPT) &&
      second.description_type != first.description_type)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input is wrapped in a jabber:client stream, so several stanzas parse as children with the
  // client namespace; ForStr gives null for malformed XML, and the input is then skipped.
  std::string text =
      "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>";
  text.append(reinterpret_cast<const char*>(data), size);
  text += "</stream:stream>";
  std::unique_ptr<buzz::XmlElement> stream(buzz::XmlElement::ForStr(text));
  if (!stream) return 0;
  for (const buzz::XmlElement* stanza = stream->FirstElement(); stanza; stanza = stanza->NextElement())
    Check(stanza);
  return 0;
}
