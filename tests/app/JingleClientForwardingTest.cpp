// How the facade carries engine callbacks to the thread that created it: order under load,
// the waiting tunnel hand-over, optional operations, and the payloads it builds. A plain
// thread stands in for the engine thread so that the test decides when each callback comes.
#include <gtest/gtest.h>

#include "FacadeTestSupport.h"
#include "JingleEngineDelegateImplementation.h"
#include "Wait.h"
#include "services/QtTestApp.h"

#include <QTest>

#include <atomic>
#include <string>
#include <thread>

namespace {

using facade_test::RecordingClientDelegate;
using namespace std::chrono_literals;

// The longest any wait in this file runs, in milliseconds (60 s); each `qWaitFor` returns as soon
// as its condition holds.
constexpr int kDeadlineMs = 60000;

// Builds a request with only its text set, so a step's number can travel as the text and come back
// as the recorded payload.
buzz::ExecuteRequest executeRequest(const std::string& text)
{
    buzz::ExecuteRequest r;
    r.requestText = text;
    return r;
}

// The engine's calls of one kind per step, so the order can be checked call by call.
enum Kind { kExecute, kClosed, kListening, kLog, kCurrentApp, kAppList, kLoginState, kServerFailure, kTunnel, kKinds };

// Picks the kind for step i, so the engine loop and the check loop agree call by call. Every
// multiple of 97, step 0 included, is a tunnel. The rest cycle through the first eight kinds by `i
// % 8`. For example, 0 gives kTunnel, 1 gives kClosed, 8 gives kExecute, 97 gives kTunnel and 98
// gives kListening. `kKinds` itself is never returned.
Kind kindOf(int i)
{
    return i % 97 == 0 ? kTunnel : Kind(i % (kKinds - 1));
}

// Twenty thousand mixed callbacks come from a plain thread. Each carries its step number, so a
// dropped, repeated or swapped callback shows up as a wrong name or payload at a known index.
TEST(JingleClientForwarding, CallbacksFromTheEngineThreadArriveOnTheClientThreadInTheirOrder)
{
    corvane::test::qtTestApp();
    JingleClient client;
    RecordingClientDelegate delegate;
    client.setDelegate(&delegate);
    JingleEngineDelegateImplementation jed(&client);

    // Of these steps, 207 are tunnels (0, 97, … 19982), and each one holds the engine thread until
    // the client thread has handled it.
    constexpr int kCalls = 20000;
    // Runs apart from the client thread; it only moves past a tunnel step while the client thread
    // is serving its event loop inside `qWaitFor` below.
    std::thread engine([&] {
        for (int i = 0; i < kCalls; ++i) {
            const std::string n = std::to_string(i);
            switch (kindOf(i)) {
            case kExecute: jed.OnExecuteRequest(executeRequest(n)); break;
            case kClosed: jed.OnTunnelClosed(i); break;
            case kListening: jed.OnLocalListening(i, i); break;
            case kLog: jed.OnLog(n); break;
            case kCurrentApp: {
                buzz::CurrentApplication app;
                app.currentAppName = n;
                jed.OnCurrentAppUpdate(app);
                break;
            }
            case kAppList: {
                buzz::AvailableList list;
                list.availableApps.push_back({n, "id"});
                jed.OnAppListUpdate(list);
                break;
            }
            case kLoginState: jed.OnLoginStateChange(); break;
            case kServerFailure: {
                ServerFailure failure;
                failure.kind = ServerFailure::kRefused;
                failure.host = n;
                failure.port = 5222;
                jed.OnServerFailure(failure);
                break;
            }
            case kTunnel: jed.OnTunnelAccepted("alice@localhost/viewer", i); break;
            // Never reached; it is listed so the switch names every enumerator.
            case kKinds: break;
            }
        }
    });
    // Waits before joining: `qWaitFor` serves the client thread's event loop, which the tunnel
    // steps need to go on. Joining first could block for good on the first tunnel.
    const bool all = QTest::qWaitFor([&] { return delegate.events.size() >= size_t(kCalls); }, kDeadlineMs);
    engine.join();
    // On a time-out, the message reports how many events did arrive.
    ASSERT_TRUE(all) << delegate.events.size();
    // Exactly `kCalls`, so no callback was delivered twice.
    ASSERT_EQ(delegate.events.size(), size_t(kCalls));
    EXPECT_TRUE(delegate.allOnClientThread());

    // Walks the same `kindOf` sequence. Each payload carries i, so an event in the wrong place
    // fails here with its index.
    for (int i = 0; i < kCalls; ++i) {
        const facade_test::Event& e = delegate.events[size_t(i)];
        const QString n = QString::number(i);
        switch (kindOf(i)) {
        case kExecute:
            ASSERT_EQ(e.name, "OnExecuteRequest") << i;
            ASSERT_EQ(e.payload.toString(), n);
            break;
        case kClosed:
            ASSERT_EQ(e.name, "OnTunnelClosed") << i;
            ASSERT_EQ(e.payload.toInt(), i);
            break;
        case kListening:
            ASSERT_EQ(e.name, "OnLocalListening") << i;
            // Both arguments of `OnLocalListening` were i, so the "port" key reads i whichever
            // argument it comes from.
            ASSERT_EQ(e.payload.toMap().value("port").toInt(), i);
            break;
        case kLog:
            ASSERT_EQ(e.name, "OnLog") << i;
            ASSERT_EQ(e.payload.toString(), n);
            break;
        case kCurrentApp:
            ASSERT_EQ(e.name, "OnCurrentAppUpdate") << i;
            ASSERT_EQ(e.payload.toString(), n);
            break;
        case kAppList:
            ASSERT_EQ(e.name, "OnAppListUpdate") << i;
            // The engine sent the entry {n, "id"}, and the map is keyed by the second member, so
            // key "id" must hold n.
            ASSERT_EQ(e.payload.toMap().value("id").toString(), n);
            break;
        case kLoginState: ASSERT_EQ(e.name, "OnLoginStateChange") << i; break;
        case kServerFailure:
            ASSERT_EQ(e.name, "OnServerConnectionFailure") << i;
            // The host, set to n, comes first in the failure's text list.
            ASSERT_EQ(e.payload.toStringList().value(0), n);
            break;
        case kTunnel:
            ASSERT_EQ(e.name, "OnTunnelAccepted") << i;
            ASSERT_EQ(e.payload.toMap().value("delegateID").toInt(), i);
            break;
        case kKinds: break;
        }
    }
}

// The tunnel hand-over holds the engine thread even when the client thread is not serving its
// event loop at the moment the callback comes.
TEST(JingleClientForwarding, TunnelAcceptedHoldsTheEngineThreadUntilTheBusyClientThreadHasHandledIt)
{
    corvane::test::qtTestApp();
    JingleClient client;
    RecordingClientDelegate delegate;
    client.setDelegate(&delegate);
    JingleEngineDelegateImplementation jed(&client);

    // These are set on either side of the tunnel call, so the handler can tell whether the engine
    // thread was still inside it.
    std::atomic<bool> entered {false};
    std::atomic<bool> returned {false};
    bool engineWaitedWhileHandled = false;
    delegate.onTunnelAccepted = [&](const QVariantMap& tunnel) {
        // What the controller does here (arm the next connector, send the application
        // list) relies on the engine thread standing still.
        engineWaitedWhileHandled = entered && !returned;
        EXPECT_EQ(tunnel.value("jid").toString(), "alice@localhost/viewer");
        EXPECT_EQ(tunnel.value("delegateID").toInt(), 7);
        // `"before"` was sent first, so it must already be recorded when the tunnel is handled.
        EXPECT_EQ(delegate.count("OnExecuteRequest"), 1) << "an earlier callback came after the tunnel";
    };
    // Sends an execute request, then the tunnel, then another execute request. `entered` and
    // `returned` mark the tunnel call.
    std::thread engine([&] {
        jed.OnExecuteRequest(executeRequest("before"));
        entered = true;
        jed.OnTunnelAccepted("alice@localhost/viewer", 7);
        returned = true;
        jed.OnExecuteRequest(executeRequest("after"));
    });
    // The client thread is busy elsewhere (not serving its event loop) until the engine
    // thread is inside the hand-over.
    ASSERT_TRUE(corvane::test::waitUntil([&] { return entered.load(); }, 60s));
    // The client thread has not yet served its event loop (`waitUntil` does not), so the hand-over
    // cannot have finished.
    EXPECT_FALSE(returned.load());
    // `qWaitFor` serves the event loop. The tunnel is handled, the engine thread is let go, and
    // `"after"` then arrives as the second execute request.
    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate.count("OnExecuteRequest") == 2; }, kDeadlineMs));
    engine.join();
    EXPECT_TRUE(engineWaitedWhileHandled);
    // Three events in the order they were sent: the hand-over kept its place among the queued
    // callbacks.
    ASSERT_EQ(delegate.events.size(), 3u);
    EXPECT_EQ(delegate.events[0].payload.toString(), "before");
    EXPECT_EQ(delegate.events[1].name, "OnTunnelAccepted");
    EXPECT_EQ(delegate.events[2].payload.toString(), "after");
}

