// JingleEngine: the connection engine's one object. The host's facade creates
// it with a delegate, hands it its settings (SetValueForKey), drives it with a
// login target and reads its login state, error code and JID; everything the
// engine reports comes back through JingleEngineDelegate.
//
// Threads: construction, settings, the target, the getters and destruction
// run on the host's main thread; sign-in, sign-out, the XMPP session and
// every delegate call except some OnLog calls run on the engine thread, a
// library thread that the first sign-in request creates. One engine per
// process: its log sink is the library's one log stream.
#ifndef JINGLEEXTRAS_JINGLEENGINE_H_
#define JINGLEEXTRAS_JINGLEENGINE_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AvailableList.h"
#include "CurrentApplication.h"
#include "JingleEngineTunnels.h"
#include "LogStreamInterface.h"
#include "ServerFailure.h"
#include "StanzaTasks.h"
#include "XmppTrafficLog.h"
#include "executerequest.h"
#include "status.h"
#include "wol.h"
#include "talk/base/messagehandler.h"
#include "talk/base/sigslot.h"
#include "talk/base/socketaddress.h"
#include "talk/xmpp/jid.h"
#include "talk/xmpp/xmppengine.h"

namespace talk_base {
class Thread;
}
namespace buzz {
class JingleInfoTask;
class PingTask;
class XmppClient;
}  // namespace buzz
class XmppPump;
class XmppServerLocator;

enum JingleLoginState_ {
  JingleLoginStateSignedOut = 0,
  JingleLoginStateSignedIn = 1,
  JingleLoginStateSigningIn = 2,
  JingleLoginStateSigningOut = 3,  // for the host's display; the engine never enters it
  JingleLoginStateReconnecting = 4,
};

enum JingleLoginTarget_ {
  JingleLoginTargetSignedOut = 0,
  JingleLoginTargetSignInOnce = 1,
  JingleLoginTargetStaySignedIn = 2,
};

// 1 to 3, 5 to 7 and 12 are buzz::XmppEngine::Error values passed through.
enum JingleError_ {
  JingleErrorNone = 0,
  JingleErrorBadCredentials = 13,
  JingleErrorNetworkTimeout = 14,
  JingleErrorPingTimeout = 15,
  JingleErrorNetworkInactive = 16,  // for the host's warning texts; never produced
  JingleErrorConnectionLost = 17,
  JingleErrorSignedInElsewhere = 18,
};

enum JingleMessage_ {
  JingleMessageSignIn = 0,
  JingleMessageSignOut = 1,
};

// Every event leaving the engine. Records arrive by value: the delegate may
// keep them. All calls come on the engine thread, except OnLog, which comes on
// whichever thread writes a library log line (never two at once). A callback
// must not destroy the engine.
class JingleEngineDelegate : public sigslot::has_slots<> {
 public:
  ~JingleEngineDelegate() override = default;
  // Read state, target and error through the engine's getters.
  virtual void OnLoginStateChange() = 0;
  virtual void OnRemoteStatusChange(buzz::Status status) = 0;
  virtual void OnWolRequest(buzz::Wol request) = 0;
  virtual void OnAppListUpdate(buzz::AvailableList list) = 0;
  virtual void OnExecuteRequest(buzz::ExecuteRequest request) = 0;
  virtual void OnCurrentAppUpdate(buzz::CurrentApplication app) = 0;
  virtual void OnIncomingTunnel(std::string jid, int delegateID) {
    (void)jid;
    (void)delegateID;
  }
  virtual void OnTunnelAccepted(std::string jid, int delegateID) = 0;
  virtual void OnTunnelClosed(int delegateID) = 0;
  virtual void OnJingleListenerStopped() = 0;
  virtual void OnLocalListening(int port, int delegateID) = 0;
  virtual void OnLog(std::string text) = 0;
  // Why the connection to the server failed, as soon as the engine knows
  // it; GetServerFailure gives the same until the next sign-in request or
  // successful sign-in. A failure during sign-in changes neither the login
  // state nor the error code: the host's login time-out still ends that
  // attempt.
  virtual void OnServerFailure(ServerFailure failure) { (void)failure; }
};

class JingleEngine : public talk_base::MessageHandler, public sigslot::has_slots<> {
 public:
  // delegate is not owned and must outlive the engine.
  explicit JingleEngine(JingleEngineDelegate* delegate);
  // Ends a live session without reporting it, stops and deletes the engine
  // thread and unregisters the log sink. Not on the engine thread.
  ~JingleEngine() override;
  JingleEngine(const JingleEngine&) = delete;
  JingleEngine& operator=(const JingleEngine&) = delete;

  // Value first, then key; null or unknown keys are ignored. Read at the next
  // sign-in, never applied to a running session.
  void SetValueForKey(const char* value, const char* key);

  void SetLoginTarget(JingleLoginTarget_ target);
  JingleLoginTarget_ GetLoginTarget() const { return static_cast<JingleLoginTarget_>(login_target_.load()); }
  JingleLoginState_ GetLoginState() const { return static_cast<JingleLoginState_>(login_state_.load()); }
  int GetError() const { return error_.load(); }
  // Why the connection to the server last failed; kind kNone when it has not
  // failed since the last sign-in request or successful sign-in. Any thread.
  ServerFailure GetServerFailure() const;
  // The host's login time-out ends the sign-in attempt now. When the attempt
  // still waits for a DNS answer, that lookup is its failure (kNameLookupFailed,
  // "no answer from the DNS server"); when it waits for the first answer of a
  // server that took the connection, that silence is (kNoAnswer):
  // GetServerFailure gives it at once, with no OnServerFailure. Returns
  // whether it did. Any thread.
  bool LoginTimedOut();
  // The full JID bound at the last successful sign-in (kept after sign-out).
  // Read it after OnLoginStateChange. Any thread.
  buzz::Jid GetJID() const {
    std::lock_guard<std::mutex> lock(jid_mutex_);
    return status_.jid;
  }

