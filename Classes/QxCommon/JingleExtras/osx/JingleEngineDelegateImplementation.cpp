/*
 * Bridges engine callbacks, made on the engine thread, to the facade's delegate on the client
 * thread. Every callback converts the engine's record into a Qt payload and hands it to forward().
 * forward() posts a lambda to a QObject living on the client thread; Qt runs the posted calls
 * there in posting order. A Hub shared by the lambdas carries a closed flag, a mutex and a
 * condition variable. Once shutDown() sets the flag, nothing more is posted or delivered.
 * OnTunnelAccepted is the one callback that waits for delivery, and shutDown() also releases that
 * wait.
 */
#include "JingleEngineDelegateImplementation.h"

#include "CrossThreadCall.h"
#include "JingleClient.h"
#include "MACAddress.h"
#include "WOLManager.h"

#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QThread>

#include <condition_variable>
#include <mutex>

// What the engine thread and the client thread share. The context object lives
// on the client thread and carries the queued calls there; once closed, no
// call is queued or delivered and every waiter returns.
struct JingleEngineDelegateImplementation::Hub {
    // Guards closed and every done flag, so the waiter and the delivering lambda see the same
    // values.
    std::mutex mutex;
    std::condition_variable handled;
    bool closed = false;
    // Created in the constructor, which runs on the client thread, so the context and every call
    // queued on it belong to that thread.
    std::unique_ptr<QObject> context;
};

namespace {

QString text(const std::string& bytes)
{
    // Uses an explicit length, so embedded zero bytes survive, and invalid UTF-8 becomes U+FFFD.
    return QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
}

} // namespace

JingleEngineDelegateImplementation::JingleEngineDelegateImplementation(JingleClient* facade)
    : _facade(facade)
    , _clientThread(QThread::currentThread())
    , _hub(std::make_shared<Hub>())
{
    // Queued lambdas keep the Hub alive through their shared_ptr copy, but the context is reset in
    // the destructor. Qt discards events still posted to it then.
    _hub->context = std::make_unique<QObject>();
}

JingleEngineDelegateImplementation::~JingleEngineDelegateImplementation()
{
    shutDown();
    // Queued calls still posted to the context go with it.
    _hub->context.reset();
    disconnect_all();
}

// Setting closed under the lock and notifying afterwards means a waiter either sees closed in its
// predicate or is woken by this notify.
void JingleEngineDelegateImplementation::shutDown()
{
    {
        std::lock_guard<std::mutex> lock(_hub->mutex);
        _hub->closed = true;
    }
    _hub->handled.notify_all();
}

void JingleEngineDelegateImplementation::forward(std::function<void(JingleClientDelegate*)> call, bool wait)
{
    // The lambda captures copies of the facade pointer and the Hub pointer, not this.
    JingleClient* const facade = _facade;
    const std::shared_ptr<Hub> hub = _hub;
    // On the client thread a waiting forward would block the very event loop that must run the
    // call, so the call runs inline instead. Delegate calls can therefore be reentrant here.
    if (wait && QThread::currentThread() == _clientThread) {
        // Waiting here for our own event loop would never end.
        if (JingleClientDelegate* delegate = facade->delegate())
            call(delegate);
        return;
    }
    // done is shared between the waiter and the lambda, so each sees the other's update even
    // though the lambda outlives this frame.
    auto done = std::make_shared<bool>(false);
    {
        std::lock_guard<std::mutex> lock(hub->mutex);
        // Checking closed and posting under one lock means shutDown() cannot slip in between. Once
        // it returns, nothing new is queued.
        if (hub->closed)
            return;
        QMetaObject::invokeMethod(
            hub->context.get(),
            CrossThreadCall([facade, hub, done, call = std::move(call)] {
                {
                    // shutDown() also runs on the client thread, so closed cannot change between
                    // this check and the delegate call below.
                    std::lock_guard<std::mutex> lock(hub->mutex);
                    if (hub->closed)
                        return;
                }
                // The delegate read when the call runs: one unset meanwhile gets nothing.
                if (JingleClientDelegate* delegate = facade->delegate())
                    call(delegate);
                {
                    // done is set under the mutex so the waiter's predicate check cannot miss this
                    // notify.
                    std::lock_guard<std::mutex> lock(hub->mutex);
                    *done = true;
                }
                hub->handled.notify_all();
            }),
            Qt::QueuedConnection);
    }
    if (!wait)
        return;
    std::unique_lock<std::mutex> lock(hub->mutex);
    // Returns when the lambda has run, or when shutDown() closes the Hub. A call that is discarded
    // while closed still ends the wait through closed.
    hub->handled.wait(lock, [&] { return *done || hub->closed; });
}

