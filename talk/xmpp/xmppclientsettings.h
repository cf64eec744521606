// buzz::XmppClientSettings: what one sign-in needs.
#ifndef TALK_XMPP_XMPPCLIENTSETTINGS_H_
#define TALK_XMPP_XMPPCLIENTSETTINGS_H_

#include <string>

#include "talk/base/cryptstring.h"
#include "talk/base/socketaddress.h"
#include "talk/xmpp/xmppengine.h"

namespace buzz {

class XmppUserSettings {
 public:
  void set_user(const std::string& user) { user_ = user; }
  void set_host(const std::string& host) { host_ = host; }
  void set_pass(const talk_base::CryptString& pass) { pass_ = pass; }
  void set_auth_cookie(const std::string& cookie) { auth_cookie_ = cookie; }
  void set_resource(const std::string& resource) { resource_ = resource; }
  void set_use_tls(TlsOptions use_tls) { use_tls_ = use_tls; }
  // PLAIN on a stream without TLS sends the password readable by anyone on
  // the path; off unless a caller insists.
  void set_allow_plain(bool f) { allow_plain_ = f; }
  void set_token_service(const std::string& service) { token_service_ = service; }

  const std::string& user() const { return user_; }
  // The account's XMPP domain.
  const std::string& host() const { return host_; }
  const talk_base::CryptString& pass() const { return pass_; }
  const std::string& auth_cookie() const { return auth_cookie_; }
  const std::string& resource() const { return resource_; }
  TlsOptions use_tls() const { return use_tls_; }
  bool allow_plain() const { return allow_plain_; }
  const std::string& token_service() const { return token_service_; }

 private:
  std::string user_;
  std::string host_;
  talk_base::CryptString pass_;
  std::string auth_cookie_;
  std::string resource_;
  TlsOptions use_tls_ = TLS_ENABLED;
  bool allow_plain_ = false;
  std::string token_service_;
};

class XmppClientSettings : public XmppUserSettings {
 public:
  // The address the socket connects to; its host name is the name direct
  // TLS checks the certificate against.
  void set_server(const talk_base::SocketAddress& server) { server_ = server; }
  const talk_base::SocketAddress& server() const { return server_; }
  // The name STARTTLS checks; the account's domain when empty.
  void set_tls_server_domain(const std::string& domain) { tls_server_domain_ = domain; }
  const std::string& tls_server_domain() const { return tls_server_domain_; }

 private:
  talk_base::SocketAddress server_;
  std::string tls_server_domain_;
};

}  // namespace buzz

#endif  // TALK_XMPP_XMPPCLIENTSETTINGS_H_
