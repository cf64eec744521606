/*
 * Converts between the Jingle and GINGLE iq children and the SessionMessage structure. Parsing
 * fills one message from whichever form the iq carries, mapping GINGLE's session types onto the
 * same four actions and reasons as Jingle, and keeps only candidates that pass basic checks.
 * Writing builds the child for the message's protocol, choosing the wire action from the action
 * and, for GINGLE terminations, from the reason.
 */
#include "talk/session/sessionmessages.h"

#include <charconv>
#include <cstdlib>

#include "talk/xmpp/constants.h"
#include "talk/xmpp/xmlelement.h"

namespace cricket {

namespace {

using buzz::QName;
using buzz::XmlElement;

const QName kAttrName("", "name");
const QName kAttrAddress("", "address");
const QName kAttrPort("", "port");
const QName kAttrUsername("", "username");
const QName kAttrPassword("", "password");
const QName kAttrProtocol("", "protocol");
const QName kAttrGeneration("", "generation");
const QName kAttrPreference("", "preference");
const QName kAttrType("", "type");
const QName kAttrNetwork("", "network");

// Returns 0 for anything but a whole decimal number from 1 to 65535, so "80x", "" and "70000" all
// give 0, which ReadCandidates treats as invalid.
int ParsePort(const std::string& text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) return 0;
  return port;
}

// Malformed candidates (no address, bad port, wrong channel) are skipped.
void ReadCandidates(const XmlElement* parent, const std::string& ns, std::vector<Candidate>* out) {
  const QName qn(ns, "candidate");
  for (const XmlElement* e = parent->FirstNamed(qn); e; e = e->NextNamed(qn)) {
    Candidate c;
    c.name = e->Attr(kAttrName);
    c.address = e->Attr(kAttrAddress);
    c.port = ParsePort(e->Attr(kAttrPort));
    c.username = e->Attr(kAttrUsername);
    c.password = e->Attr(kAttrPassword);
    c.protocol = e->Attr(kAttrProtocol);
    c.generation = e->Attr(kAttrGeneration);
    c.type = e->Attr(kAttrType);
    c.network = e->Attr(kAttrNetwork);
    const std::string& pref = e->Attr(kAttrPreference);
    char* end = nullptr;
    // An absent preference is 0.0; strtod gives 0.0 for text that is not a number, and the end
    // pointer is not checked.
    c.preference = pref.empty() ? 0.0 : std::strtod(pref.c_str(), &end);
    // Only candidates on the tcp channel with an address, a valid port and a username are kept; an
    // empty password is allowed.
    if (c.name != kChannelName || c.address.empty() || c.port == 0 || c.username.empty()) continue;
    out->push_back(c);
  }
}

XmlElement* WriteCandidate(const Candidate& c, const std::string& ns) {
  auto* e = new XmlElement(QName(ns, "candidate"));
  e->SetAttr(kAttrName, c.name);
  e->SetAttr(kAttrAddress, c.address);
  e->SetAttr(kAttrPort, std::to_string(c.port));
  e->SetAttr(kAttrUsername, c.username);
  e->SetAttr(kAttrPassword, c.password);
  e->SetAttr(kAttrPreference, [&] {
    char buf[32];
    // Written with one decimal place, so 0.5 becomes "0.5" and 1 becomes "1.0"; if the conversion
    // fails, "0" is written.
    auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), c.preference, std::chars_format::fixed, 1);
    return ec == std::errc() ? std::string(buf, end) : std::string("0");
  }());
  e->SetAttr(kAttrProtocol, c.protocol);
  e->SetAttr(kAttrType, c.type);
  e->SetAttr(kAttrGeneration, c.generation);
  // Network is written only when set; every other attribute is always present, even when empty.
  if (!c.network.empty()) e->SetAttr(kAttrNetwork, c.network);
  return e;
}

void ReadDescription(const XmlElement* parent, SessionMessage* msg) {
  for (const XmlElement* e = parent->FirstElement(); e; e = e->NextElement()) {
    // Matches on local name only, so a description in any namespace is taken and its namespace
    // becomes the content type.
    if (e->Name().LocalPart() != "description") continue;
    msg->description_ns = e->Name().Namespace();
    msg->description_type = e->TextNamed(QName(msg->description_ns, "type"));
    // Only the first description child is read.
    return;
  }
}

XmlElement* WriteDescription(const SessionMessage& msg) {
  // A message with no description namespace is written as a tunnel description.
  const std::string ns = msg.description_ns.empty() ? std::string(NS_TUNNEL) : msg.description_ns;
  auto* d = new XmlElement(QName(ns, "description"), true);
  auto* t = new XmlElement(QName(ns, "type"));
  t->SetBodyText(msg.description_type);
  d->AddElement(t);
  return d;
}

bool ParseJingle(const XmlElement* j, SessionMessage* msg) {
  msg->protocol = PROTOCOL_JINGLE;
  const std::string& action = j->Attr(QName("", "action"));
  // An action outside these four leaves ACTION_UNKNOWN, which the manager answers with
  // bad-request.
  if (action == "session-initiate") msg->action = ACTION_SESSION_INITIATE;
  else if (action == "session-accept") msg->action = ACTION_SESSION_ACCEPT;
  else if (action == "session-terminate") msg->action = ACTION_SESSION_TERMINATE;
  else if (action == "transport-info") msg->action = ACTION_TRANSPORT_INFO;
  msg->sid = j->Attr(QName("", "sid"));
  msg->initiator = j->Attr(QName("", "initiator"));
  const QName content_qn(NS_JINGLE, "content");
  for (const XmlElement* c = j->FirstNamed(content_qn); c; c = c->NextNamed(content_qn)) {
    // The description comes from the first content that has one, while candidates are gathered
    // from the transports of every content.
    if (msg->description_ns.empty()) ReadDescription(c, msg);
    const XmlElement* t = c->FirstNamed(QName(NS_P2P, "transport"));
    if (t) {
      msg->has_transport = true;
      ReadCandidates(t, NS_P2P, &msg->candidates);
    }
  }
  if (const XmlElement* r = j->FirstNamed(QName(NS_JINGLE, "reason"))) {
    // The reason is the local name of the first child of the reason element, for example
    // "decline".
    if (const XmlElement* why = r->FirstElement()) msg->reason = why->Name().LocalPart();
  }
  return !msg->sid.empty();
}

