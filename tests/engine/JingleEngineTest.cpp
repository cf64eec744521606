// The engine signing in to a real prosody on loopback, and to scripted raw
// servers for what prosody never does. One engine per test case: ctest runs
// each case in its own process, and the log sink is process-wide.
#include "JingleEngine.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "EngineTestSupport.h"
#include "ProsodyServer.h"
#include "ScopedEnv.h"
#include "TestCA.h"
#include "Wait.h"
#include "talk/base/logging.h"
#include "talk/base/thread.h"
#include "talk/xmpp/constants.h"
#include "talk/xmpp/xmlelement.h"
#include "talk/xmpp/xmppclient.h"
#include "talk/xmpp/xmppclientsettings.h"
#include "xmpppump.h"
#include "xmppsocket.h"

namespace {

using namespace corvane::test;
using namespace std::chrono_literals;

const char kPassword[] = "pw-Vt7#qR3x";
const char kOtherPassword[] = "pw-other-9Lm";
const std::string kResource = "CorvaneConnect.LINUX.0123ABCD";

// A traffic line of the output direction holding needle.
bool sent(const std::vector<std::string>& lines, const std::string& needle)
{
    for (const auto& l : lines)
        if (l.rfind("Out: ", 0) == 0 && l.find(needle) != std::string::npos)
            return true;
    return false;
}

bool contains(const std::vector<std::string>& lines, const std::string& needle)
{
    for (const auto& l : lines)
        if (l.find(needle) != std::string::npos)
            return true;
    return false;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string all;
    for (const auto& l : lines)
        all += l + "\n";
    return all;
}

std::string statesText(const std::vector<StateReport>& rs)
{
    std::string s;
    for (const auto& r : rs)
        s += "(" + std::to_string(r.state) + "," + std::to_string(r.error) + ")";
    return s;
}

// One engine with its recorder, pointed at 127.0.0.1:port.
class EngineHarness {
public:
    EngineHarness(uint16_t port, const std::string& user, const std::string& password, const std::string& method)
        : host_("CORVANE_XMPP_HOST", "127.0.0.1")
        , port_("CORVANE_XMPP_PORT", std::to_string(port).c_str())
    {
        TestCA::instance();
        engine_ = std::make_unique<JingleEngine>(&delegate_);
        delegate_.attach(engine_.get());
        configureEngine(*engine_, user, password, method);
    }
    ~EngineHarness()
    {
        // The password must not have reached any log line, whatever the test did.
        for (const auto& l : delegate_.logs())
            EXPECT_EQ(l.find(kPassword), std::string::npos) << l;
    }
    JingleEngine& engine() { return *engine_; }
    RecordingDelegate& rec() { return delegate_; }
    void destroyEngine() { engine_.reset(); }