void JingleEngineDelegateImplementation::OnLoginStateChange()
{
    // The early return saves reading state for nobody; the delegate is read again when the report
    // runs.
    if (!_facade->delegate())
        return;
    // Read now, on the engine thread, right after the engine set them: by the
    // time the report runs on the client thread the engine may have moved on.
    const int state = _facade->getLoginState();
    const int error = _facade->getError();
    forward(
        [state, error](JingleClientDelegate* d) {
            // The delegate is asked at delivery time, so a delegate swapped in meanwhile gets
            // whichever form it takes.
            if (d->implementsOnLoginStateReported())
                d->OnLoginStateReported(state, error);
            else
                d->OnLoginStateChange();
        },
        false);
}

void JingleEngineDelegateImplementation::OnRemoteStatusChange(buzz::Status status)
{
    if (!_facade->delegate())
        return;
    forward([payload = remoteStatusDictionary(status)](JingleClientDelegate* d) { d->OnRemoteStatusChange(payload); },
            false);
}

void JingleEngineDelegateImplementation::OnWolRequest(buzz::Wol request)
{
    // The request is handled entirely on the engine thread and never reaches the delegate.
    WOLManager::sendWakeOnLanTo(MACAddress(text(request.targetMacAddress)));
}

void JingleEngineDelegateImplementation::OnAppListUpdate(buzz::AvailableList list)
{
    JingleClientDelegate* delegate = _facade->delegate();
    // The first check avoids building the map for a delegate that doesn't want it. The check
    // inside the lambda covers a different delegate set before delivery.
    if (!delegate || !delegate->implementsOnAppListUpdate())
        return;
    forward(
        [payload = applicationMap(list)](JingleClientDelegate* d) {
            if (d->implementsOnAppListUpdate())
                d->OnAppListUpdate(payload);
        },
        false);
}

void JingleEngineDelegateImplementation::OnExecuteRequest(buzz::ExecuteRequest request)
{
    if (!_facade->delegate())
        return;
    forward([payload = text(request.requestText)](JingleClientDelegate* d) { d->OnExecuteRequest(payload); }, false);
}

void JingleEngineDelegateImplementation::OnCurrentAppUpdate(buzz::CurrentApplication application)
{
    JingleClientDelegate* delegate = _facade->delegate();
    if (!delegate || !delegate->implementsOnCurrentAppUpdate())
        return;
    forward(
        [payload = text(application.currentAppName)](JingleClientDelegate* d) {
            if (d->implementsOnCurrentAppUpdate())
                d->OnCurrentAppUpdate(payload);
        },
        false);
}

void JingleEngineDelegateImplementation::OnTunnelAccepted(std::string jid, int delegateID)
{
    if (!_facade->delegate())
        return;
    // The only forward made with wait = true: the engine thread blocks until the delegate has
    // handled the tunnel.
    forward([payload = tunnelDictionary(jid, delegateID)](JingleClientDelegate* d) { d->OnTunnelAccepted(payload); },
            true);
}

void JingleEngineDelegateImplementation::OnTunnelClosed(int delegateID)
{
    if (!_facade->delegate())
        return;
    forward([delegateID](JingleClientDelegate* d) { d->OnTunnelClosed(delegateID); }, false);
}

void JingleEngineDelegateImplementation::OnJingleListenerStopped()
{
    if (!_facade->delegate())
        return;
    forward([](JingleClientDelegate* d) { d->OnJingleListenerStopped(); }, false);
}

