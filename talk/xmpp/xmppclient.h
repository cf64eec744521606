// buzz::XmppClient: a task that signs in over a buzz::AsyncSocket and then
// carries stanzas for its child XmppTasks. It runs the XmppEngineImpl on
// the socket's bytes and ends (done) once the stream has closed.
//
// Lives on its task runner's thread; the socket must signal on it too.
// Slots of SignalStateChange may call Disconnect but must not delete the
// client: the runner deletes it once it has finished.
#ifndef TALK_XMPP_XMPPCLIENT_H_
#define TALK_XMPP_XMPPCLIENT_H_

#include <memory>
#include <string>

#include "talk/base/sigslot.h"
#include "talk/xmpp/xmppclientsettings.h"
#include "talk/xmpp/xmppengine.h"
#include "talk/xmpp/xmpptask.h"

namespace buzz {

class AsyncSocket;
class PreXmppAuth;
class XmlElement;

class XmppClient : public XmppTaskParentInterface, public XmppClientInterface, public sigslot::has_slots<> {
 public:
  explicit XmppClient(talk_base::TaskParent* parent);
  ~XmppClient() override;

  // Takes ownership of socket and pre_auth (either may be null: without a
  // socket the login cannot start). Start the task to connect.
  XmppReturnStatus Connect(const XmppClientSettings& settings, const std::string& lang, AsyncSocket* socket,
                           PreXmppAuth* pre_auth);
  // Ends the client: an open stream is closed with its closing tag, the
  // socket is released and SignalStateChange reports STATE_CLOSED before
  // this returns.
  XmppReturnStatus Disconnect();

  XmppClientInterface* GetClient() override { return this; }

  XmppEngine::State GetState() const override;
  const Jid& jid() const override;
  std::string NextId() override;
  XmppReturnStatus SendStanza(const XmlElement* stanza) override;
  XmppReturnStatus SendStanzaError(const XmlElement* original, XmppStanzaError code,
                                   const std::string& text) override;
  void AddXmppTask(XmppTask* task, XmppEngine::HandlerLevel level) override;
  void RemoveXmppTask(XmppTask* task) override;

  XmppReturnStatus SendRaw(const std::string& text);
  XmppEngine::Error GetError(int* subcode);
  const std::string& GetErrorText();
  const XmlElement* GetStreamError();
  XmppEngine* engine();

  sigslot::signal1<XmppEngine::State> SignalStateChange;
  // The stream's bytes as they are read and written, in plain text. The
  // SASL request appears without its credentials.
  sigslot::signal2<const char*, int> SignalLogInput;
  sigslot::signal2<const char*, int> SignalLogOutput;

 protected:
  int ProcessStart() override;
  int ProcessResponse() override;
  int Process(int state) override;
  void Stop() override;
  std::string GetStateName(int state) const override;

 private:
  class Private;
  friend class Private;
  enum { STATE_PRE_XMPP_LOGIN = STATE_NEXT, STATE_START_XMPP_LOGIN };

  int ProcessTokenLogin();
  int ProcessStartXmppLogin();
  void OnAuthDone();
  void OnSocketConnected();
  void OnSocketRead();
  void OnSocketClosed();
  void OnEngineStateChange(int state);
  void ReleaseSocket();
  void CloseEngine();

  std::unique_ptr<Private> d_;
  bool delivering_signal_ = false;
  int socket_callbacks_ = 0;
};

}  // namespace buzz

#endif  // TALK_XMPP_XMPPCLIENT_H_