    // The host's login time-out: a sign-in that has not finished in time is
    // cancelled (target 0) and started again (target 2).
    bool signInLikeHost(std::chrono::seconds total)
    {
        const auto end = std::chrono::steady_clock::now() + total;
        while (std::chrono::steady_clock::now() < end) {
            size_t from = delegate_.reports().size();
            if (engine_->GetLoginTarget() != JingleLoginTargetStaySignedIn)
                engine_->SetLoginTarget(JingleLoginTargetStaySignedIn);
            if (engine_->GetLoginState() == JingleLoginStateSignedIn || delegate_.waitForState(1, 0, 8s, from))
                return true;
            engine_->SetLoginTarget(JingleLoginTargetSignedOut);
            delegate_.waitForState(0, -1, 10s, from);
        }
        return false;
    }

private:
    ScopedEnv host_;
    ScopedEnv port_;
    RecordingDelegate delegate_;
    std::unique_ptr<JingleEngine> engine_;
};

ProsodyOptions accounts(bool tls = true)
{
    ProsodyOptions o;
    o.tls = tls;
    o.accounts = {{"alice", kPassword}, {"bob", kOtherPassword}};
    return o;
}

// ---------------------------------------------------------------------------------------------

TEST(JingleEngineTest, FreshEngineReportsNothingAndIgnoresNullSettings)
{
    RecordingDelegate rec;
    JingleEngine engine(&rec);
    rec.attach(&engine);
    engine.SetValueForKey(nullptr, "JingleKVUsername");
    engine.SetValueForKey("x", nullptr);
    EXPECT_EQ(engine.GetLoginState(), 0);
    EXPECT_EQ(engine.GetLoginTarget(), 0);
    EXPECT_EQ(engine.GetError(), 0);
    EXPECT_TRUE(engine.GetJID().IsEmpty());
    EXPECT_EQ(engine.GetJingleThread(), nullptr);
    // No engine thread yet: a sign-out request posts nothing and reports nothing.
    engine.SetLoginTarget(JingleLoginTargetSignedOut);
    EXPECT_EQ(engine.GetJingleThread(), nullptr);
    EXPECT_TRUE(rec.reports().empty());
}

struct MethodCase {
    const char* method;
    bool directTls;
};

void PrintTo(const MethodCase& c, std::ostream* os) { *os << c.method; }

class SignInTest : public ::testing::TestWithParam<MethodCase> {};

TEST_P(SignInTest, SignsInWithBoundResourceAndSignsOut)
{
    ProsodyServer server(accounts());
    server.start();
    const MethodCase mc = GetParam();
    EngineHarness h(mc.directTls ? server.directTlsPort() : server.c2sPort(), "alice@localhost", kPassword, mc.method);
    // One y is not the OS-type key: the resource keeps "LINUX".
    h.engine().SetValueForKey("WRONG", "JingleKVOSType");

    h.engine().SetLoginTarget(JingleLoginTargetStaySignedIn);
    ASSERT_TRUE(h.rec().waitForState(1, -1, 30s)) << statesText(h.rec().reports()) << "\n" << server.logText();
    auto rs = h.rec().reports();
    ASSERT_EQ(rs.size(), 2u) << statesText(rs);
    EXPECT_EQ(rs[0].state, 2);
    EXPECT_EQ(rs[0].error, 0);
    EXPECT_EQ(rs[1].state, 1);
    EXPECT_EQ(rs[1].error, 0);
    EXPECT_EQ(h.engine().GetJID().Str(), "alice@localhost/" + kResource);
    talk_base::Thread* thread = h.engine().GetJingleThread();
    ASSERT_NE(thread, nullptr);

    auto logs = h.rec().logs();
    EXPECT_TRUE(contains(logs, std::string("Logging in using ") + mc.method));
    // Direct TLS never asks for STARTTLS; the other method must have, as prosody requires it.
    EXPECT_EQ(sent(logs, "<starttls"), !mc.directTls) << joined(logs);
    // The own resource's traffic is logged in full, the SASL request masked.
    EXPECT_TRUE(contains(logs, "<jid>alice@localhost/" + kResource + "</jid>")) << joined(logs);
    EXPECT_TRUE(sent(logs, "<auth removed=\"true\"></auth>")) << joined(logs);

    size_t from = h.rec().reports().size();
    h.engine().SetLoginTarget(JingleLoginTargetSignedOut);
    ASSERT_TRUE(h.rec().waitForState(0, -1, 10s, from)) << statesText(h.rec().reports());
    EXPECT_EQ(h.engine().GetError(), 0);
    EXPECT_EQ(h.engine().GetJID().Str(), "alice@localhost/" + kResource);

    // A second sign-in reuses the thread.
    from = h.rec().reports().size();
    h.engine().SetLoginTarget(JingleLoginTargetStaySignedIn);
    ASSERT_TRUE(h.rec().waitForState(1, 0, 30s, from)) << statesText(h.rec().reports());
    EXPECT_EQ(h.engine().GetJingleThread(), thread);
}

INSTANTIATE_TEST_SUITE_P(Methods, SignInTest,
                         ::testing::Values(MethodCase{"JingleConnectionXMPP", false},
                                           MethodCase{"JingleConnectionHTTPS", true},
                                           MethodCase{"JingleConnectionHTTP", false}),
                         [](const auto& info) { return std::string(info.param.method); });

struct PortCase {
    const char* method;
    uint16_t port;
    bool directTls;
};

void PrintTo(const PortCase& c, std::ostream* os) { *os << c.method; }

class MethodPortTest : public ::testing::TestWithParam<PortCase> {};

// Without the port override each method connects to its own port; direct TLS opens
// with the TLS handshake (a TLS record, 0x16 0x03), never with the stream header.
TEST_P(MethodPortTest, ConnectsToTheMethodsPortWithItsFirstBytes)
{
    const PortCase pc = GetParam();
    const std::string first = pc.directTls ? std::string("\x16\x03", 2) : std::string("<stream:stream to=\"localhost\"");
    std::unique_ptr<ScriptedServer> server;
    try {
        server = std::make_unique<ScriptedServer>([&](ScriptedServer::Connection& c) { c.readUntil(first); }, pc.port);
    } catch (const std::exception& e) {
        GTEST_SKIP() << e.what();
    }
    EngineHarness h(server->port(), "alice@localhost", kPassword, pc.method);
    ScopedEnv noPort("CORVANE_XMPP_PORT", nullptr);
    h.engine().SetLoginTarget(JingleLoginTargetStaySignedIn);
    ASSERT_TRUE(server->waitForScriptsDone(1, 30s));
    EXPECT_EQ(server->received().rfind(first, 0), 0u);
    h.engine().SetLoginTarget(JingleLoginTargetSignedOut);
    ASSERT_TRUE(h.rec().waitFor([](const std::vector<StateReport>& rs) { return !rs.empty() && rs.back().state == 0; }, 30s));
}

INSTANTIATE_TEST_SUITE_P(Methods, MethodPortTest,
                         ::testing::Values(PortCase{"JingleConnectionXMPP", 5222, false},
                                           PortCase{"JingleConnectionHTTPS", 443, true},
                                           PortCase{"SomethingElse", 80, false}),
                         [](const auto& info) { return std::string(info.param.method); });

TEST(JingleEngineTest, WrongPasswordEndsSignedOutWithoutRetry)
{
    ProsodyServer server(accounts());
    server.start();
    EngineHarness h(server.c2sPort(), "alice@localhost", "not-the-password", "JingleConnectionXMPP");
    h.engine().SetLoginTarget(JingleLoginTargetStaySignedIn);
    ASSERT_TRUE(h.rec().waitForState(0, -1, 30s)) << statesText(h.rec().reports());
    // A retry would be due 1000 ms after the failure: past a later barrier it has run, or never will.
    ASSERT_TRUE(engineBarrier(h.engine(), 1500, 20s));
    auto rs = h.rec().reports();
    ASSERT_EQ(rs.size(), 2u) << statesText(rs);
    EXPECT_EQ(rs[0].state, 2);
    EXPECT_EQ(rs[1].state, 0);
    EXPECT_EQ(rs[1].error, JingleErrorBadCredentials);
    EXPECT_EQ(h.engine().GetError(), JingleErrorBadCredentials);
}

TEST(JingleEngineTest, ServerWithoutTlsGetsNoCredentials)
{
    ProsodyServer server(accounts(false));
    server.start();
    EngineHarness h(server.c2sPort(), "alice@localhost", kPassword, "JingleConnectionXMPP");
    h.engine().SetLoginTarget(JingleLoginTargetStaySignedIn);
    ASSERT_TRUE(h.rec().waitForState(4, -1, 30s)) << statesText(h.rec().reports());
    h.engine().SetLoginTarget(JingleLoginTargetSignedOut);
    auto rs = h.rec().reports();
    EXPECT_EQ(rs[1].state, 4);
    EXPECT_EQ(rs[1].error, 6); // XMPP error 6: no mechanism usable without TLS
    ASSERT_TRUE(h.rec().waitForState(0, -1, 20s));
    // Every byte sent is in the traffic record: no authentication was ever attempted.
    EXPECT_FALSE(sent(h.rec().logs(), "<auth")) << joined(h.rec().logs());
}

struct LossCase {
    const char* name;
    bool directTls;
    void (*lose)(ProsodyServer&);
    void (*recover)(ProsodyServer&);
    int error; // expected with state 4; -1: any
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class LostServerTest : public ::testing::TestWithParam<LossCase> {};

// A lost server puts the engine in state 4; once the server is back the engine signs in
// again (the attempt made meanwhile completes, or the host's time-out starts a new one).
TEST_P(LostServerTest, WaitsToReconnectAndSignsInAgain)
{
    const LossCase lc = GetParam();
    ProsodyServer server(accounts());
    server.start();
    EngineHarness h(lc.directTls ? server.directTlsPort() : server.c2sPort(), "alice@localhost", kPassword,
                    lc.directTls ? "JingleConnectionHTTPS" : "JingleConnectionXMPP");
    h.engine().SetLoginTarget(JingleLoginTargetStaySignedIn);
    ASSERT_TRUE(h.rec().waitForState(1, 0, 30s)) << statesText(h.rec().reports());
    size_t from = h.rec().reports().size();

    lc.lose(server);
    // A paused server is found by the ping (10 s period, 2 s for the answer).
    ASSERT_TRUE(h.rec().waitForState(4, -1, 60s, from)) << statesText(h.rec().reports());
    auto rs = h.rec().reports();
    EXPECT_NE(rs[from].error, 0) << statesText(rs);
    if (lc.error >= 0) {
        EXPECT_EQ(rs[from].error, lc.error) << statesText(rs);
    }

    lc.recover(server);
    ASSERT_TRUE(h.signInLikeHost(90s)) << statesText(h.rec().reports()) << "\n" << server.logText();
    EXPECT_EQ(h.engine().GetError(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Losses, LostServerTest,
    ::testing::Values(LossCase{"Paused", false, [](ProsodyServer& s) { s.pause(); },
                               [](ProsodyServer& s) { s.resume(); }, JingleErrorPingTimeout},
                      LossCase{"Restarted", true, [](ProsodyServer& s) { s.restart(); }, [](ProsodyServer&) {}, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// The records of another account's stanza reach the log as a bare skeleton.
TEST(JingleEngineTest, TrafficLogHidesAnotherAccountsStanza)
{
    ProsodyServer server(accounts());
    server.start();
    EngineHarness h(server.c2sPort(), "alice@localhost", kPassword, "JingleConnectionXMPP");
    h.engine().SetLoginTarget(JingleLoginTargetStaySignedIn);
    ASSERT_TRUE(h.rec().waitForState(1, 0, 30s)) << statesText(h.rec().reports());

    // bob signs in with his own pump on a thread of his own and writes to alice.
    talk_base::Thread peer;
    peer.Start();
    std::unique_ptr<XmppPump> pump;
    std::promise<void> sent;
    struct Peer : public sigslot::has_slots<> {
        XmppPump* pump = nullptr;
        std::promise<void>* sent = nullptr;
        void OnState(buzz::XmppEngine::State s)
        {
            if (s != buzz::XmppEngine::STATE_OPEN)
                return;
            buzz::XmlElement msg(buzz::QN_MESSAGE);
            msg.AddAttr(buzz::QN_TO, "alice@localhost/" + kResource);
            msg.AddAttr(buzz::QN_TYPE, "chat");
            auto* body = new buzz::XmlElement(buzz::QN_BODY);
            body->SetBodyText("secret-body-of-bob");
            msg.AddElement(body);
            pump->client()->SendStanza(&msg);
            sent->set_value();
        }
    } bob;
    runOnThread(peer, [&] {
        pump = std::make_unique<XmppPump>();
        bob.pump = pump.get();
        bob.sent = &sent;
        pump->client()->SignalStateChange.connect(&bob, &Peer::OnState);
        buzz::XmppClientSettings s;
        s.set_user("bob");
        s.set_host("localhost");
        s.set_resource("phone");
        talk_base::InsecureCryptStringImpl pass;
        pass.password() = kOtherPassword;
        s.set_pass(talk_base::CryptString(pass));
        s.set_server(talk_base::SocketAddress("127.0.0.1", server.c2sPort()));
        s.set_tls_server_domain("localhost");
        s.set_use_tls(buzz::TLS_ENABLED);
        pump->DoLogin(s, new XmppSocket(buzz::TLS_ENABLED), nullptr);
    });
    ASSERT_EQ(sent.get_future().wait_for(30s), std::future_status::ready);
    ASSERT_TRUE(h.rec().waitForLog("In: <message removed=\"true\">", 30s)) << joined(h.rec().logs());

    runOnThread(peer, [&] {
        pump->DoDisconnect();
        pump.reset();
    });
    peer.Stop();

    auto logs = h.rec().logs();
    EXPECT_TRUE(contains(logs, "<body removed=\"true\"></body>")) << joined(logs);
    EXPECT_FALSE(contains(logs, "secret-body-of-bob")) << joined(logs);
    EXPECT_FALSE(contains(logs, kOtherPassword));
}

// ---------------------------------------------------------------------------------------------
// Scripted servers.

// Answers the stream header with a stream error (XMPP error 2).
void streamErrorScript(ScriptedServer::Connection& c)
{
    if (!c.readUntil("jabber:client\">"))
        return;
    c.send(streamOpen() + "<stream:error><conflict xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>");
    c.drain(5s);
}

// A stream error puts the engine in state 4; target 0 set right then (inside the report)
// signs out, and the reconnect already scheduled does nothing.
TEST(JingleEngineTest, TargetZeroWhileWaitingToReconnectCancelsTheSignIn)
{
    ScriptedServer server(streamErrorScript);
    EngineHarness h(server.port(), "alice@localhost", kPassword, "JingleConnectionXMPP");
    JingleEngine* engine = &h.engine();
    h.rec().onReport([engine](const StateReport& r) {
        if (r.state == JingleLoginStateReconnecting)
            engine->SetLoginTarget(JingleLoginTargetSignedOut);
    });
    h.engine().SetLoginTarget(JingleLoginTargetStaySignedIn);
    ASSERT_TRUE(h.rec().waitForState(0, -1, 30s)) << statesText(h.rec().reports());
    ASSERT_TRUE(engineBarrier(h.engine(), 1500, 20s));
    auto rs = h.rec().reports();
    ASSERT_EQ(rs.size(), 3u) << statesText(rs);
    EXPECT_EQ(rs[1].state, 4);
    EXPECT_EQ(rs[1].error, 2); // stream error
    EXPECT_EQ(rs[2].state, 0);
    EXPECT_EQ(rs[2].error, 0);
    EXPECT_EQ(server.connections(), 1);
}

// Destroying the engine ends a live session (or a pending reconnect) without a report,
// and no library line reaches the delegate any more.
TEST(JingleEngineTest, DestructionEndsTheSessionQuietly)
{
    ProsodyServer server(accounts());
    server.start();
    EngineHarness h(server.c2sPort(), "alice@localhost", kPassword, "JingleConnectionXMPP");
    h.engine().SetLoginTarget(JingleLoginTargetStaySignedIn);
    ASSERT_TRUE(h.rec().waitForState(1, 0, 30s)) << statesText(h.rec().reports());
    size_t reports = h.rec().reports().size();
    h.destroyEngine();
    LOG(LS_ERROR) << "line after the engine";
    EXPECT_EQ(h.rec().reports().size(), reports);
    EXPECT_FALSE(contains(h.rec().logs(), "line after the engine"));
}

TEST(JingleEngineTest, DestructionWithAReconnectPendingRunsNothingLater)
{
    ScriptedServer server(streamErrorScript);
    EngineHarness h(server.port(), "alice@localhost", kPassword, "JingleConnectionXMPP");
    // Held from its reconnect report on, the engine thread cannot run the sign-in due 1000 ms
    // later, however long this thread takes to get to the destruction.
    std::unique_ptr<ThreadHold> hold;
    std::promise<void> holding;
    h.rec().onReport([&](const StateReport& r) {
        if (r.state == JingleLoginStateReconnecting && !hold) {
            hold = std::make_unique<ThreadHold>(*talk_base::Thread::Current());
            holding.set_value();
        }
    });
    h.engine().SetLoginTarget(JingleLoginTargetStaySignedIn);
    ASSERT_EQ(holding.get_future().wait_for(30s), std::future_status::ready) << statesText(h.rec().reports());
    ASSERT_TRUE(hold->held(20s));
    talk_base::Thread* engineThread = h.engine().GetJingleThread();
    const size_t queued = engineThread->size(); // the sign-in among them
    const size_t reports = h.rec().reports().size();
    // The destruction posts its ending of the session to the engine thread: let it go then.
    bool teardownQueued = false;
    std::thread releaser([&] {
        teardownQueued = waitUntil([&] { return engineThread->size() > queued; }, 20s);
        hold.reset();
    });
    h.destroyEngine(); // the thread goes with the engine: the pending sign-in never runs
    releaser.join();
    EXPECT_TRUE(teardownQueued);
    EXPECT_EQ(h.rec().reports().size(), reports);
    EXPECT_EQ(server.connections(), 1);
}

// Threads that start tasks must post to the engine thread; one with a library thread of
// its own keeps it.
TEST(JingleEngineTest, EnsureThreadPointsOnlyThreadsWithoutOne)
{
    ScriptedServer server(streamErrorScript);
    EngineHarness h(server.port(), "alice@localhost", kPassword, "JingleConnectionXMPP");
    std::thread([&] {
        h.engine().ensureThread(); // no engine thread yet: nothing to point at
        EXPECT_EQ(talk_base::ThreadManager::CurrentThread(), nullptr);
    }).join();
    h.engine().SetLoginTarget(JingleLoginTargetSignInOnce);
    ASSERT_TRUE(h.rec().waitForState(0, 2, 30s)) << statesText(h.rec().reports()); // target 1: no reconnect
    talk_base::Thread* engineThread = h.engine().GetJingleThread();
    ASSERT_NE(engineThread, nullptr);
    EXPECT_EQ(talk_base::ThreadManager::CurrentThread(), engineThread); // the requesting thread
    std::thread([&] {
        h.engine().ensureThread();
        EXPECT_EQ(talk_base::ThreadManager::CurrentThread(), engineThread);
        talk_base::ThreadManager::SetCurrent(nullptr);
    }).join();
    std::thread([&] {
        talk_base::Thread own;
        talk_base::ThreadManager::SetCurrent(&own);
        h.engine().ensureThread();
        EXPECT_EQ(talk_base::ThreadManager::CurrentThread(), &own);
        talk_base::ThreadManager::SetCurrent(nullptr);
    }).join();
}

struct BadInputCase {
    const char* name;
    std::function<void(ScriptedServer::Connection&)> afterHeader;
    int error;
};

void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }

class BadInputTest : public ::testing::TestWithParam<BadInputCase> {};

// Each failure ends in a clear error, the engine comes back 1000 ms later (a second
// connection), and signs out cleanly.
TEST_P(BadInputTest, EndsInErrorAndReconnects)
{
    const BadInputCase bc = GetParam();
    ScriptedServer server([&bc](ScriptedServer::Connection& c) {
        if (!c.readUntil("jabber:client\">"))
            return;
        bc.afterHeader(c);
        c.drain(5s);
    });
    EngineHarness h(server.port(), "alice@localhost", kPassword, "JingleConnectionXMPP");
    h.engine().SetLoginTarget(JingleLoginTargetStaySignedIn);
    ASSERT_TRUE(h.rec().waitForState(4, -1, 30s)) << statesText(h.rec().reports());
    EXPECT_EQ(h.rec().reports()[1].error, bc.error) << statesText(h.rec().reports());
    ASSERT_TRUE(server.waitForConnections(2, 30s));
    h.engine().SetLoginTarget(JingleLoginTargetSignedOut);
    ASSERT_TRUE(h.rec().waitFor([](const std::vector<StateReport>& rs) { return rs.back().state == 0; }, 30s));
    EXPECT_EQ(server.received().find("<auth"), std::string::npos);
    EXPECT_EQ(server.received().find(kPassword), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, BadInputTest,
    ::testing::Values(
        BadInputCase{"MalformedXml", [](auto& c) { c.send(streamOpen() + "<iq><</iq>"); }, 1},
        BadInputCase{"StreamError",
                     [](auto& c) {
                         c.send(streamOpen() + "<stream:error><undefined-condition "
                                             "xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>");
                     },
                     2},
        BadInputCase{"TenMegabyteStanza",
                     [](auto& c) {
                         c.send(streamOpen() + "<message><body>");
                         const std::string chunk(64 * 1024, 'a');
                         for (int i = 0; i < 160 && c.send(chunk); ++i) {
                         }
                     },
                     1},
        BadInputCase{"PlainWithoutStartTls",
                     [](auto& c) {
                         c.send(serverHeader("<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
                                             "<mechanism>PLAIN</mechanism></mechanisms>"));
                     },
                     6}),
    [](const auto& info) { return std::string(info.param.name); });

// A connection that ends mid-login is not passed on (the host's login time-out ends the
// attempt): the engine stays signing in, without a false report, and target 0 ends it. The
// host hears at once that the server closed it.
TEST(JingleEngineTest, ServerClosingMidLoginLeavesTheAttemptToTheHost)
{
    ScriptedServer server([](ScriptedServer::Connection& c) {
        if (!c.readUntil("jabber:client\">"))
            return;
        c.send(serverHeader("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/></starttls>").substr(0, 60));
    });
    EngineHarness h(server.port(), "alice@localhost", kPassword, "JingleConnectionXMPP");
    h.engine().SetLoginTarget(JingleLoginTargetStaySignedIn);
    ASSERT_TRUE(server.waitForScriptsDone(1, 30s));
    ASSERT_TRUE(engineBarrier(h.engine(), 1500, 20s));
    auto rs = h.rec().reports();
    ASSERT_EQ(rs.size(), 1u) << statesText(rs);
    EXPECT_EQ(rs[0].state, 2);
    const std::vector<FailureReport> failures = h.rec().failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].failure.kind, ServerFailure::kClosed);
    EXPECT_EQ(failures[0].failure.port, server.port());
    EXPECT_EQ(failures[0].reportsBefore, 1u);
    EXPECT_EQ(h.engine().GetServerFailure(), failures[0].failure);
    h.engine().SetLoginTarget(JingleLoginTargetSignedOut);
    ASSERT_TRUE(h.rec().waitForState(0, -1, 20s)) << statesText(h.rec().reports());
    EXPECT_EQ(server.connections(), 1);
}

struct FailureCase {
    const char* name;
    const char* method;
    // Null: nothing listens on the port.
    ScriptedServer::Script script;
    // Set: CORVANE_XMPP_HOST names this instead of 127.0.0.1.
    const char* host;
    ServerFailure::Kind kind;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ConnectionFailureTest : public ::testing::TestWithParam<FailureCase> {};

// Each way the connection fails reaches the delegate as soon as the engine knows it, with
// its kind and the server it concerns, while the engine still reports signing in (the
// host's login time-out ends the attempt). A new sign-in request forgets it, and the new
// attempt's failure is reported in turn.
TEST_P(ConnectionFailureTest, IsReportedAtOnceWhileSigningIn)
{
    const FailureCase& fc = GetParam();
    std::unique_ptr<ScriptedServer> server;
    if (fc.script)
        server = std::make_unique<ScriptedServer>(fc.script);
    const uint16_t port = server ? server->port() : closedTcpPort();
    EngineHarness h(port, "alice@localhost", kPassword, fc.method);
    std::optional<ScopedEnv> host;
    if (fc.host)
        host.emplace("CORVANE_XMPP_HOST", fc.host);
    h.engine().SetLoginTarget(JingleLoginTargetStaySignedIn);
    const std::optional<FailureReport> report = h.rec().waitForFailure(30s);
    ASSERT_TRUE(report) << statesText(h.rec().reports()) << joined(h.rec().logs());
    const ServerFailure& f = report->failure;
    EXPECT_EQ(f.kind, fc.kind) << f.detail;
    EXPECT_EQ(f.host, fc.host ? fc.host : "127.0.0.1");
    EXPECT_EQ(f.port, port);
    EXPECT_EQ(f.address, fc.host ? "" : "127.0.0.1");
    EXPECT_FALSE(f.detail.empty());
    EXPECT_EQ(f.domain, "localhost");
    EXPECT_EQ(f.method, fc.method);
    EXPECT_EQ(report->reportsBefore, 1u);
    // Past the retry that a reported failure would have scheduled: still signing in.
    ASSERT_TRUE(engineBarrier(h.engine(), 1500, 20s));
    const std::vector<StateReport> rs = h.rec().reports();
    ASSERT_EQ(rs.size(), 1u) << statesText(rs);
    EXPECT_EQ(rs[0].state, 2);
    EXPECT_EQ(rs[0].error, 0);
    EXPECT_EQ(h.engine().GetServerFailure(), f);

    h.engine().SetLoginTarget(JingleLoginTargetSignedOut);
    ASSERT_TRUE(h.rec().waitForState(0, -1, 20s)) << statesText(h.rec().reports());
    EXPECT_EQ(h.engine().GetServerFailure(), f) << "kept until the next sign-in request";
    {
        // The new attempt may fail at once (a refused port) and record its own failure: it
        // waits behind the hold, so the read below sees what the request itself did.
        ThreadHold hold(*h.engine().GetJingleThread());
        ASSERT_TRUE(hold.held(20s));
        h.engine().SetLoginTarget(JingleLoginTargetStaySignedIn);
        EXPECT_EQ(h.engine().GetServerFailure().kind, ServerFailure::kNone);
    }
    const std::optional<FailureReport> again = h.rec().waitForFailure(30s, 1);
    ASSERT_TRUE(again) << statesText(h.rec().reports()) << joined(h.rec().logs());
    EXPECT_EQ(again->failure.kind, fc.kind) << again->failure.detail;
    EXPECT_EQ(h.engine().GetServerFailure(), again->failure);
    const size_t from = h.rec().reports().size();
    h.engine().SetLoginTarget(JingleLoginTargetSignedOut);
    ASSERT_TRUE(h.rec().waitForState(0, -1, 20s, from)) << statesText(h.rec().reports());
}

INSTANTIATE_TEST_SUITE_P(
    Servers, ConnectionFailureTest,
    ::testing::Values(
        FailureCase{"Refused", "JingleConnectionXMPP", nullptr, nullptr, ServerFailure::kRefused},
        FailureCase{"NameUnderInvalid", "JingleConnectionXMPP", nullptr, "nosuch.invalid",
                    ServerFailure::kNameNotFound},
        // What a server that expects STARTTLS answers to a TLS hello.
        FailureCase{"DirectTlsToAStartTlsPort", "JingleConnectionHTTPS",
                    [](ScriptedServer::Connection& c) {
                        c.send(streamOpen() + "<stream:error><not-well-formed "
                                              "xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>");
                        c.drain(5s);
                    },
                    nullptr, ServerFailure::kNotTls}),
    [](const auto& info) { return std::string(info.param.name); });

struct CertCase {
    const char* name;
    bool directTls;
    bool wrongHost; // else: signed by an untrusted CA
    ServerFailure::Kind kind;
};

void PrintTo(const CertCase& c, std::ostream* os) { *os << c.name; }

class BadCertificateTest : public ::testing::TestWithParam<CertCase> {};

TEST_P(BadCertificateTest, NeverGetsThePassword)
{
    const CertCase cc = GetParam();
    const TestCA& ca = TestCA::instance();
    const std::string cert = cc.wrongHost ? ca.wrongHostCert : ca.untrustedCert;
    const std::string key = cc.wrongHost ? ca.wrongHostKey : ca.untrustedKey;
    ScriptedServer server([&](ScriptedServer::Connection& c) {
        if (!cc.directTls) {
            if (!c.readUntil("jabber:client\">"))
                return;
            c.send(serverHeader("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/></starttls>"));
            if (!c.readUntil("<starttls"))
                return;
            c.readUntil(">");
            c.send("<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
        }
        if (!c.acceptTls(cert, key))
            return;
        // Had the client gone on, its stream would arrive here.
        c.drain(5s);
    });
    EngineHarness h(server.port(), "alice@localhost", kPassword,
                    cc.directTls ? "JingleConnectionHTTPS" : "JingleConnectionXMPP");
    h.engine().SetLoginTarget(JingleLoginTargetStaySignedIn);
    ASSERT_TRUE(server.waitForScriptsDone(1, 30s));
    EXPECT_EQ(server.tlsFailures(), 1);
    EXPECT_EQ(server.tlsSuccesses(), 0);
    EXPECT_EQ(server.received().find(kPassword), std::string::npos);
    for (const auto& r : h.rec().reports())
        EXPECT_NE(r.state, 1);
    // The host hears why while the attempt still counts as signing in.
    const std::optional<FailureReport> report = h.rec().waitForFailure(20s);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->failure.kind, cc.kind) << report->failure.detail;
    EXPECT_EQ(report->failure.domain, "localhost");
    EXPECT_EQ(report->reportsBefore, 1u);
    h.engine().SetLoginTarget(JingleLoginTargetSignedOut);
    ASSERT_TRUE(h.rec().waitForState(0, -1, 20s)) << statesText(h.rec().reports());
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, BadCertificateTest,
    ::testing::Values(CertCase{"DirectTlsWrongHost", true, true, ServerFailure::kCertificateForAnotherName},
                      CertCase{"DirectTlsUntrusted", true, false, ServerFailure::kUntrustedCertificate},
                      CertCase{"StartTlsWrongHost", false, true, ServerFailure::kCertificateForAnotherName},
                      CertCase{"StartTlsUntrusted", false, false, ServerFailure::kUntrustedCertificate}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
