// The facade over a real engine signed in to a real prosody: peers' statuses and requests as
// dictionaries and texts on the main thread, and a real viewer's tunnel handed over while the
// engine thread waits.
#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "EchoServer.h"
#include "EngineTestSupport.h"
#include "FacadeTestSupport.h"
#include "ProsodyServer.h"
#include "ScopedEnv.h"
#include "StanzaTasks.h"
#include "TcpClient.h"
#include "TestCA.h"
#include "Wait.h"
#include "XmppTestPeer.h"
#include "services/QtTestApp.h"
#include "talk/base/cryptstring.h"
#include "talk/base/ssladapter.h"
#include "talk/base/thread.h"
#include "talk/xmpp/xmppclient.h"
#include "talk/xmpp/xmppclientsettings.h"
#include "xmpppump.h"
#include "xmppsocket.h"

#include <QTest>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using corvane::test::ProsodyOptions;
using corvane::test::ProsodyServer;
using corvane::test::ScopedEnv;
using facade_test::RecordingClientDelegate;
using namespace std::chrono_literals;

// Both the server account and `configure` use this password, except where a test passes a wrong
// one on purpose.
const char kPassword[] = "pw-Fac4de";
// The longest any `qWaitFor` in this file runs, in milliseconds.
constexpr int kDeadlineMs = 60000;

// Another resource of the account: a plain XMPP client on its own library thread that
// publishes what the test gives it and hears statuses and application lists.
class Phone : public XmppPumpNotify, public sigslot::has_slots<> {
public:
    // Starts the phone's library thread and signs in on it. All work on `pump_` goes through
    // `run`, so it happens on `thread_`.
    Phone(uint16_t port, const std::string& resource)
    {
        thread_.Start();
        run([&] {
            pump_ = std::make_unique<XmppPump>(this);
            pump_->DoLogin(corvane::test::peerSettings("alice", resource, kPassword, "127.0.0.1", port),
                           new XmppSocket(buzz::TLS_ENABLED), nullptr);
        });
    }
    // Disconnects and destroys the pump on its own thread before that thread is stopped.
    ~Phone() override
    {
        run([&] {
            pump_->DoDisconnect();
            pump_.reset();
        });
        thread_.Stop();
    }

    // `jid_` is set only once the stream is open and the tasks are listening; returns false if
    // that takes over 60 s.
    bool waitSignedIn()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, 60s, [&] { return jid_.IsValid(); });
    }
    std::string jid()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return jid_.Str();
    }
    // Sends a presence carrying the given status.
    void publish(const buzz::Status& status)
    {
        run([&] { buzz::StartStatusOut(pump_->client(), status); });
    }
    // Sends XML exactly as given, for stanzas that `StartStatusOut` would not build, such as
    // malformed ones.
    void sendRaw(const std::string& xml)
    {
        run([&] { pump_->client()->SendRaw(xml); });
    }
    template <typename Record>
    void send(const Record& record)
    {
        run([&] { buzz::StartOut(pump_->client(), record); });
    }
    // Checks `pred` under `mutex_` each time `add` notifies, for up to 60 s.
    bool waitFor(const std::function<bool()>& pred)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, 60s, pred);
    }
    // Read under waitFor's lock, or after it returned.
    std::vector<buzz::Status> statuses;
    std::vector<buzz::AvailableList> appLists;

    // Acts only when the stream is open. It makes and starts the incoming tasks, then sends the
    // phone's own presence, and sets the JID last so `waitSignedIn` cannot return before the
    // statuses are heard.
    void OnStateChange(buzz::XmppEngine::State state) override
    {
        if (state != buzz::XmppEngine::STATE_OPEN)
            return;
        tasks_ = buzz::StanzaTasks::Create(pump_->client());
        tasks_.status_in->SignalStatusUpdate.connect(this, &Phone::OnStatus);
        tasks_.app_list_in->SignalAppListUpdate.connect(this, &Phone::OnAppList);
        tasks_.StartAll();
        // The initial presence, without which the server sends us no one else's.
        buzz::Status me;
        me.available = me.isClient = true;
        buzz::StartStatusOut(pump_->client(), me);
        add([&] { jid_ = pump_->client()->jid(); });
    }