void JingleEngineDelegateImplementation::OnLocalListening(int port, int delegateID)
{
    if (!_facade->delegate())
        return;
    forward([payload = listeningDictionary(port, delegateID)](JingleClientDelegate* d) { d->OnLocalListening(payload); },
            false);
}

void JingleEngineDelegateImplementation::OnLog(std::string logText)
{
    // The engine logs a great deal; no string is built for a delegate that
    // does not take it.
    JingleClientDelegate* delegate = _facade->delegate();
    // Skipping early matters here because OnLog may run on any thread and very often.
    if (!delegate || !delegate->implementsOnLog())
        return;
    forward(
        [payload = text(logText)](JingleClientDelegate* d) {
            if (d->implementsOnLog())
                d->OnLog(payload);
        },
        false);
}

void JingleEngineDelegateImplementation::OnServerFailure(ServerFailure failure)
{
    JingleClientDelegate* delegate = _facade->delegate();
    if (!delegate || !delegate->implementsOnServerConnectionFailure())
        return;
    forward(
        [payload = JingleClient::serverConnectionFailure(failure)](JingleClientDelegate* d) {
            if (d->implementsOnServerConnectionFailure())
                d->OnServerConnectionFailure(payload);
        },
        false);
}

QVariantMap JingleEngineDelegateImplementation::remoteStatusDictionary(const buzz::Status& s)
{
    static const QString kUpgradeRequired = QStringLiteral("Upgrade Required");
    QVariantMap d;
    d.insert(QStringLiteral("jid"), text(s.jid.Str()));
    d.insert(QStringLiteral("bareJID"), text(s.jid.BareJid().Str()));
    // A peer needing an upgrade reports the fixed text in place of its host name.
    d.insert(QStringLiteral("nickname"), s.needsUpgrade ? kUpgradeRequired : text(s.hostname));
    d.insert(QStringLiteral("ostype"), text(s.ostype));
    d.insert(QStringLiteral("available"), s.available);
    d.insert(QStringLiteral("isServer"), s.isServer);
    d.insert(QStringLiteral("isClient"), s.isClient);
    d.insert(QStringLiteral("sshEnabled"), s.sshEnabled);
    d.insert(QStringLiteral("sshUsername"), text(s.sshUsername));
    // sshTunnelPort is sent as text, not as a number.
    d.insert(QStringLiteral("sshTunnelPort"), text(s.sshTunnelPort));
    d.insert(QStringLiteral("autoManageVNCPwd"), s.autoManageVNCPwd);
    d.insert(QStringLiteral("encryptionEnabled"), s.encryptionEnabled);
    d.insert(QStringLiteral("colorSettings"), text(s.colorSettings));
    d.insert(QStringLiteral("hostMacAddress"), text(s.hostMacAddress));
    d.insert(QStringLiteral("routerMacAddress"), text(s.routerMacAddress));
    d.insert(QStringLiteral("supportsDHAuthentication"), s.supportsDHAuthentication);
    d.insert(QStringLiteral("macUsername"), text(s.macUsername));
    d.insert(QStringLiteral("vncVersion"), text(s.vncVersion));
    d.insert(QStringLiteral("osVersion"), text(s.osVersion));
    d.insert(QStringLiteral("hostId"), text(s.hostId));
    return d;
}

QVariantMap JingleEngineDelegateImplementation::applicationMap(const buzz::AvailableList& list)
{
    QVariantMap map;
    for (const buzz::AvailableApplication& app : list.availableApps)
        map.insert(text(app.appId), text(app.displayName));
    return map;
}

QVariantMap JingleEngineDelegateImplementation::tunnelDictionary(const std::string& jid, int delegateID)
{
    // The QVariantMap is built from an initializer list; delegateID is stored as an int QVariant.
    return {{QStringLiteral("jid"), text(jid)}, {QStringLiteral("delegateID"), delegateID}};
}

QVariantMap JingleEngineDelegateImplementation::listeningDictionary(int port, int delegateID)
{
    return {{QStringLiteral("port"), port}, {QStringLiteral("delegateID"), delegateID}};
}
