#include "talk/xmpp/saslplainmechanism.h"

#include <algorithm>

#include "talk/xmpp/constants.h"
#include "talk/xmpp/xmlelement.h"

namespace buzz {

void WipeString(std::string* s) {
  volatile char* p = s->data();
  for (size_t i = 0; i < s->size(); ++i) p[i] = 0;
  s->clear();
}

std::string Base64Encode(const std::string& data) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < data.size()) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

SaslPlainMechanism::SaslPlainMechanism(const Jid& user, PasswordSource password)
    : user_(user), password_(std::move(password)) {}

std::string SaslPlainMechanism::GetMechanismName() { return STR_PLAIN; }

XmlElement* SaslPlainMechanism::StartSaslAuth() {
  // RFC 4616: authzid NUL authcid NUL passwd. The authorisation identity is
  // left empty so the server derives it from the authentication identity.
  std::string password;
  if (password_) password_(&password);
  std::string message;
  message.reserve(user_.node().size() + password.size() + 2);
  message += '\0';
  message += user_.node();
  message += '\0';
  message += password;
  std::string encoded = Base64Encode(message);
  auto* auth = new XmlElement(QN_SASL_AUTH, true);
  auth->SetAttr(QN_MECHANISM, STR_PLAIN);
  auth->SetBodyText(encoded);
  WipeString(&password);
  WipeString(&message);
  WipeString(&encoded);
  return auth;
}

PlainSaslHandler::PlainSaslHandler(const Jid& user, PasswordSource password, bool allow_plain_unencrypted)
    : user_(user), password_(std::move(password)), allow_plain_(allow_plain_unencrypted) {}

std::string PlainSaslHandler::ChooseBestSaslMechanism(const std::vector<std::string>& mechanisms,
                                                      bool encrypted) {
  if (!encrypted && !allow_plain_) return std::string();
  if (std::find(mechanisms.begin(), mechanisms.end(), STR_PLAIN) != mechanisms.end()) return STR_PLAIN;
  return std::string();
}

SaslMechanism* PlainSaslHandler::CreateSaslMechanism(const std::string& mechanism) {
  if (mechanism != STR_PLAIN) return nullptr;
  return new SaslPlainMechanism(user_, password_);
}

}  // namespace buzz