private:
    // Every pump call goes through here, so it runs on the phone's thread rather than the test's.
    void run(std::function<void()> f) { corvane::test::runOnThread(thread_, std::move(f)); }
    // Changes the shared state under the lock, then notifies after unlocking, so a waiter that
    // wakes sees the change.
    template <typename F>
    void add(F&& f)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            f();
        }
        cv_.notify_all();
    }
    // Runs on the phone's thread; it hands each status to waiters through `add`.
    void OnStatus(const buzz::Status& s)
    {
        add([&] { statuses.push_back(s); });
    }
    void OnAppList(const buzz::AvailableList& l)
    {
        add([&] { appLists.push_back(l); });
    }

    // The phone's library thread, where the pump, the tasks and both slots run.
    talk_base::Thread thread_;
    std::unique_ptr<XmppPump> pump_;
    buzz::StanzaTasks tasks_;
    // Guards `statuses`, `appLists` and `jid_` between the phone's thread and the test's.
    std::mutex mutex_;
    std::condition_variable cv_;
    buzz::Jid jid_;
};

// Each test gets a fresh prosody with the account alice, a fresh facade and a fresh recording
// delegate.
class JingleClientProsody : public ::testing::Test {
protected:
    // Runs in a fixed order: certificates and SSL, then the Qt app, then the server with its
    // account. `CORVANE_XMPP_PORT` is set to the server's port before the client is made, next to
    // `CORVANE_XMPP_HOST` below.
    void SetUp() override
    {
        corvane::test::TestCA::instance();
        talk_base::InitializeSSL();
        corvane::test::qtTestApp();
        ProsodyOptions options;
        options.accounts = {{"alice", kPassword}};
        prosody_ = std::make_unique<ProsodyServer>(options);
        ASSERT_NO_THROW(prosody_->start());
        port_ = std::make_unique<ScopedEnv>("CORVANE_XMPP_PORT", std::to_string(prosody_->c2sPort()).c_str());
        client_ = std::make_unique<JingleClient>();
        client_->setDelegate(&delegate_);
    }
    // Destroys the client before the server it is signed in to.
    void TearDown() override
    {
        client_.reset();
        prosody_.reset();
    }

    // Sets the account and identity. The app name, OS type and resource ID make up the resource:
    // "CorvaneConnect.LINUX.0123ABCD" is the prefix checked after sign-in.
    void configure(const char* password)
    {
        client_->setValue("alice@localhost", "JingleKVUsername");
        client_->setValue(password, "JingleKVPassword");
        client_->setValue("CorvaneConnect", "JingleKVAppName");
        client_->setValue("LINUX", "JingleKVOSTyype");
        client_->setValue("0123ABCD", "JingleKVResourceID");
        client_->setValue("JingleConnectionXMPP", "JingleKVConnectionType");
        // Makes the phone see the host's presence with isServer set, which the test waits for.
        client_->setValue("true", "JingleKVIsServer");
    }
    // Waits both for the signed-in state and for at least one `OnLoginStateChange` delivered to
    // the delegate on the client thread.
    bool signIn()
    {
        client_->setLoginTarget(JingleLoginTargetStaySignedIn);
        return QTest::qWaitFor([&] { return client_->getLoginState() == JingleLoginStateSignedIn
                                          && delegate_.count("OnLoginStateChange") > 0; },
                               kDeadlineMs);
    }
    // The newest status dictionary the delegate got for jid.
    QVariantMap statusOf(const std::string& jid)
    {
        // Keeps the last match in record order; an empty map means none came for that JID.
        QVariantMap latest;
        for (const QVariant& v : delegate_.payloads("OnRemoteStatusChange"))
            if (v.toMap().value("jid").toString().toStdString() == jid)
                latest = v.toMap();
        return latest;
    }
    // An empty map never passes, so `pred` only sees a real status.
    bool waitForStatus(const std::string& jid, const std::function<bool(const QVariantMap&)>& pred)
    {
        return QTest::qWaitFor(
            [&] {
                const QVariantMap s = statusOf(jid);
                return !s.isEmpty() && pred(s);
            },
            kDeadlineMs);
    }

