// buzz::SaslMechanism and buzz::SaslHandler: how the login authenticates.
#ifndef TALK_XMPP_SASLMECHANISM_H_
#define TALK_XMPP_SASLMECHANISM_H_

#include <string>
#include <vector>

namespace buzz {

class XmlElement;

class SaslMechanism {
 public:
  virtual ~SaslMechanism() = default;
  virtual std::string GetMechanismName() = 0;
  // The <auth/> element to send; the caller owns it.
  virtual XmlElement* StartSaslAuth() = 0;
  // The reply to a challenge, or null to give up. Default: give up.
  virtual XmlElement* HandleSaslChallenge(const XmlElement* challenge);
  virtual void HandleSaslSuccess(const XmlElement* success) { (void)success; }
  virtual void HandleSaslFailure(const XmlElement* failure) { (void)failure; }
};

class SaslHandler {
 public:
  virtual ~SaslHandler() = default;
  // The mechanism to use among those the server offers, "" for none.
  // encrypted: whether the stream is under TLS.
  virtual std::string ChooseBestSaslMechanism(const std::vector<std::string>& mechanisms,
                                              bool encrypted) = 0;
  // Owned by the caller; null for an unknown name.
  virtual SaslMechanism* CreateSaslMechanism(const std::string& mechanism) = 0;
};

}  // namespace buzz

#endif  // TALK_XMPP_SASLMECHANISM_H_
