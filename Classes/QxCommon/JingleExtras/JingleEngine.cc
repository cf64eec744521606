/*
 * Runs one XMPP session on a dedicated library thread and reports its state to a delegate. The
 * host sets account and status values with SetValueForKey, then calls SetLoginTarget. Sign-in and
 * sign-out are posted as messages, so SignIn, the client's state callbacks, reconnects and
 * teardown all run on the engine thread. OnSignIn starts the stanza tasks, the status presence,
 * the relay lookup, the tunnels and the keep-alive ping; OnSignOut records any error, and
 * Reconnect decides whether to try again. Server failures are kept under failure_mutex_ and tied
 * to a sign-in request count, so reports from a session started by an older request are dropped.
 */
#include "JingleEngine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>

#include "libwol/discover.h"
#include "talk/base/common.h"
#include "talk/base/cryptstring.h"
#include "talk/base/helpers.h"
#include "talk/base/logging.h"
#include "talk/base/messagequeue.h"
#include "talk/base/ssladapter.h"
#include "talk/base/thread.h"
#include "talk/xmpp/jingleinfotask.h"
#include "talk/xmpp/pingtask.h"
#include "talk/xmpp/xmppclient.h"
#include "talk/xmpp/xmppclientsettings.h"
#include "xmpppump.h"
#include "xmppsocket.h"

namespace {

// After an unplanned sign-out with the target still stay-signed-in, SignIn is posted again after
// this delay.
constexpr int kReconnectDelayMs = 1000;
// XEP-0199 keep-alive: the only way a dead connection is found while signed in.
constexpr uint32 kPingPeriodMs = 10000;
// A pong that has not come within this time ends the session through OnPongTimeout.
constexpr uint32 kPingTimeoutMs = 2000;

// Runs one function on the thread the message is posted to.
class FunctionMessage : public talk_base::MessageHandler {
 public:
  explicit FunctionMessage(std::function<void()> f) : f_(std::move(f)) {}
  // The handler is not deleted after it runs; the destructor keeps it on its own stack and waits
  // for it.
  void OnMessage(talk_base::Message*) override { f_(); }

 private:
  std::function<void()> f_;
};

// libdnet's text form; "" when the discovery fails. addr_ntoa writes into a
// shared ring buffer, so the text is copied at once.
std::string MacText(int (*discover)(struct addr*), int success) {
  struct addr address;
  std::memset(&address, 0, sizeof(address));
  // The success code differs by discoverer: the caller passes 0 for the primary MAC and 1 for the
  // router's.
  if (discover(&address) != success) return "";
  const char* text = addr_ntoa(&address);
  return text ? std::string(text) : std::string();
}

}  // namespace

JingleEngine::JingleEngine(JingleEngineDelegate* delegate)
    : delegate_(delegate), traffic_log_([this](const std::string& line) { Log(line); }) {
  // Library log lines from LS_SENSITIVE up go through log_sink_ to Log, and so reach the delegate
  // just as the traffic log does.
  talk_base::LogMessage::LogTimestamps(true);
  log_sink_.SignalLogReceived.connect(this, &JingleEngine::Log);
  talk_base::LogMessage::AddLogToStream(&log_sink_, talk_base::LS_SENSITIVE);
}

JingleEngine::~JingleEngine() {
  // First, so that no library line can reach the delegate through us any more.
  talk_base::LogMessage::RemoveLogToStream(&log_sink_);
  log_sink_.SignalLogReceived.disconnect(this);
  // Without a thread no sign-in was ever requested, so there is no session to end.
  if (!thread_) return;
  // Waiting below for the engine thread from the engine thread would never end.
  ASSERT(!thread_->IsCurrent());
  // The session's sockets and tasks belong to the engine thread: end them
  // there, with no report and no reconnect, then stop the thread.
  std::promise<void> done;
  FunctionMessage teardown([this, &done] {
    tunnels_.Shutdown();
    TearDownSession();
    // Clearing the queued messages drops a delayed reconnect sign-in and any pending sends, which
    // would otherwise run against a destroyed engine.
    thread_->Clear(this);
    thread_->Clear(&sender_);
    done.set_value();
  });
  // The wait below keeps the stack handler alive until the engine thread has run it.
  thread_->Post(&teardown);
  done.get_future().wait();
  thread_->Stop();
  // CallSignIn made the engine thread the library's current thread for the calling thread, and
  // that link is cut before the thread is freed.
  if (talk_base::ThreadManager::CurrentThread() == thread_.get()) talk_base::ThreadManager::SetCurrent(nullptr);
  thread_.reset();
}

