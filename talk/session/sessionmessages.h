// Names of the Jingle tunnel wire and the parsed form of one session message.
#ifndef TALK_SESSION_SESSIONMESSAGES_H_
#define TALK_SESSION_SESSIONMESSAGES_H_

#include <string>
#include <vector>

#include "talk/p2p/base/nicetransport.h"

namespace buzz {
class XmlElement;
}

namespace cricket {

inline constexpr char NS_JINGLE[] = "urn:xmpp:jingle:1";
inline constexpr char NS_GINGLE[] = "http://www.google.com/session";
inline constexpr char NS_TUNNEL[] = "http://www.google.com/talk/tunnel";
inline constexpr char NS_P2P[] = "http://www.google.com/transport/p2p";
inline constexpr char NS_STANZAS[] = "urn:ietf:params:xml:ns:xmpp-stanzas";
inline constexpr char kContentName[] = "tunnel";
inline constexpr char kChannelName[] = "tcp";

enum SignalingProtocol { PROTOCOL_JINGLE, PROTOCOL_GINGLE };

enum ActionType {
  ACTION_UNKNOWN,
  ACTION_SESSION_INITIATE,
  ACTION_SESSION_ACCEPT,
  ACTION_SESSION_TERMINATE,  // GINGLE's reject arrives as this with reason "decline"
  ACTION_TRANSPORT_INFO,
};

struct SessionMessage {
  SignalingProtocol protocol = PROTOCOL_JINGLE;
  ActionType action = ACTION_UNKNOWN;
  std::string sid;
  std::string initiator;
  std::string description_ns;  // empty when the offer had no description
  std::string description_type;
  bool has_transport = false;
  std::vector<Candidate> candidates;
  std::string reason;
};

// Reads the Jingle child of an iq set, else its GINGLE child. False when the
// iq carries neither or the message lacks a session id.
bool ParseSessionMessage(const buzz::XmlElement* iq, SessionMessage* msg);

// The child element (jingle or session) for one outgoing message.
buzz::XmlElement* WriteSessionMessage(const SessionMessage& msg);

}  // namespace cricket

#endif  // TALK_SESSION_SESSIONMESSAGES_H_
