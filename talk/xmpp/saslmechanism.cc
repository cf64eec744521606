#include "talk/xmpp/saslmechanism.h"

namespace buzz {

XmlElement* SaslMechanism::HandleSaslChallenge(const XmlElement*) { return nullptr; }

}  // namespace buzz