void JingleEngine::SetValueForKey(const char* value, const char* key) {
  // Null arguments and unknown keys are ignored. A flag is set only by the exact text "true", so
  // "True" or "1" give false. The values are read at the next sign-in.
  if (!value || !key) return;
  std::string text(value);
  bool flag = text == "true";
  std::string k(key);
  if (k == "JingleKVHostname") status_.hostname = text;
  else if (k == "JingleKVResourceID") status_.resourceid = text;
  else if (k == "JingleKVUsername") username_ = text;
  else if (k == "JingleKVPassword") password_ = text;
  else if (k == "JingleKVServiceName") status_.servicename = text;
  else if (k == "JingleKVIsServer") status_.isServer = flag;
  else if (k == "JingleKVIsClient") status_.isClient = flag;
  else if (k == "JingleKVOSTyype") status_.ostype = text;
  else if (k == "JingleKVAppName") status_.appname = text;
  else if (k == "JingleKVVersion") status_.version = text;
  else if (k == "JingleKVSSHEnabled") status_.sshEnabled = flag;
  else if (k == "JingleKVSSHUsername") status_.sshUsername = text;
  else if (k == "JingleKVSSHTunnelPort") status_.sshTunnelPort = text;
  else if (k == "JingleKVConnectionType") connection_type_ = text;
  else if (k == "JingleKVAutoManageVNCPwd") status_.autoManageVNCPwd = flag;
  else if (k == "JingleKVEncryptionEnabled") status_.encryptionEnabled = flag;
  else if (k == "JingleKVColorSettings") status_.colorSettings = text;
  else if (k == "JingleKVVNCVersion") status_.vncVersion = text;
  else if (k == "JingleKVSupportsDHAuth") status_.supportsDHAuthentication = flag;
  else if (k == "JingleKVMacUsername") status_.macUsername = text;
  else if (k == "JingleKVOSVersion") status_.osVersion = text;
  else if (k == "JingleKVHostID") status_.hostId = text;
}

// Only two transitions act. From signed out, any other target starts a sign-in. From any state but
// signed out or signing out, the signed-out target posts a sign-out. In every other case the
// target is only recorded, for SignIn and Reconnect to consult.
void JingleEngine::SetLoginTarget(JingleLoginTarget_ target) {
  login_target_ = target;
  int state = login_state_;
  if (state == JingleLoginStateSignedOut) {
    if (target != JingleLoginTargetSignedOut) CallSignIn();
  } else if (state != JingleLoginStateSigningOut && target == JingleLoginTargetSignedOut) {
    CallSignOut();
  }
}

void JingleEngine::CallSignIn() {
  error_ = JingleErrorNone;
  {
    std::lock_guard<std::mutex> lock(failure_mutex_);
    // Each request bumps the count, so waits and failures reported for a session started by an
    // earlier request no longer match session_request_ and are dropped.
    ++sign_in_requests_;
    failure_ = ServerFailure();
    waiting_ = ServerFailure();
  }
  // This is paired with CleanupSSL in Cleanup.
  talk_base::InitializeSSL();
  // The thread is made once and reused by every later sign-in; only the destructor stops it.
  if (!thread_) {
    thread_ = std::make_unique<talk_base::Thread>();
    thread_->SetName("jingle");
    // Tasks that the host's thread starts (the stanza senders) must run on
    // the engine thread: their wake-ups post to the current library thread.
    talk_base::ThreadManager::SetCurrent(thread_.get());
    thread_->Start();
  }
  thread_->Post(this, JingleMessageSignIn);
}

void JingleEngine::CallSignOut() {
  if (thread_) thread_->Post(this, JingleMessageSignOut);
}

// Gives a caller that has no library thread of its own the engine thread as its current one;
// SendRecord calls it before posting.
void JingleEngine::ensureThread() {
  if (!talk_base::ThreadManager::CurrentThread() && thread_) talk_base::ThreadManager::SetCurrent(thread_.get());
}

