#include "xmpppump.h"

#include <algorithm>

#include "talk/base/logging.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "talk/xmpp/asyncsocket.h"
#include "talk/xmpp/prexmppauth.h"

XmppPump::XmppPump(XmppPumpNotify* notify) : client_(new buzz::XmppClient(this)), notify_(notify) {}

// The runner's destructor aborts and deletes the client and its tasks; the
// handler's withdraws wake-ups still queued for us.
XmppPump::~XmppPump() = default;

void XmppPump::DoLogin(const buzz::XmppClientSettings& settings, buzz::AsyncSocket* socket,
                       buzz::PreXmppAuth* auth) {
  OnStateChange(buzz::XmppEngine::STATE_START);
  if (AllChildrenDone()) {
    delete socket;
    delete auth;
    return;
  }
  client_->SignalStateChange.connect(this, &XmppPump::OnStateChange);
  client_->Connect(settings, "", socket, auth);
  client_->Start();
}

void XmppPump::DoDisconnect() {
  if (!AllChildrenDone()) client_->Disconnect();
  OnStateChange(buzz::XmppEngine::STATE_CLOSED);
}

buzz::XmppReturnStatus XmppPump::SendStanza(const buzz::XmlElement* stanza) {
  if (AllChildrenDone()) return buzz::XMPP_RETURN_BADSTATE;
  return client_->SendStanza(stanza);
}

void XmppPump::OnStateChange(buzz::XmppEngine::State state) {
  if (state_ == state) return;
  state_ = state;
  if (notify_) notify_->OnStateChange(state);
}

namespace {
enum { MSG_WAKE = 0, MSG_TIMEOUT = 1 };
}  // namespace

void XmppPump::WakeTasks() {
  talk_base::Thread* thread = talk_base::ThreadManager::CurrentThread();
  if (!thread) {
    LOG(LS_ERROR) << "XMPP task woken on a thread without a library thread";
    return;
  }
  thread->Post(this, MSG_WAKE);
}

void XmppPump::OnTimeoutChange() {
  talk_base::Thread* thread = talk_base::ThreadManager::CurrentThread();
  if (!thread) return;
  thread->Clear(this, MSG_TIMEOUT);
  const int64 next = next_task_timeout();
  if (next == 0) return;
  const int64 delay = std::max<int64>(next - CurrentTime(), 0);
  thread->PostDelayed(static_cast<int>(std::min<int64>(delay, 1 << 30)), this, MSG_TIMEOUT);
}

// The 32-bit clock would jump back to 0 after 49.7 days and stall every task
// time-out armed before the wrap; the runner needs a clock that only grows.
int64 XmppPump::CurrentTime() { return talk_base::TimeMillis(); }

void XmppPump::OnMessage(talk_base::Message*) { RunTasks(); }
