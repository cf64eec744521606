// buzz::SaslPlainMechanism (RFC 4616) and buzz::PlainSaslHandler, which
// picks PLAIN only over an encrypted stream unless told otherwise: PLAIN
// sends the password itself, in base64.
#ifndef TALK_XMPP_SASLPLAINMECHANISM_H_
#define TALK_XMPP_SASLPLAINMECHANISM_H_

#include <functional>
#include <string>

#include "talk/xmpp/jid.h"
#include "talk/xmpp/saslmechanism.h"

namespace buzz {

// Hands out the password only when the auth element is built; the copy is
// wiped right after use.
using PasswordSource = std::function<void(std::string* password)>;

class SaslPlainMechanism : public SaslMechanism {
 public:
  SaslPlainMechanism(const Jid& user, PasswordSource password);
  std::string GetMechanismName() override;
  XmlElement* StartSaslAuth() override;

 private:
  Jid user_;
  PasswordSource password_;
};

class PlainSaslHandler : public SaslHandler {
 public:
  // allow_plain_unencrypted lets PLAIN run on a stream without TLS.
  PlainSaslHandler(const Jid& user, PasswordSource password, bool allow_plain_unencrypted);
  std::string ChooseBestSaslMechanism(const std::vector<std::string>& mechanisms, bool encrypted) override;
  SaslMechanism* CreateSaslMechanism(const std::string& mechanism) override;

 private:
  Jid user_;
  PasswordSource password_;
  bool allow_plain_;
};

// Overwrites a string's bytes in a way the compiler keeps, then empties it.
void WipeString(std::string* s);
std::string Base64Encode(const std::string& data);

}  // namespace buzz

#endif  // TALK_XMPP_SASLPLAINMECHANISM_H_
