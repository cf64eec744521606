// buzz::XmppEngine: the XMPP client protocol, driven by bytes. The owner
// feeds what arrives with HandleInput and gets what to send through an
// XmppOutputHandler; the engine opens the stream, secures it, authenticates,
// binds a resource and then hands each stanza to the registered handlers.
// It does no I/O and knows no threads: call it from one thread only.
#ifndef TALK_XMPP_XMPPENGINE_H_
#define TALK_XMPP_XMPPENGINE_H_

#include <cstddef>
#include <string>

#include "talk/xmpp/jid.h"

namespace buzz {

class SaslHandler;
class XmlElement;

enum XmppReturnStatus {
  XMPP_RETURN_OK = 0,
  XMPP_RETURN_BADARGUMENT = 1,
  XMPP_RETURN_BADSTATE = 2,
  XMPP_RETURN_PENDING = 3,
  XMPP_RETURN_UNEXPECTED = 4,
  XMPP_RETURN_NOTYETIMPLEMENTED = 5,
};

// How much TLS a login asks for.
enum TlsOptions {
  TLS_DISABLED = 0,  // never
  TLS_ENABLED = 1,   // STARTTLS when the server offers it
  TLS_REQUIRED = 2,  // TLS right after the TCP connect, before the stream header
};

// Where the engine's bytes go. Callbacks run inside the engine's own calls
// and must not destroy the engine.
class XmppOutputHandler {
 public:
  virtual ~XmppOutputHandler() = default;
  virtual void WriteOutput(const char* bytes, size_t len) = 0;
  // For output that carries a secret (the SASL request): bytes go to the
  // peer, loggable is the same element with the secret left out. Handlers
  // that record traffic must record only loggable.
  virtual void WriteSensitiveOutput(const char* bytes, size_t len, const std::string& loggable) {
    (void)loggable;
    WriteOutput(bytes, len);
  }
  // Begin TLS on the connection; the certificate must be issued to name.
  // false when TLS cannot start: the login then ends with ERROR_TLS.
  virtual bool StartTls(const std::string& name) = 0;
  virtual void CloseConnection() = 0;
};

class XmppSessionHandler {
 public:
  virtual ~XmppSessionHandler() = default;
  virtual void OnStateChange(int state) = 0;
};

class XmppStanzaHandler {
 public:
  virtual ~XmppStanzaHandler() = default;
  // true claims the stanza: no later handler sees it.
  virtual bool HandleStanza(const XmlElement* stanza) = 0;
};

class XmppEngine {
 public:
  enum State {
    STATE_NONE = 0,
    STATE_START,
    STATE_OPENING,
    STATE_OPEN,
    STATE_CLOSED,
  };

  enum Error {
    ERROR_NONE = 0,
    ERROR_XML,                // malformed or unexpected XML from the server
    ERROR_STREAM,             // the server sent a stream error
    ERROR_VERSION,            // the server does not speak XMPP 1.0
    ERROR_UNAUTHORIZED,       // the server rejected the credentials
    ERROR_TLS,                // TLS was required or started and failed
    ERROR_AUTH,               // no usable authentication mechanism, or it failed
    ERROR_BIND,               // resource binding or session failed
    ERROR_CONNECTION_CLOSED,  // the connection ended
    ERROR_DOCUMENT_CLOSED,    // the server closed the stream
    ERROR_SOCKET,             // the socket failed
    ERROR_NETWORK_TIMEOUT,
    ERROR_MISSING_USERNAME,
  };

  // Stanza handlers are asked level by level, in this order, and within a
  // level in the order they were added. Every HL_PEEK handler sees every
  // stanza and cannot claim it.
  enum HandlerLevel {
    HL_NONE = 0,
    HL_PEEK,    // watches everything
    HL_SINGLE,  // waits for one stanza (an iq response)
    HL_SENDER,  // watches one sender
    HL_TYPE,    // watches one kind of stanza
    HL_ALL,     // takes whatever is left
    HL_COUNT,
  };

  virtual ~XmppEngine() = default;

  virtual XmppReturnStatus SetOutputHandler(XmppOutputHandler* handler) = 0;
  virtual XmppReturnStatus SetSessionHandler(XmppSessionHandler* handler) = 0;
  virtual XmppReturnStatus HandleInput(const char* bytes, size_t len) = 0;
  // The connection ended underneath; subcode is the socket's error.
  virtual XmppReturnStatus ConnectionClosed(int subcode) = 0;

  // Settings, before Connect.
  virtual XmppReturnStatus SetUser(const Jid& jid) = 0;
  virtual const Jid& GetUser() = 0;
  // Not owned.
  virtual XmppReturnStatus SetSaslHandler(SaslHandler* handler) = 0;
  virtual XmppReturnStatus SetTls(TlsOptions use_tls) = 0;
  // hostname: the server host (the name direct TLS checks); domain: the
  // name STARTTLS checks. Empty means the account's domain.
  virtual XmppReturnStatus SetTlsServer(const std::string& hostname, const std::string& domain) = 0;
  virtual TlsOptions GetTls() = 0;
  virtual XmppReturnStatus SetRequestedResource(const std::string& resource) = 0;
  virtual const std::string& GetRequestedResource() = 0;
  virtual XmppReturnStatus SetLanguage(const std::string& lang) = 0;

  virtual XmppReturnStatus Connect() = 0;
  virtual XmppReturnStatus SendStanza(const XmlElement* stanza) = 0;
  virtual XmppReturnStatus SendRaw(const std::string& text) = 0;
  virtual XmppReturnStatus Disconnect() = 0;
  // An error reply to an iq: type "error", to and from swapped, the
  // original children, then an error element of the given type and condition.
  virtual XmppReturnStatus SendStanzaError(const XmlElement* original, const std::string& error_type,
                                           const std::string& condition, const std::string& text) = 0;

  virtual XmppReturnStatus AddStanzaHandler(XmppStanzaHandler* handler, HandlerLevel level) = 0;
  virtual XmppReturnStatus RemoveStanzaHandler(XmppStanzaHandler* handler) = 0;

  virtual State GetState() = 0;
  // subcode: the expat or XmlParser code for ERROR_XML, the socket error
  // for ERROR_CONNECTION_CLOSED; may be null.
  virtual Error GetError(int* subcode) = 0;
  // A readable account of the last error, never holding a secret.
  virtual const std::string& GetErrorText() = 0;
  // The server's stream error element, or null.
  virtual const XmlElement* GetStreamError() = 0;
  // The full JID bound at login; invalid before.
  virtual const Jid& FullJid() = 0;
  // A fresh stanza id from the engine's counter.
  virtual std::string NextId() = 0;
};

}  // namespace buzz

#endif  // TALK_XMPP_XMPPENGINE_H_
