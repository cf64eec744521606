// buzz::XmppEngineImpl: the engine of xmppengine.h, with its login task.
#ifndef TALK_XMPP_XMPPENGINEIMPL_H_
#define TALK_XMPP_XMPPENGINEIMPL_H_

#include <memory>
#include <string>
#include <vector>

#include "talk/xmpp/xmppengine.h"
#include "talk/xmpp/xmppstanzaparser.h"

namespace buzz {

class XmppLoginTask;

class XmppEngineImpl : public XmppEngine, private XmppStanzaParseHandler {
 public:
  XmppEngineImpl();
  ~XmppEngineImpl() override;

  XmppReturnStatus SetOutputHandler(XmppOutputHandler* handler) override;
  XmppReturnStatus SetSessionHandler(XmppSessionHandler* handler) override;
  XmppReturnStatus HandleInput(const char* bytes, size_t len) override;
  XmppReturnStatus ConnectionClosed(int subcode) override;

  XmppReturnStatus SetUser(const Jid& jid) override;
  const Jid& GetUser() override { return user_jid_; }
  XmppReturnStatus SetSaslHandler(SaslHandler* handler) override;
  XmppReturnStatus SetTls(TlsOptions use_tls) override;
  XmppReturnStatus SetTlsServer(const std::string& hostname, const std::string& domain) override;
  TlsOptions GetTls() override { return tls_option_; }
  XmppReturnStatus SetRequestedResource(const std::string& resource) override;
  const std::string& GetRequestedResource() override { return requested_resource_; }
  XmppReturnStatus SetLanguage(const std::string& lang) override;

  XmppReturnStatus Connect() override;
  XmppReturnStatus SendStanza(const XmlElement* stanza) override;
  XmppReturnStatus SendRaw(const std::string& text) override;
  XmppReturnStatus Disconnect() override;
  XmppReturnStatus SendStanzaError(const XmlElement* original, const std::string& error_type,
                                   const std::string& condition, const std::string& text) override;

  XmppReturnStatus AddStanzaHandler(XmppStanzaHandler* handler, HandlerLevel level) override;
  XmppReturnStatus RemoveStanzaHandler(XmppStanzaHandler* handler) override;

  State GetState() override { return state_; }
  Error GetError(int* subcode) override;
  const std::string& GetErrorText() override { return error_text_; }
  const XmlElement* GetStreamError() override { return stream_error_.get(); }
  const Jid& FullJid() override { return bound_jid_; }
  std::string NextId() override;

  // For the login task.
  bool IsEncrypted() const { return encrypted_; }
  // Starts TLS on the connection with the certificate name given and
  // counts the stream as encrypted from then on.
  void StartTls(const std::string& name);
  const std::string& TlsServerHostname() const;
  const std::string& TlsServerDomain() const;
  SaslHandler* GetSaslHandler() const { return sasl_handler_; }
  // A new stream: the parser starts over, the header is written.
  void RestartStream();
  void SendStreamHeader();
  void SendLoginElement(const XmlElement* element);
  void SendSensitiveLoginElement(const XmlElement* element);
  void SignalBound(const Jid& full_jid);
  void SignalStreamError(const XmlElement* error);
  void SignalError(Error error, int subcode, const std::string& text);
  void DeliverStanza(const XmlElement* stanza);

 private:
  friend class XmppLoginTask;  // clears the TLS option after direct TLS

  void StartStream(const XmlElement* stream) override;
  void Stanza(const XmlElement* stanza) override;
  void EndStream() override;
  void XmlError(int code) override;

  void SetState(State state);
  std::string PrintStanza(const XmlElement* stanza) const;
  void Write(const std::string& text);
  void CloseTheConnection(bool send_close_tag);
  // True once a handler claimed the stanza or the stream closed meanwhile.
  bool OfferStanza(const XmlElement* stanza);

  XmppOutputHandler* output_ = nullptr;
  XmppSessionHandler* session_ = nullptr;
  SaslHandler* sasl_handler_ = nullptr;
  Jid user_jid_;
  Jid bound_jid_;
  std::string requested_resource_;
  std::string lang_;
  std::string tls_server_hostname_;
  std::string tls_server_domain_;
  TlsOptions tls_option_ = TLS_ENABLED;
  bool encrypted_ = false;
  bool header_sent_ = false;
  bool closing_ = false;

  State state_ = STATE_NONE;
  Error error_ = ERROR_NONE;
  int subcode_ = 0;
  std::string error_text_;
  std::unique_ptr<XmlElement> stream_error_;
  unsigned long long next_id_ = 0;

  XmppStanzaParser parser_;
  std::unique_ptr<XmppLoginTask> login_task_;
  std::vector<XmppStanzaHandler*> handlers_[HL_COUNT];
  // While a stanza is being delivered, a removed handler leaves a null slot
  // that is swept once the outermost delivery ends.
  int delivering_ = 0;
  bool sweep_ = false;
};

}  // namespace buzz

#endif  // TALK_XMPP_XMPPENGINEIMPL_H_