    // Declared before `port_` and the client, so it is set up first and destroyed last;
    // `delegate_` is declared before `client_`, so it outlives it.
    ScopedEnv xmppHost_ {"CORVANE_XMPP_HOST", "127.0.0.1"};
    std::unique_ptr<ScopedEnv> port_;
    std::unique_ptr<ProsodyServer> prosody_;
    RecordingClientDelegate delegate_;
    std::unique_ptr<JingleClient> client_;
};

TEST_F(JingleClientProsody, PeersStatusesAndRequestsReachTheDelegateAsDictionariesAndTexts)
{
    // No JID before the first sign-in.
    EXPECT_EQ(client_->getJIDStr(), "");
    configure(kPassword);
    client_->setValue("Studio", "JingleKVHostname");
    // A null value is logged and changes nothing: the host name stays "Studio".
    client_->setValue(nullptr, "JingleKVHostname");
    // On failure, prints the server's log.
    ASSERT_TRUE(signIn()) << prosody_->logText();
    const std::string hostJid = client_->getJIDStr().toStdString();
    EXPECT_EQ(client_->getBareJIDStr(), "alice@localhost");
    // `rfind(prefix, 0) == 0` means the JID starts with the account, a slash and the resource
    // built by `configure`.
    EXPECT_EQ(hostJid.rfind("alice@localhost/CorvaneConnect.LINUX.0123ABCD", 0), 0u) << hostJid;
    EXPECT_EQ(client_->getError(), 0);

    Phone phone(prosody_->c2sPort(), "phone");
    ASSERT_TRUE(phone.waitSignedIn()) << prosody_->logText();
    // The phone must see the host named "Studio" and marked as a server, which shows that the null
    // `setValue` left the name alone.
    ASSERT_TRUE(phone.waitFor([&] {
        for (const auto& s : phone.statuses)
            if (s.jid.Str() == hostJid && s.hostname == "Studio" && s.isServer)
                return true;
        return false;
    }));

    // A full status.
    buzz::Status full;
    // Sets every flag the dictionary carries except isServer, which is expected as false below.
    full.available = full.isClient = full.sshEnabled = full.encryptionEnabled = true;
    full.autoManageVNCPwd = full.supportsDHAuthentication = true;
    // A curly apostrophe checks that a non-ASCII name survives the round trip.
    full.hostname = "Alice’s phone";
    full.ostype = "IPHONE";
    full.sshUsername = "alice";
    full.sshTunnelPort = "2222";
    full.colorSettings = "Thousands";
    full.hostMacAddress = "00:11:22:33:44:55";
    full.routerMacAddress = "66:77:88:99:aa:bb";
    full.macUsername = "alice";
    full.vncVersion = "RFB 003.889";
    full.osVersion = "17.1";
    full.hostId = "ABCDEF";
    phone.publish(full);
    // Earlier statuses from the phone lack a host ID, so this waits for the one just published.
    ASSERT_TRUE(waitForStatus(phone.jid(), [](const QVariantMap& s) { return s.value("hostId") == "ABCDEF"; }));
    const QVariantMap expected {{"jid", QString::fromStdString(phone.jid())}, {"bareJID", "alice@localhost"},
        {"nickname", "Alice’s phone"}, {"ostype", "IPHONE"}, {"available", true}, {"isServer", false},
        {"isClient", true}, {"sshEnabled", true}, {"sshUsername", "alice"}, {"sshTunnelPort", "2222"},
        {"autoManageVNCPwd", true}, {"encryptionEnabled", true}, {"colorSettings", "Thousands"},
        {"hostMacAddress", "00:11:22:33:44:55"}, {"routerMacAddress", "66:77:88:99:aa:bb"},
        {"supportsDHAuthentication", true}, {"macUsername", "alice"}, {"vncVersion", "RFB 003.889"},
        {"osVersion", "17.1"}, {"hostId", "ABCDEF"}};
    // All twenty keys, with the texts and flags exactly as published.
    EXPECT_EQ(statusOf(phone.jid()), expected);

    // An old host that needs an upgrade: its own name is not shown.
    {
        // A resource of this form. Its dictionary, below, shows "Upgrade Required" as the nickname
        // and isServer as true, though neither was published.
        Phone old(prosody_->c2sPort(), "srv_vnc.MAC.OLD1");
        ASSERT_TRUE(old.waitSignedIn());
        buzz::Status s;
        s.available = true;
        s.hostname = "Old Mac";
        old.publish(s);
        ASSERT_TRUE(waitForStatus(old.jid(), [](const QVariantMap& s) { return s.value("available").toBool(); }));
        const QVariantMap d = statusOf(old.jid());
        EXPECT_EQ(d.size(), 20);
        EXPECT_EQ(d.value("nickname"), "Upgrade Required");
        EXPECT_EQ(d.value("isServer"), true);
    }

    // Huge and malformed texts: every key is still there, with the texts as they came.
    const std::string huge(100000, 'h');
    // A nick with a child element, entities and a multi-byte character; a flag with text instead
    // of a value; a tunnel port too large for a number; a flag given as a child element; a
    // 100,000-character host ID; and an empty OS version.
    phone.sendRaw("<presence><nick xmlns='http://jabber.org/protocol/nick'>Mal<b xmlns=''>formed</b> &amp; "
                  "&lt;odd&gt; \xe2\x98\x83</nick><ssh-enabled xmlns=''>yes please</ssh-enabled>"
                  "<ssh-tunnelport xmlns=''>99999999999999999999</ssh-tunnelport>"
                  "<supports-dh xmlns=''><true/></supports-dh><host-id xmlns=''>"
                  + huge + "</host-id><os-version xmlns=''/></presence>");
    // The huge host ID marks this presence as the one to check.
    ASSERT_TRUE(waitForStatus(phone.jid(), [&](const QVariantMap& s) { return s.value("hostId").toString().size() == 100000; }))
        << prosody_->logText();
    {
        const QVariantMap d = statusOf(phone.jid());
        EXPECT_EQ(d.size(), 20);
        EXPECT_EQ(d.value("nickname").typeId(), QMetaType::QString);
        // These expectations show how the bad fields come out: both odd flags become false, the
        // overflowing port becomes "0" and the empty OS version becomes "".
        EXPECT_EQ(d.value("sshEnabled"), false);
        EXPECT_EQ(d.value("supportsDHAuthentication"), false);
        EXPECT_EQ(d.value("sshTunnelPort"), "0");
        EXPECT_EQ(d.value("osVersion"), "");
    }

    // Requests from the phone. (Application lists and current-application updates carry
    // several children in one iq, which prosody refuses; the forwarding test covers them.)
    // Not a MAC address: nothing is sent, and the delegate is never told of it.
    buzz::Wol wake;
    // The wake-on-LAN request is sent before the execute request, so by the time the execute
    // request arrives it has already been handled.
    wake.jid = buzz::Jid(hostJid);
    wake.targetMacAddress = "not-a-mac-address";
    phone.send(wake);
    buzz::ExecuteRequest run;
    run.jid = buzz::Jid(hostJid);
    run.requestText = "terminal";
    phone.send(run);
    // Exactly one execute request was recorded, with its text as the payload.
    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate_.count("OnExecuteRequest") == 1; }, kDeadlineMs));
    EXPECT_EQ(delegate_.payloads("OnExecuteRequest").front(), "terminal");

    // A peer that goes away: the all-empty status, all 20 keys.
    phone.sendRaw("<presence type='unavailable'/>");
    // Waits for the status the server sends when the peer leaves.
    ASSERT_TRUE(waitForStatus(phone.jid(), [](const QVariantMap& s) { return !s.value("available").toBool(); }));
    const QVariantMap gone {{"jid", QString::fromStdString(phone.jid())}, {"bareJID", "alice@localhost"},
        {"nickname", ""}, {"ostype", ""}, {"available", false}, {"isServer", false}, {"isClient", false},
        {"sshEnabled", false}, {"sshUsername", ""}, {"sshTunnelPort", "0"}, {"autoManageVNCPwd", false},
        {"encryptionEnabled", false}, {"colorSettings", ""}, {"hostMacAddress", ""}, {"routerMacAddress", ""},
        {"supportsDHAuthentication", false}, {"macUsername", ""}, {"vncVersion", ""}, {"osVersion", ""},
        {"hostId", ""}};
    EXPECT_EQ(statusOf(phone.jid()), gone);

    // The engine's log reached the delegate during the session.
    EXPECT_GT(delegate_.count("OnLog"), 0);
    EXPECT_TRUE(delegate_.allOnClientThread());

    // After sign-out, the test checks below that the last session's JID is still reported.
    client_->setLoginTarget(JingleLoginTargetSignedOut);
    ASSERT_TRUE(QTest::qWaitFor([&] { return client_->getLoginState() == JingleLoginStateSignedOut; }, kDeadlineMs));
    // The JID of the last session stays.
    EXPECT_EQ(client_->getJIDStr().toStdString(), hostJid);
}