void JingleEngine::revealThread(const std::string& name) {
  // Through the library log, which reaches the host's log like every engine line.
  if (thread_ && thread_->IsCurrent())
    LOG(LS_INFO) << name << ": called with jingle thread";
  else
    LOG(LS_INFO) << name << ": called with some other thread!!";
}

void JingleEngine::OnMessage(talk_base::Message* msg) {
  switch (msg->message_id) {
    case JingleMessageSignIn: SignIn(); break;
    case JingleMessageSignOut: SignOut(); break;
    default: break;
  }
}

void JingleEngine::TearDownSession() {
  tunnels_.EndSession();
  if (pump_) {
    // The old client's close is no sign-out of ours: cut our slots first.
    if (client_) {
      client_->SignalStateChange.disconnect(this);
      client_->SignalLogInput.disconnect(this);
      client_->SignalLogOutput.disconnect(this);
    }
    pump_->DoDisconnect();
    pump_.reset();
  }
  // These pointers are only forgotten here; nothing is deleted through them.
  client_ = nullptr;
  jingle_info_task_ = nullptr;
  ping_task_ = nullptr;
  stanza_tasks_ = {};
  traffic_log_.Release();
}

// Example: with the port variable set to 5223 the port becomes 5223, while "abc", "0" or "70000"
// are ignored. Setting either variable makes the service empty, so the locator gets no SRV name.
std::unique_ptr<XmppServerLocator> JingleEngine::ServerLocator(const std::string& service, int method_port) const {
  const std::string& domain = account_jid_.domain();
  int port = method_port;
  bool chosen = false;  // an address given by hand is used as it stands
  if (const char* p = std::getenv("CORVANE_XMPP_PORT")) {
    char* end = nullptr;
    long value = std::strtol(p, &end, 10);
    if (end != p && *end == '\0' && value > 0 && value < 65536) {
      port = static_cast<int>(value);
      chosen = true;
    }
  }
  std::string host = domain;
  if (const char* h = std::getenv("CORVANE_XMPP_HOST"); h && *h) {
    host = h;
    chosen = true;
  }
  return std::make_unique<XmppServerLocator>(chosen ? std::string() : service, domain, host, port);
}

void JingleEngine::SignIn() {
  // A delayed reconnect may arrive after the target has turned to signed out, and it is dropped
  // then.
  if (login_target_ == JingleLoginTargetSignedOut) return;
  TearDownSession();
  {
    std::lock_guard<std::mutex> lock(failure_mutex_);
    // This session takes the current request count, so any later request makes its reports stale.
    session_request_ = sign_in_requests_;
    waiting_ = ServerFailure();
  }
  ping_timed_out_ = false;
  account_jid_ = buzz::Jid(username_);
  session_method_ = connection_type_;
  traffic_log_.Reset(account_jid_);
  ChangeLocalStatus(JingleLoginStateSigningIn, -1);

  // Any connection type other than XMPP or HTTPS keeps these HTTP defaults: port 80, TLS enabled
  // but not required, and no SRV service.
  int port = 80;
  buzz::TlsOptions tls = buzz::TLS_ENABLED;
  // The SRV service of the method (RFC 6120 3.2.1, XEP-0368). HTTP has none:
  // it is the way through firewalls that pass only port 80 of the domain.
  std::string service;
  if (connection_type_ == "JingleConnectionXMPP") {
    port = 5222;
    service = "xmpp-client";
  } else if (connection_type_ == "JingleConnectionHTTPS") {
    port = 443;
    tls = buzz::TLS_REQUIRED;
    service = "xmpps-client";
  }
  buzz::XmppClientSettings settings;
  settings.set_user(account_jid_.node());
  settings.set_host(account_jid_.domain());
  // Example: app name A, OS type B and resource id C give the resource A.B.C.
  resource_ = status_.appname + "." + status_.ostype + "." + status_.resourceid;
  settings.set_resource(resource_);
  talk_base::InsecureCryptStringImpl pass;
  pass.password() = password_;
  settings.set_pass(talk_base::CryptString(pass));
  // The name the certificate must carry is the account's domain (RFC 6120
  // 13.7.2.1), whichever host the locator finds.
  settings.set_server(talk_base::SocketAddress(account_jid_.domain(), port));
  settings.set_use_tls(tls);

  Log("Logging in using " + connection_type_);

  pump_ = std::make_unique<XmppPump>();
  client_ = pump_->client();
  client_->SignalLogInput.connect(this, &JingleEngine::LogInput);
  client_->SignalLogOutput.connect(this, &JingleEngine::LogOutput);
  client_->SignalStateChange.connect(this, &JingleEngine::OnStateChange);
  auto* socket = new XmppSocket(buzz::TLS_ENABLED);
  std::unique_ptr<XmppServerLocator> locator = ServerLocator(service, port);
  // Waits reported by the locator and by the socket both land in OnWaiting.
  locator->SetWaitHandler([this](const ServerFailure* waiting) { OnWaiting(waiting); });
  socket->SetLocator(std::move(locator));
  socket->SignalFailure.connect(this, &JingleEngine::OnSocketFailure);
  socket->SignalWaiting.connect(this, &JingleEngine::OnWaiting);
  pump_->DoLogin(settings, socket, nullptr);
}