  // Null before the first sign-in request.
  talk_base::Thread* GetJingleThread() const { return thread_.get(); }
  // Points a thread without a library thread at the engine thread, so that
  // tasks it starts run there.
  void ensureThread();
  void revealThread(const std::string& name);

  void OnMessage(talk_base::Message* msg) override;

  // Tunnels (defined in JingleEngineTunnels.cc). Caller's thread, after the
  // first sign-in request; reports come back with delegateID.
  void ListenForJingleTunnelAndConnectLocallyToIPWithDelegateID(std::string ip, int port, int delegateID);
  void ListenOnLocalLoopbackAndConnectToRemoteJIDWithDelegateID(std::string jid, int delegateID);
  std::string GetConnectedJidForRemoteAddressAndPort(std::string address, int port);

  // Remote-control senders. Each does nothing unless signed in; any thread.
  // The record goes out from the engine thread, in call order.
  void SendAppList(const buzz::AvailableList& list);
  void SendAppList(const buzz::AppList& list);
  void SendActiveAppList(const buzz::ActiveList& list);
  void SendCurrentApplication(const buzz::CurrentApplication& app);
  void SendExecuteRequest(const buzz::ExecuteRequest& request);
  void SendWolRequest(const buzz::Wol& request);
  void SendChatRequestToRemoteJID(std::string jid);

 private:
  template <typename Record>
  void SendRecord(const Record& record);
  void OnStatusUpdate(const buzz::Status& status);
  void OnWolRequestReceived(const buzz::Wol& request);
  void OnAppListReceived(const buzz::AvailableList& list);
  void OnCurrentAppReceived(const buzz::CurrentApplication& app);
  void OnExecuteRequestReceived(const buzz::ExecuteRequest& request);

  void CallSignIn();
  void CallSignOut();
  void SignIn();
  void SignOut();
  void Cleanup();
  void ChangeLocalStatus(JingleLoginState_ state, int error);
  int GetSubError();
  void Reconnect();
  // Ends the pump and its client without a state report or a reconnect.
  void TearDownSession();
  // Where the socket looks for the server: CORVANE_XMPP_HOST and
  // CORVANE_XMPP_PORT when set (the domain and method_port stand in for the
  // one not set), else the service's SRV records with the domain and
  // method_port as the fallback.
  std::unique_ptr<XmppServerLocator> ServerLocator(const std::string& service, int method_port) const;

  void OnStateChange(buzz::XmppEngine::State state);
  void OnSignIn();
  void OnSignOut();
  void OnPongTimeout();
  void OnJingleInfo(const std::string& relay_token, const std::vector<std::string>& relay_hosts,
                    const std::vector<talk_base::SocketAddress>& stun_hosts);

  void Log(std::string text);
  // A failure of the session (the socket's report, or the client's error at
  // its close): completed with the session's domain and method, then recorded.
  void OnSocketFailure(const ServerFailure& failure);
  // failure with the session's domain and method.
  ServerFailure Completed(const ServerFailure& failure) const;
  // The session began (waiting) or ended (null) a wait that the login
  // time-out would end with that failure: the locator's DNS lookup, or the
  // socket's wait for the server's first answer.
  void OnWaiting(const ServerFailure* waiting);
  // Keeps the failure and tells the delegate, unless a newer sign-in request
  // has come since this session began.
  void RecordFailure(const ServerFailure& failure);
  void ClearFailure();
  void LogInput(const char* data, int length);
  void LogOutput(const char* data, int length);

  // Runs the senders' work on the engine thread.
  class Sender : public talk_base::MessageHandler {
   public:
    void OnMessage(talk_base::Message* msg) override;
  };

  JingleEngineDelegate* const delegate_;
  std::unique_ptr<XmppPump> pump_;
  buzz::JingleInfoTask* jingle_info_task_ = nullptr;  // task tree owns
  buzz::PingTask* ping_task_ = nullptr;               // task tree owns
  buzz::StanzaTasks stanza_tasks_;                    // task tree owns
  buzz::XmppClient* client_ = nullptr;                // the pump's; null once closed
  std::unique_ptr<talk_base::Thread> thread_;
  std::string username_;
  std::string password_;
  std::string resource_;
  buzz::Status status_;
  // Guards status_.jid: the engine thread writes it at each sign-in while the host reads it.
  mutable std::mutex jid_mutex_;
  buzz::Jid account_jid_;
  // Written on the engine thread, read by the host's thread.
  std::atomic<int> login_state_{JingleLoginStateSignedOut};
  std::atomic<int> login_target_{JingleLoginTargetSignedOut};
  std::atomic<int> error_{JingleErrorNone};
  // Written on the engine thread, cleared by a sign-in request, read by the
  // host. A session records only while no newer request has come: the old
  // session's socket may still fail between the request and the new sign-in.
  mutable std::mutex failure_mutex_;
  ServerFailure failure_;
  ServerFailure waiting_;  // what the session waits for (OnWaiting), as its failure
  unsigned sign_in_requests_ = 0;  // guarded by failure_mutex_
  unsigned session_request_ = 0;   // the request the session began after; guarded by failure_mutex_
  std::string session_method_;     // the connection method of the session; engine thread
  bool ping_timed_out_ = false;  // the next close keeps error 15
  XmppTrafficLog traffic_log_;
  std::string connection_type_ = "JingleConnectionHTTP";
  LogStreamInterface log_sink_;
  // The connector map and the session stack of the signed-in session.
  JingleEngineTunnels tunnels_{delegate_};
  Sender sender_;
};

#endif  // JINGLEEXTRAS_JINGLEENGINE_H_