// The engine reconnects on its own (the server paused past the ping time-out,
// then back) while the client thread is busy elsewhere. A delegate that takes
// the reported states gets every report with the state it had, not the one
// the engine has reached by the time the client thread looks.
TEST_F(JingleClientProsody, AReconnectSeenLateArrivesWithTheStatesTheEngineReported)
{
    // With state reports taken, each report comes as [state, error], and `OnLoginStateChange` is
    // not expected at all.
    delegate_.takesStateReports = true;
    configure(kPassword);
    client_->setLoginTarget(JingleLoginTargetStaySignedIn);
    const auto reports = [&] { return delegate_.payloads("OnLoginStateReported"); };
    // Waits for a report whose state is 1 before the server is paused; the server log is printed
    // on time-out.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !reports().empty() && reports().back().toList().value(0) == 1; },
                                kDeadlineMs))
        << prosody_->logText();
    // The number of reports delivered before the reconnect; only later ones are checked.
    const size_t before = reports().size();

    // Pausing the server past the ping's answer time makes the engine reconnect by itself.
    prosody_->pause();
    // The ping's period is 10 s, its answer is awaited 2 s.
    ASSERT_TRUE(corvane::test::waitUntil([&] { return client_->getLoginState() == JingleLoginStateReconnecting; }, 60s));
    // `waitUntil` does not serve the client thread's event loop, so these reports queue up instead
    // of being delivered.
    prosody_->resume();
    ASSERT_TRUE(corvane::test::waitUntil([&] { return client_->getLoginState() == JingleLoginStateSignedIn; }, 90s))
        << prosody_->logText();
    // Still no new report, though the engine has reconnected: the client thread is busy, so
    // nothing has been delivered.
    ASSERT_EQ(reports().size(), before) << "nothing ran on the busy client thread";

    // Serving the event loop now delivers at least three queued reports, ending signed in.
    ASSERT_TRUE(QTest::qWaitFor([&] { return reports().size() >= before + 3 && reports().back().toList().value(0) == 1; },
                                kDeadlineMs));
    const std::vector<QVariant> all = reports();
    QList<int> states;
    for (size_t i = before; i < all.size(); ++i)
        states.append(all[i].toList().value(0).toInt());
    // The first queued report keeps the state and error the engine had at that moment, not the
    // signed-in state it reached later.
    EXPECT_EQ(all[before].toList(), (QVariantList{JingleLoginStateReconnecting, JingleErrorPingTimeout}));
    EXPECT_TRUE(states.contains(JingleLoginStateSigningIn)) << states.size();
    EXPECT_EQ(all.back().toList(), (QVariantList{JingleLoginStateSignedIn, JingleErrorNone}));
    EXPECT_EQ(delegate_.count("OnLoginStateChange"), 0) << "received in place of the plain report";
}