// Any other engine state is ignored.
void JingleEngine::OnStateChange(buzz::XmppEngine::State state) {
  if (state == buzz::XmppEngine::STATE_OPEN)
    OnSignIn();
  else if (state == buzz::XmppEngine::STATE_CLOSED)
    OnSignOut();
}

void JingleEngine::OnSignIn() {
  std::string full_jid = client_->jid().Str();
  // Seeds the library's random source with the full JID of this session.
  talk_base::InitRandom(full_jid.data(), full_jid.size());

  // The incoming tasks are connected before StartAll, so no stanza arrives before its slot is in
  // place.
  stanza_tasks_ = buzz::StanzaTasks::Create(client_);
  stanza_tasks_.status_in->SignalStatusUpdate.connect(this, &JingleEngine::OnStatusUpdate);
  stanza_tasks_.wol_in->SignalWolRequest.connect(this, &JingleEngine::OnWolRequestReceived);
  stanza_tasks_.app_list_in->SignalAppListUpdate.connect(this, &JingleEngine::OnAppListReceived);
  stanza_tasks_.current_app_in->SignalCurrentAppUpdate.connect(this, &JingleEngine::OnCurrentAppReceived);
  stanza_tasks_.execute_request_in->SignalExecuteRequest.connect(this, &JingleEngine::OnExecuteRequestReceived);
  stanza_tasks_.StartAll();

  {
    std::lock_guard<std::mutex> lock(jid_mutex_);
    status_.jid = client_->jid();
  }
  status_.available = true;
  status_.capsMatched = true;
  // A failed discovery leaves that MAC text empty in the presence.
  status_.hostMacAddress = MacText(discover_my_primary_mac, 0);
  status_.routerMacAddress = MacText(discover_router_mac, 1);
  buzz::StartStatusOut(client_, status_);

  jingle_info_task_ = new buzz::JingleInfoTask(client_);
  jingle_info_task_->RefreshJingleInfoNow();
  jingle_info_task_->SignalJingleInfo.connect(this, &JingleEngine::OnJingleInfo);
  jingle_info_task_->Start();

  // A successful sign-in ends any earlier failure and wait.
  ClearFailure();
  // Before the signed-in report: the host arms its first connector then.
  tunnels_.StartSession(client_, thread_.get());
  ChangeLocalStatus(JingleLoginStateSignedIn, JingleErrorNone);

  // The keep-alive starts last, once the session has been reported signed in.
  ping_task_ = new buzz::PingTask(client_, thread_.get(), kPingPeriodMs, kPingTimeoutMs);
  ping_task_->SignalTimeout.connect(this, &JingleEngine::OnPongTimeout);
  ping_task_->Start();
}

void JingleEngine::OnJingleInfo(const std::string& relay_token, const std::vector<std::string>& relay_hosts,
                                const std::vector<talk_base::SocketAddress>& stun_hosts) {
  // Only the counts and whether a token exists are logged, never the hosts or the token.
  LOG(LS_INFO) << "Relay information: " << relay_hosts.size() << " relay and " << stun_hosts.size()
               << " STUN hosts" << (relay_token.empty() ? "" : ", with a token");
  tunnels_.SetRelayInfo(relay_token, relay_hosts, stun_hosts);
}