// Called on the client thread itself, the tunnel is handed to the delegate directly.
TEST(JingleClientForwarding, TunnelAcceptedOnTheClientThreadIsHandledAtOnce)
{
    corvane::test::qtTestApp();
    JingleClient client;
    RecordingClientDelegate delegate;
    client.setDelegate(&delegate);
    JingleEngineDelegateImplementation jed(&client);

    // Waiting for our own event loop would never end.
    jed.OnTunnelAccepted("alice@localhost/viewer", 3);
    // Counted without running the event loop at all, so the call was handled inside
    // `OnTunnelAccepted`.
    ASSERT_EQ(delegate.count("OnTunnelAccepted"), 1);
    EXPECT_EQ(delegate.events[0].payload.toMap().value("delegateID").toInt(), 3);
}

// `shutDown` lets go of an engine thread stuck in the hand-over, and no callback queued before it
// or made after it reaches the delegate.
TEST(JingleClientForwarding, ShutDownReleasesAnEngineThreadWaitingInTheHandOverAndDropsTheRest)
{
    corvane::test::qtTestApp();
    JingleClient client;
    RecordingClientDelegate delegate;
    client.setDelegate(&delegate);
    JingleEngineDelegateImplementation jed(&client);

    std::atomic<bool> entered {false};
    std::thread engine([&] {
        // Queued for the client thread, whose event loop is not served before `shutDown`.
        jed.OnTunnelClosed(1);
        entered = true;
        jed.OnTunnelAccepted("alice@localhost/viewer", 2);
    });
    // `entered` is set just before the tunnel call, so `shutDown` may come before or after the
    // engine thread starts waiting; the test expects both cases to end.
    ASSERT_TRUE(corvane::test::waitUntil([&] { return entered.load(); }, 60s));
    // What the facade does first when it goes: the engine thread must not stay blocked
    // while the engine is destroyed.
    jed.shutDown();
    // Returns only if the engine thread came out of the hand-over.
    engine.join();
    jed.OnExecuteRequest(executeRequest("late"));
    // Delivers whatever is still queued. An empty record shows that the closed tunnel, the tunnel
    // and `"late"` were all dropped.
    QCoreApplication::processEvents();
    EXPECT_TRUE(delegate.events.empty());
}

