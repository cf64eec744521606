// buzz::PreXmppAuth: an authentication step that runs before the XMPP
// connection (fetching a token, for example) and then acts as the login's
// SASL handler. The client starts it, waits for SignalAuthDone and connects
// only when IsAuthorized.
#ifndef TALK_XMPP_PREXMPPAUTH_H_
#define TALK_XMPP_PREXMPPAUTH_H_

#include <string>

#include "talk/base/cryptstring.h"
#include "talk/base/sigslot.h"
#include "talk/base/socketaddress.h"
#include "talk/xmpp/jid.h"
#include "talk/xmpp/saslmechanism.h"

namespace buzz {

class PreXmppAuth : public SaslHandler {
 public:
  ~PreXmppAuth() override = default;

  virtual void StartPreXmppAuth(const Jid& jid, const talk_base::SocketAddress& server,
                                const talk_base::CryptString& pass, const std::string& auth_cookie) = 0;
  sigslot::signal0<> SignalAuthDone;

  virtual bool IsAuthDone() const = 0;
  virtual bool IsAuthorized() const = 0;
  virtual bool HadError() const = 0;
  virtual int GetError() const = 0;
};

}  // namespace buzz

#endif  // TALK_XMPP_PREXMPPAUTH_H_
