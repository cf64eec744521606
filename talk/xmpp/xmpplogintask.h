// buzz::XmppLoginTask: the steps from the TCP connect to an open session:
// (direct TLS), stream header, features, STARTTLS, SASL, a second stream,
// resource binding, session. Driven by the engine with each stream header
// and each stanza that arrives while it runs.
#ifndef TALK_XMPP_XMPPLOGINTASK_H_
#define TALK_XMPP_XMPPLOGINTASK_H_

#include <memory>
#include <string>
#include <vector>

namespace buzz {

class SaslMechanism;
class XmlElement;
class XmppEngineImpl;

class XmppLoginTask {
 public:
  explicit XmppLoginTask(XmppEngineImpl* engine);
  ~XmppLoginTask();

  // Runs the first step (stream header, after direct TLS when asked for).
  void Start();
  // A stream header (is_start) or a stanza; returns when it has done what
  // it can. The engine stops calling once the task is done or has failed.
  void IncomingStanza(const XmlElement* element, bool is_start);
  bool IsDone() const { return state_ == LOGINSTATE_DONE; }

  // Stanzas that came during binding, delivered once the session is open.
  std::vector<std::unique_ptr<XmlElement>> TakePendingStanzas();

 private:
  enum LoginTaskState {
    LOGINSTATE_INIT = 0,
    LOGINSTATE_STREAMSTART_WAIT,
    LOGINSTATE_FEATURES_WAIT,
    LOGINSTATE_TLS_WAIT,
    LOGINSTATE_SASL_WAIT,
    LOGINSTATE_BIND_WAIT,
    LOGINSTATE_SESSION_WAIT,
    LOGINSTATE_DONE,
    LOGINSTATE_FAILED,
  };

  void Advance(const XmlElement* element, bool is_start);
  void HandleFeatures(const XmlElement* features);
  void Fail(int error, const std::string& text);
  void Finish();

  XmppEngineImpl* engine_;
  LoginTaskState state_ = LOGINSTATE_INIT;
  bool authenticated_ = false;
  bool session_wanted_ = false;
  std::string iq_id_;
  std::unique_ptr<SaslMechanism> sasl_;
  std::vector<std::unique_ptr<XmlElement>> pending_;
};

}  // namespace buzz

#endif  // TALK_XMPP_XMPPLOGINTASK_H_