// The four optional callbacks are turned off. The test checks that none is delivered and that the
// delegate was asked about each one on the engine thread.
TEST(JingleClientForwarding, OptionalOperationsADelegateDoesNotTakeGetNothing)
{
    corvane::test::qtTestApp();
    JingleClient client;
    RecordingClientDelegate delegate;
    // Turns off the four optional callbacks that the engine thread sends below.
    delegate.takesLogs = delegate.takesAppLists = delegate.takesCurrentApps = delegate.takesServerFailures = false;
    client.setDelegate(&delegate);
    JingleEngineDelegateImplementation jed(&client);

    std::thread engine([&] {
        jed.OnLog("a log line nobody takes");
        buzz::AvailableList list;
        list.availableApps.push_back({"Safari", "safari"});
        jed.OnAppListUpdate(list);
        buzz::CurrentApplication app;
        app.currentAppName = "Safari";
        jed.OnCurrentAppUpdate(app);
        ServerFailure failure;
        failure.kind = ServerFailure::kNameNotFound;
        failure.host = "nosuch.invalid";
        jed.OnServerFailure(failure);
        // Sent last. Callbacks arrive in order, so once the marker is recorded, anything sent
        // before it would already be recorded too.
        jed.OnExecuteRequest(executeRequest("marker"));
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate.count("OnExecuteRequest") == 1; }, kDeadlineMs));
    engine.join();
    // Only the marker; the question was asked on the engine thread, before any payload.
    ASSERT_EQ(delegate.events.size(), 1u);
    // One question per optional callback sent: log, application list, current application and
    // server failure.
    EXPECT_EQ(delegate.implementsQueries.load(), 4);
    EXPECT_TRUE(delegate.queriedOffClientThread.load());
}