// The server refuses the wrong password. The facade ends signed out and reports the
// bad-credentials error code.
TEST_F(JingleClientProsody, RejectedCredentialsShowAsTheEnginesErrorCode)
{
    configure("wrong password");
    client_->setLoginTarget(JingleLoginTargetStaySignedIn);
    ASSERT_TRUE(QTest::qWaitFor([&] { return client_->getError() == JingleErrorBadCredentials
                                          && client_->getLoginState() == JingleLoginStateSignedOut; },
                                kDeadlineMs));
    EXPECT_GT(delegate_.count("OnLoginStateChange"), 0);
}

TEST_F(JingleClientProsody, AViewersTunnelIsHandedOverWhileTheEngineThreadWaits)
{
    // Limits ICE to loopback with no outside servers, so the tunnel forms locally.
    ScopedEnv local("CORVANE_ICE_LOCAL_ADDRESSES", "127.0.0.1");
    ScopedEnv noServers("CORVANE_ICE_NO_SERVERS", "1");
    configure(kPassword);
    ASSERT_TRUE(signIn()) << prosody_->logText();
    const QString hostJid = client_->getJIDStr();
    Phone phone(prosody_->c2sPort(), "phone");
    ASSERT_TRUE(phone.waitSignedIn());

    connector_test::EchoServer echo;
    // Arms connector 1, which forwards the tunnel to the echo server.
    client_->listenForJingleTunnelAndConnectLocallyToIP("127.0.0.1", echo.port(), 1);
    // The controller's part of the hand-over: the application list to the account's phone
    // and the next connector, both while the engine thread waits.
    delegate_.onTunnelAccepted = [&](const QVariantMap& tunnel) {
        // Inside the hand-over, connector 1's tunnel sends the application list to the phone and
        // arms connector 2.
        EXPECT_EQ(tunnel.value("delegateID").toInt(), 1);
        client_->sendAppList({"/Applications/Safari.app", "/opt/Tool.APP", "/x/My.app.Helper.app/",
                              "/usr/share/applications/org.gnome.Terminal.desktop"},
                             QString::fromStdString(phone.jid()));
        client_->listenForJingleTunnelAndConnectLocallyToIP("127.0.0.1", echo.port(), 2);
    };

    // A separate process signs in as a viewer and asks the host for a tunnel.
    corvane::test::ChildProcess viewer({CORVANE_E2E_PEER, "alice@localhost", kPassword, "VIEW0001",
                                        hostJid.toStdString()});
    viewer.start();
    uint16_t viewerPort = 0;
    ASSERT_TRUE(corvane::test::waitUntil(
        [&] {
            const std::string out = viewer.outputText();
            const auto at = out.find("listening 1 ");
            if (at == std::string::npos)
                return false;
            // "listening 1 " is twelve characters long, so the port number starts at `at + 12`.
            viewerPort = static_cast<uint16_t>(std::stoi(out.substr(at + 12)));
            return true;
        },
        60s))
        << viewer.outputText();

    corvane::test::TcpClient tcp;
    // Connecting to the viewer's local port is what opens the tunnel.
    ASSERT_TRUE(tcp.connect(viewerPort));
    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate_.count("OnTunnelAccepted") == 1; }, kDeadlineMs))
        << viewer.outputText();
    const QVariantMap tunnel = delegate_.payloads("OnTunnelAccepted").front().toMap();
    EXPECT_EQ(tunnel.value("jid").toString().toStdString().rfind("alice@localhost/", 0), 0u);
    ASSERT_TRUE(tcp.sendAll("through the tunnel"));
    // Eighteen bytes go through the tunnel to the echo server and come back unchanged.
    EXPECT_EQ(tcp.readExactly(18, 60s).value_or(""), "through the tunnel");

    // The list went out in the hand-over: four entries in the engine's traffic log (which
    // masks their texts; the names are checked in the forwarding test).
    const auto sentEntries = [&] {
        // Joins all log lines so the entries can be counted across them.
        QString all;
        for (const QVariant& line : delegate_.payloads("OnLog"))
            all += line.toString();
        return all.count("<available-app ");
    };
    // Four paths were sent, so four entries.
    ASSERT_TRUE(QTest::qWaitFor([&] { return sentEntries() == 4; }, kDeadlineMs)) << sentEntries();

    // Closing the TCP connection ends the tunnel, and the delegate is told with connector ID 1.
    tcp.close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate_.count("OnTunnelClosed") >= 1; }, kDeadlineMs));
    EXPECT_EQ(delegate_.payloads("OnTunnelClosed").front().toInt(), 1);
    EXPECT_TRUE(delegate_.allOnClientThread());
    // Stops the viewer process.
    viewer.terminate();
}

} // namespace
