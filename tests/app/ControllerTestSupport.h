#pragma once

// The connection controller's test world: a private settings folder with an
// account, a stand-in Screen Sharing script, discovery without a reachable
// Avahi (unless the test brings one), short timers, and a delegate that records
// what the window would have drawn. Every test runs in its own process, so each
// gets a fresh controller singleton.

#include "ConnectionManager.h"
#include "OptionsManager.h"
#include "ServiceFinder.h"
#include "StateVariable.h"

#include "AvahiNamespace.h"
#include "JingleClient.h"
#include "Logger.h"
#include "QtTestApp.h"
#include "SettingsTestRoot.h"

#include <gtest/gtest.h>

#include <QList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <chrono>
#include <cstdlib>
#include <memory>

namespace corvane::test {

// Returns once everything posted to the engine thread so far has run; false
// when the engine has no thread yet (it never signed in).
bool engineThreadBarrier(JingleClient& client);

// One rendering the window would make: the five steps (state and value), the
// countdown and the engine's login state.
struct Snapshot {
    QString text;
    int timeLeft = 0;
    int loginState = 0;
};

inline QString stepText(const StateVariable& v)
{
    static const char* const names[] = {"-", "u", ""};
    const int s = v.currentState();
    if (s == StateVariable::StateVariableKnown)
        return v.value() ? QStringLiteral("Y") : QStringLiteral("N");
    return QString::fromLatin1(s >= 0 && s < 2 ? names[s] : "!");
}

// "cred lock vnc ssh probe": '-' not started, 'u' updating, 'Y'/'N' known.
inline QString stepsText(const ConnectionManager& cm)
{
    return stepText(cm.credentialsValidated()) + stepText(cm.loggedInOnlyOnce()) + stepText(cm.vncServiceFound()) +
           stepText(cm.sshServiceFound()) + stepText(cm.vncServiceProbed());
}

class RecordingWindow : public ConnectionManagerDelegate {
public:
    explicit RecordingWindow(ConnectionManager* cm)
        : _cm(cm)
    {
    }
    void connectionStateChanged() override
    {
        events.append(QStringLiteral("changed"));
        snapshots.append({stepsText(*_cm), _cm->timeLeftUntilReconnect(), _cm->getJingleLoginState()});
    }
    void localServicesNotReady() override
    {
        events.append(QStringLiteral("notReady"));
        ++notReady;
    }
    // The distinct step texts in the order seen (repeats in a row collapsed).
    QStringList stepHistory() const
    {
        QStringList out;
        for (const Snapshot& s : snapshots)
            if (out.isEmpty() || out.last() != s.text)
                out.append(s.text);
        return out;
    }
    QList<int> countdownHistory() const
    {
        QList<int> out;
        for (const Snapshot& s : snapshots)
            if (s.timeLeft > 0 && (out.isEmpty() || out.last() != s.timeLeft))
                out.append(s.timeLeft);
        return out;
    }
    QList<int> loginStateHistory() const
    {
        QList<int> out;
        for (const Snapshot& s : snapshots)
            if (out.isEmpty() || out.last() != s.loginState)
                out.append(s.loginState);
        return out;
    }

    QStringList events;
    QList<Snapshot> snapshots;
    int notReady = 0;

private:
    ConnectionManager* _cm;
};

// A TCP server on 127.0.0.1 that accepts and never says a word: a VNC server
// or an XMPP service that hangs. closeAll() ends the accepted connections.
class SilentServer {
public:
    SilentServer()
    {
        EXPECT_TRUE(_server.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));
        QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
            while (QTcpSocket* s = _server.nextPendingConnection())
                _accepted.append(s);
        });
    }
    quint16 port() const { return _server.serverPort(); }
    int accepted() const { return int(_accepted.size()); }
    void closeAll()
    {
        for (QTcpSocket* s : _accepted)
            s->abort();
    }

private:
    QTcpServer _server;
    QList<QTcpSocket*> _accepted;
};

class ControllerWorld {
public:
    ControllerWorld()
    {
        qtTestApp();
        // Discovery finds no Avahi there (unless a test brings its own bus) and
        // answers "not found" at its lookup timer.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", AvahiNamespace::systemBusAddress().c_str(), 1);
        ServiceFinder::timings().lookupTimeout = std::chrono::milliseconds(300);
        setScreenSharingRunning(false);
        om = OptionsManager::sharedOptionsManager();
        om->setUsername(QStringLiteral("alice@localhost"));
        om->setPassword(QStringLiteral("pw-Contr0ller"));
    }

    // The engine thread runs until the process ends; leave it signed out and
    // idle so that it is not in the middle of a TLS set-up while the process
    // tears its libraries down.
    ~ControllerWorld()
    {
        if (!cm)
            return;
        cm->setDelegate(nullptr);
        cm->jingleClient()->setLoginTarget(0);
        if (engineThreadBarrier(*cm->jingleClient())) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return cm->getJingleLoginState() == 0; }, 30000));
        }
    }

    // Creates the controller (first use) with the recording window as delegate.
    ConnectionManager* controller()
    {
        if (!cm) {
            cm = ConnectionManager::sharedConnectionManager();
            window = std::make_unique<RecordingWindow>(cm);
            cm->setDelegate(window.get());
        }
        return cm;
    }

    // The stand-in Screen Sharing script answers "status" as running or not.
    void setScreenSharingRunning(bool running)
    {
        root.writeFile("resources/mac_screen_sharing_control.pl",
                       QByteArray("if (@ARGV && $ARGV[0] eq 'status') { print \"") +
                           (running ? "enabled" : "disabled") + "\\n\"; }\nexit 0;\n");
    }

    QString log() const { return root.logSinceStart(); }
    qsizetype logCount(const QString& line) const { return log().count(line); }
    bool waitForLog(const QString& line, int count = 1, int ms = 60000) const
    {
        return QTest::qWaitFor([&] { return logCount(line) >= count; }, ms);
    }
    // The lines of interest in the order logged, each once per occurrence.
    QStringList logLines(const QStringList& wanted) const
    {
        QStringList out;
        for (const QString& line : log().split(QLatin1Char('\n'))) {
            for (const QString& w : wanted)
                if (line.contains(w)) {
                    out.append(w);
                    break;
                }
        }
        return out;
    }
    QString shortLockPath() const { return root.path("root/tmp/alice@localhost.CorvaneLock"); }

    SettingsTestRoot root;
    OptionsManager* om = nullptr;
    ConnectionManager* cm = nullptr;
    std::unique_ptr<RecordingWindow> window;
};

} // namespace corvane::test