// Callbacks that come while no delegate is set are lost; they are not kept for a delegate set
// later.
TEST(JingleClientForwarding, CallbacksBeforeADelegateIsSetAreDropped)
{
    corvane::test::qtTestApp();
    JingleClient client;
    EXPECT_EQ(client.delegate(), nullptr);
    JingleEngineDelegateImplementation jed(&client);
    // Joined at once, without the client thread serving its event loop; the tunnel does not wait,
    // since there is no delegate to hand it to.
    std::thread([&] {
        jed.OnExecuteRequest(executeRequest("dropped"));
        jed.OnTunnelAccepted("alice@localhost/viewer", 1); // nobody to wait for
    }).join();

    RecordingClientDelegate delegate;
    client.setDelegate(&delegate);
    std::thread([&] { jed.OnExecuteRequest(executeRequest("kept")); }).join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !delegate.events.empty(); }, kDeadlineMs));
    // Flushes any queued event, so a late-delivered `"dropped"` would show up in the count below.
    QCoreApplication::processEvents();
    ASSERT_EQ(delegate.events.size(), 1u);
    EXPECT_EQ(delegate.events[0].payload.toString(), "kept");
}

// The status dictionary carries exactly twenty keys, with texts and flags as set and the bare JID
// taken from the full one.
TEST(JingleClientForwarding, RemoteStatusDictionaryHasTheTwentyKeys)
{
    buzz::Status s;
    // Its bare form, `"alice@localhost"`, is expected under "bareJID"; the resource is dropped.
    s.jid = buzz::Jid("alice@localhost/iPhone.CLIENT");
    s.available = true;
    s.isClient = true;
    s.sshEnabled = true;
    s.sshUsername = "alice";
    s.sshTunnelPort = "2222";
    // Expected under "nickname", not "hostname".
    s.hostname = "Alice's phone";
    s.ostype = "IPHONE";
    s.encryptionEnabled = true;
    s.autoManageVNCPwd = true;
    s.colorSettings = "Thousands";
    s.hostMacAddress = "00:11:22:33:44:55";
    s.routerMacAddress = "66:77:88:99:aa:bb";
    s.supportsDHAuthentication = true;
    s.macUsername = "alice";
    s.vncVersion = "RFB 003.889";
    s.osVersion = "17.1";
    s.hostId = "ABCDEF";
    // These two fields are set but have no key, which the exact map comparison below checks.
    s.servicename = "not carried";
    s.resourceid = "not carried";
    const QVariantMap d = JingleEngineDelegateImplementation::remoteStatusDictionary(s);
    // "isServer" is not set on the status and is expected as false.
    const QVariantMap expected {
        {"jid", "alice@localhost/iPhone.CLIENT"}, {"bareJID", "alice@localhost"}, {"nickname", "Alice's phone"},
        {"ostype", "IPHONE"}, {"available", true}, {"isServer", false}, {"isClient", true}, {"sshEnabled", true},
        {"sshUsername", "alice"}, {"sshTunnelPort", "2222"}, {"autoManageVNCPwd", true}, {"encryptionEnabled", true},
        {"colorSettings", "Thousands"}, {"hostMacAddress", "00:11:22:33:44:55"},
        {"routerMacAddress", "66:77:88:99:aa:bb"}, {"supportsDHAuthentication", true}, {"macUsername", "alice"},
        {"vncVersion", "RFB 003.889"}, {"osVersion", "17.1"}, {"hostId", "ABCDEF"}};
    // Map equality checks the key set too, so an extra or missing key fails here.
    EXPECT_EQ(d, expected);
    // Every value is a bool or a QString, so numeric-looking texts such as "2222" stay strings.
    for (auto it = d.begin(); it != d.end(); ++it) {
        const bool flag = it.value().typeId() == QMetaType::Bool;
        EXPECT_TRUE(flag || it.value().typeId() == QMetaType::QString) << it.key().toStdString();
    }
}

