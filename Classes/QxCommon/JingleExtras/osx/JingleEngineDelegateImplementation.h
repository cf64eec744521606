#pragma once

// The engine's signals have an emit() of their own, which Qt's keyword macro
// would rewrite when a Qt header came first.
#pragma push_macro("emit")
#undef emit
#include "JingleEngine.h"
#pragma pop_macro("emit")

#include <QVariantMap>

#include <functional>
#include <memory>

class JingleClient;
class JingleClientDelegate;
class QObject;
class QThread;

// The engine's delegate inside the facade: turns each engine callback into a
// call on the facade's current delegate on the client thread (the thread that
// created it), queued behind the calls before it. Runs on the engine thread
// (OnLog on whichever thread logs) and touches nothing of the host but the
// facade's delegate pointer and the engine's state getters.
class JingleEngineDelegateImplementation : public JingleEngineDelegate {
public:
    // Created on the client thread by the facade, which outlives it.
    explicit JingleEngineDelegateImplementation(JingleClient* facade);
    // Client thread; after shutDown() and after the engine is gone.
    ~JingleEngineDelegateImplementation() override;

    // Carries the state and error the engine has just set, read here, to a
    // delegate that takes them (OnLoginStateReported).
    void OnLoginStateChange() override;
    void OnRemoteStatusChange(buzz::Status status) override;
    // Served here on the engine thread: one magic packet, the delegate is not told.
    void OnWolRequest(buzz::Wol request) override;
    void OnAppListUpdate(buzz::AvailableList list) override;
    void OnExecuteRequest(buzz::ExecuteRequest request) override;
    void OnCurrentAppUpdate(buzz::CurrentApplication application) override;
    // Returns once the client thread has handled it; called there, it runs at once.
    void OnTunnelAccepted(std::string jid, int delegateID) override;
    void OnTunnelClosed(int delegateID) override;
    void OnJingleListenerStopped() override;
    void OnLocalListening(int port, int delegateID) override;
    void OnLog(std::string text) override;
    void OnServerFailure(ServerFailure failure) override;

    // Client thread, before the engine is destroyed: releases an engine thread
    // waiting in OnTunnelAccepted and stops every later forward.
    void shutDown();

    // The payloads, built from the engine's records.
    static QVariantMap remoteStatusDictionary(const buzz::Status& status);
    static QVariantMap applicationMap(const buzz::AvailableList& list);
    static QVariantMap tunnelDictionary(const std::string& jid, int delegateID);
    static QVariantMap listeningDictionary(int port, int delegateID);

private:
    struct Hub;
    // Queues call for the client thread; with wait, returns once it has run
    // (or the facade is going away).
    void forward(std::function<void(JingleClientDelegate*)> call, bool wait);

    JingleClient* const _facade;
    QThread* const _clientThread;
    std::shared_ptr<Hub> _hub;
};
