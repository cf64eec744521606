// A JingleClientDelegate that records what reaches it, for the facade's tests.
#pragma once

#include "JingleClient.h"

#include <QCoreApplication>
#include <QThread>
#include <QVariant>

#include <atomic>
#include <ostream>
#include <functional>
#include <thread>
#include <vector>

namespace facade_test {

struct Event {
    QString name;
    QVariant payload;
    bool onClientThread = false;
};

// Main thread only, except the implements...() queries, which come from the engine thread.
class RecordingClientDelegate : public JingleClientDelegate {
public:
    // Which optional operations this delegate takes.
    bool takesLogs = true;
    bool takesAppLists = true;
    bool takesCurrentApps = true;
    bool takesStateReports = false;
    bool takesServerFailures = true;
    // Runs inside OnTunnelAccepted, before it is recorded.
    std::function<void(const QVariantMap&)> onTunnelAccepted;

    std::vector<Event> events;
    mutable std::atomic<int> implementsQueries {0};
    mutable std::atomic<bool> queriedOffClientThread {false};

    void OnLoginStateChange() override { add(QStringLiteral("OnLoginStateChange"), {}); }
    // Payload: the reported state and error.
    void OnLoginStateReported(int state, int error) override
    {
        add(QStringLiteral("OnLoginStateReported"), QVariantList{state, error});
    }
    bool implementsOnLoginStateReported() const override { return takesStateReports; }
    void OnRemoteStatusChange(const QVariantMap& status) override { add(QStringLiteral("OnRemoteStatusChange"), status); }
    void OnJingleListenerStopped() override { add(QStringLiteral("OnJingleListenerStopped"), {}); }
    void OnLocalListening(const QVariantMap& listening) override { add(QStringLiteral("OnLocalListening"), listening); }
    void OnTunnelAccepted(const QVariantMap& tunnel) override
    {
        if (onTunnelAccepted)
            onTunnelAccepted(tunnel);
        add(QStringLiteral("OnTunnelAccepted"), tunnel);
    }
    void OnTunnelClosed(int delegateID) override { add(QStringLiteral("OnTunnelClosed"), delegateID); }
    void OnExecuteRequest(const QString& request) override { add(QStringLiteral("OnExecuteRequest"), request); }
    void OnAppListUpdate(const QVariantMap& applications) override { add(QStringLiteral("OnAppListUpdate"), applications); }
    bool implementsOnAppListUpdate() const override { return queried(takesAppLists); }
    void OnCurrentAppUpdate(const QString& name) override { add(QStringLiteral("OnCurrentAppUpdate"), name); }
    bool implementsOnCurrentAppUpdate() const override { return queried(takesCurrentApps); }
    void OnLog(const QString& text) override { add(QStringLiteral("OnLog"), text); }
    bool implementsOnLog() const override { return queried(takesLogs); }
    // Payload: the failure's host, then its words.
    void OnServerConnectionFailure(const ServerConnectionFailure& failure) override
    {
        add(QStringLiteral("OnServerConnectionFailure"), QStringList{failure.host, failure.text()});
    }
    bool implementsOnServerConnectionFailure() const override { return queried(takesServerFailures); }

    int count(const QString& name) const
    {
        int n = 0;
        for (const Event& e : events)
            n += e.name == name;
        return n;
    }
    std::vector<QVariant> payloads(const QString& name) const
    {
        std::vector<QVariant> out;
        for (const Event& e : events)
            if (e.name == name)
                out.push_back(e.payload);
        return out;
    }
    bool allOnClientThread() const
    {
        for (const Event& e : events)
            if (!e.onClientThread)
                return false;
        return true;
    }

private:
    void add(const QString& name, const QVariant& payload)
    {
        events.push_back({name, payload, QThread::currentThread() == QCoreApplication::instance()->thread()});
    }
    bool queried(bool answer) const
    {
        ++implementsQueries;
        if (QThread::currentThread() == QCoreApplication::instance()->thread())
            queriedOffClientThread = false;
        else
            queriedOffClientThread = true;
        return answer;
    }
};

} // namespace facade_test

// Readable failure messages for the payloads.
inline void PrintTo(const QVariant& v, std::ostream* os)
{
    *os << v.toString().toStdString();
}
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}
inline void PrintTo(const QVariantMap& m, std::ostream* os)
{
    *os << "{";
    for (auto it = m.begin(); it != m.end(); ++it)
        *os << " " << it.key().toStdString() << "=" << it.value().toString().left(80).toStdString();
    *os << " }";
}