// Example: after a ping timeout, OnPongTimeout has set error_ and the flag. error_ then stays
// JingleErrorPingTimeout instead of taking the client's error, and the flag is reset for the next
// session.
void JingleEngine::OnSignOut() {
  // Only the client goes: running tunnels need no XMPP stream, and the
  // session objects stay until the next sign-in or sign-out.
  if (ping_timed_out_)
    ping_timed_out_ = false;
  else
    error_ = GetSubError();
  // Any client error is also reported as an XMPP server failure against the account's domain,
  // carrying the client's error text.
  if (client_ && client_->GetError(nullptr) != buzz::XmppEngine::ERROR_NONE) {
    ServerFailure failure;
    failure.kind = ServerFailure::kXmpp;
    failure.host = account_jid_.domain();
    failure.detail = client_->GetErrorText();
    OnSocketFailure(failure);
  }
  // The client's tasks go with it; the pump stays until the next sign-in or sign-out.
  client_ = nullptr;
  jingle_info_task_ = nullptr;
  ping_task_ = nullptr;
  stanza_tasks_ = {};
  Reconnect();
}

void JingleEngine::Reconnect() {
  // Bad credentials never retry. Any other error retries every second for as long as the target is
  // stay-signed-in.
  if (login_target_ == JingleLoginTargetStaySignedIn && error_ != JingleErrorBadCredentials) {
    ChangeLocalStatus(JingleLoginStateReconnecting, error_);
    thread_->PostDelayed(kReconnectDelayMs, this, JingleMessageSignIn);
  } else {
    ChangeLocalStatus(JingleLoginStateSignedOut, error_);
  }
}

void JingleEngine::SignOut() { Cleanup(); }

void JingleEngine::Cleanup() {
  // A signed-in session is not reported here: DoDisconnect below closes its client, and OnSignOut
  // then reports and runs Reconnect. After a ping timeout the target is still stay-signed-in, so
  // that path ends in reconnecting.
  if (login_state_ != JingleLoginStateSignedIn) ChangeLocalStatus(JingleLoginStateSignedOut, JingleErrorNone);
  tunnels_.EndSession();
  if (pump_) {
    // An open client reports its close from inside, which runs OnSignOut.
    pump_->DoDisconnect();
    pump_.reset();
  }
  {
    // The lookup, if one waited, went with the pump's socket.
    std::lock_guard<std::mutex> lock(failure_mutex_);
    waiting_ = ServerFailure();
  }
  client_ = nullptr;
  jingle_info_task_ = nullptr;
  ping_task_ = nullptr;
  stanza_tasks_ = {};
  talk_base::CleanupSSL();
  traffic_log_.Release();
}

void JingleEngine::OnPongTimeout() {
  error_ = JingleErrorPingTimeout;
  ping_timed_out_ = true;
  // The sign-out is posted to the engine thread, where Cleanup ends the session.
  thread_->Post(this, JingleMessageSignOut);
}

void JingleEngine::ChangeLocalStatus(JingleLoginState_ state, int error) {
  // An error of -1 keeps the current one. When the result is none and a client exists, the
  // client's own error is taken. The delegate hears of every call.
  login_state_ = state;
  if (error >= 0) error_ = error;
  if (error_ == JingleErrorNone && client_) error_ = GetSubError();
  delegate_->OnLoginStateChange();
}

int JingleEngine::GetSubError() {
  if (!client_) return JingleErrorNone;
  switch (client_->GetError(nullptr)) {
    case buzz::XmppEngine::ERROR_UNAUTHORIZED: return JingleErrorBadCredentials;
    case buzz::XmppEngine::ERROR_CONNECTION_CLOSED: return JingleErrorConnectionLost;
    case buzz::XmppEngine::ERROR_DOCUMENT_CLOSED: return JingleErrorSignedInElsewhere;
    case buzz::XmppEngine::ERROR_SOCKET: return JingleErrorConnectionLost;
    case buzz::XmppEngine::ERROR_NETWORK_TIMEOUT: return JingleErrorNetworkTimeout;
    // Any other code passes through as the client's raw error number.
    default: return client_->GetError(nullptr);
  }
}

void JingleEngine::Log(std::string text) { delegate_->OnLog(std::move(text)); }

ServerFailure JingleEngine::GetServerFailure() const {
  std::lock_guard<std::mutex> lock(failure_mutex_);
  return failure_;
}

// Returns true only when the current session is waiting on something, and that wait then becomes
// the recorded failure. A wait from an older request, or no wait at all, leaves failure_ as it
// was.
bool JingleEngine::LoginTimedOut() {
  std::lock_guard<std::mutex> lock(failure_mutex_);
  if (waiting_.kind == ServerFailure::kNone || session_request_ != sign_in_requests_) return false;
  failure_ = waiting_;
  return true;
}

