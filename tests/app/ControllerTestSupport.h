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
#include "ChildProcess.h"
#include "JingleClient.h"
#include "Logger.h"
#include "ProsodyServer.h"
#include "QtTestApp.h"
#include "ScopedEnv.h"
#include "TestCA.h"
#include "Wait.h"
#include "SettingsTestRoot.h"
#include "XvncServer.h"

#include <gtest/gtest.h>

#include <QList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

// Readable test failures for texts and lists of texts.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace corvane::test {

// Returns once everything posted to the engine thread so far has run; false
// when the engine has no thread yet (it never signed in).
bool engineThreadBarrier(JingleClient& client);

// Another resource of an account (a phone) on its own library thread, signed
// in over STARTTLS to 127.0.0.1:port; it announces itself as an available
// client and records every status presence it hears, as texts by field name
// ("jid", "hostname", "isServer" as "1"/"0", ...).
class AccountPhone {
public:
    using Status = std::map<std::string, std::string>;
    AccountPhone(std::uint16_t port, const std::string& user, const std::string& domain, const std::string& password);
    ~AccountPhone();
    AccountPhone(const AccountPhone&) = delete;
    AccountPhone& operator=(const AccountPhone&) = delete;

    bool waitSignedIn(std::chrono::milliseconds deadline);
    // Sends count status updates in a row as fast as the connection takes them,
    // each an available client with its own hostname ("TAG-N"); only the last
    // asks for tunnel encryption.
    void sendStatusFlood(int count, const std::string& tag);
    // The last status heard from jid that satisfies pred, once one has arrived.
    std::optional<Status> waitForStatus(const std::function<bool(const Status&)>& pred,
                                        std::chrono::milliseconds deadline);

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

// The account's viewer engine of the tunnel tests, in its own process, signed
// in as alice with resource, opening a tunnel to hostJid through the server's
// plain client port (STARTTLS). Its full JID is
// "alice@localhost/CorvaneConnect.LINUX." followed by resource.
std::unique_ptr<ChildProcess> startViewer(std::uint16_t c2sPort, const char* resource, const QString& hostJid);

// The local port where the viewer's tunnel waits for its one client, once it
// listens; 0 (and a test failure) when it never does. Runs the event loop.
quint16 viewerPort(ChildProcess& viewer);

// A viewer of the account whose tunnel reached the host's VNC server: its
// engine process, its local client and the first 12 bytes the client read.
struct TunnelViewer {
    std::unique_ptr<ChildProcess> engine;
    std::unique_ptr<QTcpSocket> client;
    QByteArray greeting;
};

// Starts a viewer (startViewer) and connects its local client; returns once
// 12 bytes came through. A fatal test failure (check HasFatalFailure()) when
// they do not; context is added to its message.
void openTunnel(TunnelViewer& viewer, std::uint16_t c2sPort, const char* resource, const QString& hostJid,
                const std::function<std::string()>& context);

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
    // port 0: one the system picks.
    explicit SilentServer(quint16 port = 0)
    {
        EXPECT_TRUE(_server.listen(QHostAddress(QStringLiteral("127.0.0.1")), port));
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

// A sign-in service that accepts and never answers, with the engine pointed at it.
struct HangingXmpp {
    SilentServer server;
    ScopedEnv host{"CORVANE_XMPP_HOST", "127.0.0.1"};
    ScopedEnv port{"CORVANE_XMPP_PORT", std::to_string(server.port()).c_str()};
};

// The world's account on a real prosody on loopback, with the engine pointed
// at its direct TLS port (the default connection method).
class ControllerProsody {
public:
    static constexpr const char* kUser = "alice";
    static constexpr const char* kPassword = "pw-Contr0ller";

    ControllerProsody()
    {
        TestCA::instance();
        ProsodyOptions options;
        options.accounts = {{kUser, kPassword}};
        server = std::make_unique<ProsodyServer>(options);
        server->start();
        host = std::make_unique<ScopedEnv>("CORVANE_XMPP_HOST", "127.0.0.1");
        port = std::make_unique<ScopedEnv>("CORVANE_XMPP_PORT", std::to_string(server->directTlsPort()).c_str());
    }

    std::unique_ptr<ProsodyServer> server;
    std::unique_ptr<ScopedEnv> host;
    std::unique_ptr<ScopedEnv> port;
};

class ControllerWorld {
public:
    // keepSystemBus: the test has put its own system bus in place (logind, Avahi).
    explicit ControllerWorld(bool keepSystemBus = false)
    {
        qtTestApp();
        // Otherwise a bus address where nothing listens: no logind, and discovery
        // answers "not found" at once, finding no Avahi.
        if (!keepSystemBus)
            setenv("DBUS_SYSTEM_BUS_ADDRESS", AvahiNamespace::systemBusAddress().c_str(), 1);
        ServiceFinder::timings().lookupTimeout = std::chrono::milliseconds(300);
        // The web services on a loopback port where nothing listens, unless a test
        // starts its own: tests send nothing beyond this machine.
        const QString nowhere = QStringLiteral("127.0.0.1:%1").arg(closedTcpPort());
        setenv("CORVANE_SERVER_REGISTRY_URL", qPrintable(QStringLiteral("https://%1/").arg(nowhere)), 1);
        setenv("CORVANE_WEB_API_URL", qPrintable(QStringLiteral("https://%1/").arg(nowhere)), 1);
        setenv("CORVANE_ANALYTICS_URL", qPrintable(QStringLiteral("https://%1").arg(nowhere)), 1);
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

    // The stand-in Screen Sharing script answers "status" as running or not,
    // and "managed" as whether the server is the one the helper started.
    void setScreenSharingRunning(bool running, bool managed = false)
    {
        const QString helper = QStringLiteral("helpers/mac_screen_sharing_control.pl");
        root.writeFile(helper, QByteArray("#!/usr/bin/perl\nif (@ARGV && $ARGV[0] eq 'status') { print \"") +
                                   (running ? "enabled" : "disabled") +
                                   "\\n\"; }\nif (@ARGV && $ARGV[0] eq 'managed') { print \"" +
                                   (running && managed ? "yes" : "no") + "\\n\"; }\nexit 0;\n");
        QFile::setPermissions(root.path(helper),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    QString log() const { return root.logSinceStart(); }
    qsizetype logCount(const QString& line) const { return log().count(line); }
    bool waitForLog(const QString& line, int count = 1, int ms = 60000) const
    {
        return QTest::qWaitFor([&] { return logCount(line) >= count; }, ms);
    }
    // The entries whose message is exactly one of wanted, in the order logged.
    QStringList logLines(const QStringList& wanted) const
    {
        QStringList out;
        for (const QString& line : log().split(QLatin1Char('\n'))) {
            const qsizetype end = line.indexOf(QLatin1String("] "));
            const QString message = end < 0 ? line : line.mid(end + 2);
            if (wanted.contains(message))
                out.append(message);
        }
        return out;
    }
    QString shortLockPath() const { return root.path("root/tmp/alice@localhost.CorvaneLock"); }

    SettingsTestRoot root;
    OptionsManager* om = nullptr;
    ConnectionManager* cm = nullptr;
    std::unique_ptr<RecordingWindow> window;
};

// The agent in `agent` quit in order, as every quit must: exit status 0, the
// terminate hook, then the settings written again (to `settingsFile`, which
// the test removed before the quit) and the sign-out. Its output, for more.
std::string expectOrderlyQuit(ChildProcess& agent, const QString& settingsFile);

// The agent signed in on `prosody` as alice ended its XMPP stream itself: the
// server heard </stream:stream> before the connection went, not a connection
// that just went away (prosody sends the unavailable presence either way).
void expectStreamClosedByAgent(const ProsodyServer& prosody);

// Signs the controller in (the stand-in Screen Sharing reports the VNC server
// running; discovery finds nothing) and points its proxies at vncPort. A fatal
// test failure when the sign-in does not come: check HasFatalFailure().
void signIn(ControllerWorld& world, quint16 vncPort);

// A controller signed in on prosody whose proxies relay to a real Xvnc
// (security None), with ICE on loopback. Check HasFatalFailure() after it.
struct ServingXvnc {
    ServingXvnc()
    {
        xvnc.start();
        signIn(world, xvnc.rfbPort());
    }
    ConnectionManager* controller() { return world.controller(); }

    ControllerWorld world;
    ScopedEnv iceLocal{"CORVANE_ICE_LOCAL_ADDRESSES", "127.0.0.1"};
    ScopedEnv iceNoServers{"CORVANE_ICE_NO_SERVERS", "1"};
    ControllerProsody prosody;
    XvncServer xvnc;
};

} // namespace corvane::test