// Bytes that are not valid UTF-8 become U+FFFD instead of cutting the text off or dropping the
// entry.
TEST(JingleClientForwarding, TextsThatAreNotUtf8BecomeReplacementCharacters)
{
    buzz::Status s;
    s.jid = buzz::Jid("alice@localhost/phone");
    // Nine bytes: "ok", two bytes that are not UTF-8, a NUL and "tail". The expected result is 2 +
    // 2 + 1 + 4 = 9 characters.
    s.hostname = std::string("ok\xff\xfe", 4) + std::string(1, '\0') + "tail";
    // 1,048,576 'x' characters followed by a lone lead byte, so the text ends mid-character and
    // its last character is expected to be one U+FFFD (1,048,577 in all).
    s.osVersion = std::string(1 << 20, 'x') + "\xc3"; // a long text cut inside a character
    const QVariantMap d = JingleEngineDelegateImplementation::remoteStatusDictionary(s);
    // A bad text still leaves all twenty keys.
    EXPECT_EQ(d.size(), 20);
    const QString nickname = d.value("nickname").toString();
    EXPECT_TRUE(nickname.startsWith("ok\uFFFD"));
    EXPECT_TRUE(nickname.endsWith("tail"));
    EXPECT_EQ(nickname.size(), 9); // NUL kept as a character, each bad byte one U+FFFD
    const QString os = d.value("osVersion").toString();
    EXPECT_EQ(os.size(), (1 << 20) + 1);
    EXPECT_EQ(os.back(), QChar(0xFFFD));
}

// Applications are keyed by id. A repeated id keeps the name given later, and an empty id and name
// are kept as an entry.
TEST(JingleClientForwarding, ApplicationMapKeepsTheLaterNameOfARepeatedId)
{
    buzz::AvailableList list;
    // Each entry is {name, id}. "safari" appears twice, so "Safari 2" replaces "Safari"; the
    // result has three keys.
    list.availableApps = {{"Safari", "safari"}, {"Terminal", "terminal"}, {"Safari 2", "safari"}, {"", ""}};
    const QVariantMap map = JingleEngineDelegateImplementation::applicationMap(list);
    const QVariantMap expected {{"safari", "Safari 2"}, {"terminal", "Terminal"}, {"", ""}};
    EXPECT_EQ(map, expected);
}

// The display name is the last path part, after at most one trailing slash, with one trailing
// ".app" or ".desktop" removed, matched case-sensitively. For example, "/x/My.app.Helper.app"
// gives "My.app.Helper".
TEST(JingleClientForwarding, ApplicationNamesDropOneTrailingBundleOrEntrySuffix)
{
    const std::pair<const char*, const char*> cases[] = {
        {"/Applications/Safari.app", "Safari"},
        {"/Applications/Safari.app/", "Safari"},
        {"/opt/Tool.APP", "Tool.APP"},          // compared case-sensitively
        {"/x/My.app.Helper.app", "My.app.Helper"}, // only the one at the very end
        {"/x/Double.app.app", "Double.app"},
        {"/usr/share/applications/org.gnome.Terminal.desktop", "org.gnome.Terminal"},
        {"/usr/share/applications/Tool.app.desktop", "Tool.app"}, // one suffix only, the last
        {"/usr/share/applications/Tool.DESKTOP", "Tool.DESKTOP"},
        {"/usr/share/applications/kde4/konsole.desktop", "konsole"},
        {".desktop", ""},
        {"Bare.app", "Bare"},
        {".app", ""},
    };
    // Each failure names the path that caused it.
    for (const auto& [path, name] : cases)
        EXPECT_EQ(JingleClient::applicationDisplayName(path), name) << path;
}

// A facade that has not signed in reports empty JIDs and zero login state, target and error, and
// survives null settings and a `closeRelay` with nothing open.
TEST(JingleClientForwarding, AFreshFacadeHasNoJidAndTheEnginesInitialState)
{
    corvane::test::qtTestApp();
    JingleClient client;
    // Empty until a session has given the facade a JID.
    EXPECT_EQ(client.getJIDStr(), "");
    EXPECT_EQ(client.getBareJIDStr(), "");
    EXPECT_EQ(client.getLoginState(), 0);
    EXPECT_EQ(client.getLoginTarget(), 0);
    EXPECT_EQ(client.getError(), 0);
    // A null value or key is ignored (and logged), never a crash.
    client.setValue(nullptr, "JingleKVHostname");
    // A null key, and both null together, must only return.
    client.setValue("x", nullptr);
    client.setValue(nullptr, nullptr);
    // Called with no relay open; the test only needs it to return.
    client.closeRelay();
}

} // namespace