bool ParseGingle(const XmlElement* s, SessionMessage* msg) {
  msg->protocol = PROTOCOL_GINGLE;
  const std::string& type = s->Attr(kAttrType);
  if (type == "initiate") msg->action = ACTION_SESSION_INITIATE;
  else if (type == "accept") msg->action = ACTION_SESSION_ACCEPT;
  else if (type == "reject") {
    // GINGLE reject and terminate both become a session terminate, told apart only by the reason
    // each sets.
    msg->action = ACTION_SESSION_TERMINATE;
    msg->reason = "decline";
  } else if (type == "terminate") {
    msg->action = ACTION_SESSION_TERMINATE;
    msg->reason = "success";
  } else if (type == "candidates" || type == "transport-info") {
    msg->action = ACTION_TRANSPORT_INFO;
  }
  msg->sid = s->Attr(QName("", "id"));
  msg->initiator = s->Attr(QName("", "initiator"));
  ReadDescription(s, msg);
  // Candidates are read both directly under the session and under a p2p transport child.
  ReadCandidates(s, NS_GINGLE, &msg->candidates);
  if (const XmlElement* t = s->FirstNamed(QName(NS_P2P, "transport"))) {
    msg->has_transport = true;
    ReadCandidates(t, NS_P2P, &msg->candidates);
  }
  // Old clients put no transport element in the offer.
  if (msg->action == ACTION_SESSION_INITIATE) msg->has_transport = true;
  return !msg->sid.empty();
}

}  // namespace

bool ParseSessionMessage(const XmlElement* iq, SessionMessage* msg) {
  // An iq that carries both forms is read in its Jingle form.
  if (const XmlElement* j = iq->FirstNamed(QName(NS_JINGLE, "jingle"))) return ParseJingle(j, msg);
  if (const XmlElement* s = iq->FirstNamed(QName(NS_GINGLE, "session"))) return ParseGingle(s, msg);
  return false;
}

XmlElement* WriteSessionMessage(const SessionMessage& msg) {
  if (msg.protocol == PROTOCOL_GINGLE) {
    auto* s = new XmlElement(QName(NS_GINGLE, "session"), true);
    const char* type = "terminate";
    switch (msg.action) {
      case ACTION_SESSION_INITIATE: type = "initiate"; break;
      case ACTION_SESSION_ACCEPT: type = "accept"; break;
      case ACTION_TRANSPORT_INFO: type = "candidates"; break;
      default:
        // Both decline and incompatible-parameters go out as a GINGLE reject; every other reason
        // is a plain terminate.
        type = (msg.reason == "decline" || msg.reason == "incompatible-parameters") ? "reject" : "terminate";
        break;
    }
    s->SetAttr(kAttrType, type);
    s->SetAttr(QName("", "id"), msg.sid);
    s->SetAttr(QName("", "initiator"), msg.initiator);
    // In GINGLE only offers and accepts carry a description.
    if (msg.action == ACTION_SESSION_INITIATE || msg.action == ACTION_SESSION_ACCEPT) s->AddElement(WriteDescription(msg));
    for (const Candidate& c : msg.candidates) s->AddElement(WriteCandidate(c, NS_GINGLE));
    return s;
  }
  auto* j = new XmlElement(QName(NS_JINGLE, "jingle"), true);
  const char* action = "session-terminate";
  switch (msg.action) {
    case ACTION_SESSION_INITIATE: action = "session-initiate"; break;
    case ACTION_SESSION_ACCEPT: action = "session-accept"; break;
    case ACTION_TRANSPORT_INFO: action = "transport-info"; break;
    default: break;
  }
  j->SetAttr(QName("", "action"), action);
  j->SetAttr(QName("", "sid"), msg.sid);
  j->SetAttr(QName("", "initiator"), msg.initiator);
  // A Jingle terminate carries only a reason, "success" when none was set, and no content.
  if (msg.action == ACTION_SESSION_TERMINATE) {
    auto* r = new XmlElement(QName(NS_JINGLE, "reason"));
    r->AddElement(new XmlElement(QName(NS_JINGLE, msg.reason.empty() ? "success" : msg.reason)));
    j->AddElement(r);
    return j;
  }
  auto* content = new XmlElement(QName(NS_JINGLE, "content"));
  content->SetAttr(QName("", "name"), kContentName);
  content->SetAttr(QName("", "creator"), "initiator");
  // Transport-info carries no description, but every other non-terminate message does, and each
  // gets a transport element even with no candidates.
  if (msg.action != ACTION_TRANSPORT_INFO) content->AddElement(WriteDescription(msg));
  auto* t = new XmlElement(QName(NS_P2P, "transport"), true);
  for (const Candidate& c : msg.candidates) t->AddElement(WriteCandidate(c, NS_P2P));
  content->AddElement(t);
  j->AddElement(content);
  return j;
}

}  // namespace cricket