// Adds the account's domain and the session's connection method to a failure reported by the
// socket or the client.
ServerFailure JingleEngine::Completed(const ServerFailure& failure) const {
  ServerFailure completed = failure;
  completed.domain = account_jid_.domain();
  completed.method = session_method_;
  return completed;
}

void JingleEngine::OnSocketFailure(const ServerFailure& failure) { RecordFailure(Completed(failure)); }

void JingleEngine::OnWaiting(const ServerFailure* waiting) {
  // A null wait clears the waiting record.
  const ServerFailure completed = waiting ? Completed(*waiting) : ServerFailure();
  std::lock_guard<std::mutex> lock(failure_mutex_);
  if (session_request_ == sign_in_requests_) waiting_ = completed;
}

void JingleEngine::RecordFailure(const ServerFailure& failure) {
  {
    std::lock_guard<std::mutex> lock(failure_mutex_);
    // A failure of a session started by an earlier request is neither stored nor reported.
    if (session_request_ != sign_in_requests_) return;
    failure_ = failure;
    // The failure ended whatever the session waited for.
    waiting_ = ServerFailure();
  }
  // The delegate is called only after the lock is released.
  delegate_->OnServerFailure(failure);
}

void JingleEngine::ClearFailure() {
  std::lock_guard<std::mutex> lock(failure_mutex_);
  failure_ = ServerFailure();
  waiting_ = ServerFailure();
}

void JingleEngine::LogInput(const char* data, int length) { traffic_log_.LogInput(data, length); }

void JingleEngine::LogOutput(const char* data, int length) { traffic_log_.LogOutput(data, length); }

void JingleEngine::Sender::OnMessage(talk_base::Message* msg) {
  // The message data is taken over and deleted here once its function has run; a message without
  // data does nothing.
  auto* work = static_cast<talk_base::TypedMessageData<std::function<void()>>*>(msg->pdata);
  if (work) work->data()();
  delete work;
}

template <typename Record>
void JingleEngine::SendRecord(const Record& record) {
  // Sends are dropped unless the engine is signed in. The record is copied into the posted
  // function, and the state is checked again on the engine thread because it may have changed by
  // the time the function runs.
  if (login_state_ != JingleLoginStateSignedIn || !thread_) return;
  ensureThread();
  // The client and its task tree belong to the engine thread; a sign-out
  // may be tearing them down right now.
  thread_->Post(&sender_, 0, new talk_base::TypedMessageData<std::function<void()>>([this, record] {
    if (login_state_ != JingleLoginStateSignedIn || !client_) return;
    buzz::StartOut(client_, record);
  }));
}

// Each record type goes out through the buzz::StartOut overload for that type.
void JingleEngine::SendAppList(const buzz::AvailableList& list) { SendRecord(list); }
void JingleEngine::SendAppList(const buzz::AppList& list) { SendRecord(list); }
void JingleEngine::SendActiveAppList(const buzz::ActiveList& list) { SendRecord(list); }
void JingleEngine::SendCurrentApplication(const buzz::CurrentApplication& app) { SendRecord(app); }
void JingleEngine::SendExecuteRequest(const buzz::ExecuteRequest& request) { SendRecord(request); }
void JingleEngine::SendWolRequest(const buzz::Wol& request) { SendRecord(request); }
void JingleEngine::SendChatRequestToRemoteJID(std::string) {}

// Incoming stanzas are handed to the delegate as they arrive, on the thread that runs the stanza
// tasks.
void JingleEngine::OnStatusUpdate(const buzz::Status& status) { delegate_->OnRemoteStatusChange(status); }
void JingleEngine::OnWolRequestReceived(const buzz::Wol& request) { delegate_->OnWolRequest(request); }
void JingleEngine::OnAppListReceived(const buzz::AvailableList& list) { delegate_->OnAppListUpdate(list); }
void JingleEngine::OnCurrentAppReceived(const buzz::CurrentApplication& app) { delegate_->OnCurrentAppUpdate(app); }
void JingleEngine::OnExecuteRequestReceived(const buzz::ExecuteRequest& request) {
  delegate_->OnExecuteRequest(request);
}
