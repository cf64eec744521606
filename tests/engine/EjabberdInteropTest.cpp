// The engine against a second server implementation: ejabberd, which holds
// to RFC 6121 where prosody is lenient. The servers start once for the whole
// program (ctest runs it as one test), and each case signs in its own engine
// and signs it out again.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "EjabberdServer.h"
#include "FixtureFiles.h"
#include "EngineTestSupport.h"
#include "ProsodyServer.h"
#include "ScopedEnv.h"
#include "StanzaTasks.h"
#include "TestCA.h"
#include "XmppTestPeer.h"
#include "talk/base/cryptstring.h"
#include "talk/base/ssladapter.h"
#include "talk/base/thread.h"
#include "talk/xmpp/xmlelement.h"
#include "talk/xmpp/xmppclientsettings.h"
#include "xmpppump.h"
#include "xmppsocket.h"

namespace {

using namespace std::chrono_literals;
using corvane::test::EjabberdServer;
using corvane::test::Inbox;
using corvane::test::Phone;
using corvane::test::ProsodyServer;
using corvane::test::RecordingDelegate;
using corvane::test::ScopedEnv;

const char kPassword[] = "pw-Interop-7kQ";
// The resource the sign-in cases expect in the bound JID.
const std::string kResource = "CorvaneConnect.LINUX.0123ABCD";

// Both servers, for every case of the program.
class Servers : public ::testing::Environment {
public:
    // Runs once before the first case. Both servers get the same two accounts with one password,
    // so a Host is built the same way against either one. If ejabberd fails to start, the
    // following ASSERT returns early and prosody is never started.
    void SetUp() override
    {
        corvane::test::TestCA::instance();
        talk_base::InitializeSSL();
        ejabberd = std::make_unique<EjabberdServer>(
            corvane::test::EjabberdOptions{.accounts = {{"alice", kPassword}, {"bob", kPassword}}});
        prosody = std::make_unique<ProsodyServer>(
            corvane::test::ProsodyOptions{.accounts = {{"alice", kPassword}, {"bob", kPassword}}});
        ASSERT_NO_THROW(ejabberd->start());
        ASSERT_NO_THROW(prosody->start());
    }
    void TearDown() override
    {
        // Destroys both servers after the last case.
        ejabberd.reset();
        prosody.reset();
    }

    std::unique_ptr<EjabberdServer> ejabberd;
    std::unique_ptr<ProsodyServer> prosody;
};

// googletest owns the environment. The pointer is kept so the cases can reach the servers, and
// registering during static initialisation puts it in place before the tests run.
Servers* const servers = static_cast<Servers*>(::testing::AddGlobalTestEnvironment(new Servers));

// One of the two servers, by name, as the cases see it.
struct Server {
    std::string name;
    uint16_t c2sPort = 0;
    uint16_t directTlsPort = 0;
    std::function<std::string()> logText;
};

// Any name other than "ejabberd" gives prosody. logText yields the last 60 lines of the server's
// log, for failure messages.
Server serverNamed(const std::string& name)
{
    if (name == "ejabberd")
        return {name, servers->ejabberd->c2sPort(), servers->ejabberd->directTlsPort(),
                [] { return corvane::test::tailLines(servers->ejabberd->logText(), 60); }};
    return {name, servers->prosody->c2sPort(), servers->prosody->directTlsPort(),
            [] { return corvane::test::tailLines(servers->prosody->logText(), 60); }};
}

// Keeps the lines that start with prefix and contain needle. The empty default needle matches
// every line with the prefix, because find of an empty string returns 0.
std::vector<std::string> matching(const std::vector<std::string>& lines, const std::string& prefix,
                                  const std::string& needle = "")
{
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0 && l.find(needle) != std::string::npos)
            out.push_back(l);
    return out;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string all;
    for (const auto& l : lines)
        all += l + "\n";
    return all;
}

// Whole stanzas of one direction from the traffic log, which writes a line per element: each
// from its line starting with opening to the stanza's end, without the direction prefix.
std::vector<std::string> stanzas(const std::vector<std::string>& lines, const std::string& prefix,
                                 const std::string& opening)
{
    std::vector<std::string> out;
    std::string current;
    bool inside = false;
    // The element name, taken up to the first space or '>': "<presence type=\"error\"" gives
    // "presence".
    const std::string name = opening.substr(1, opening.find_first_of(" >", 1) - 1);
    for (const auto& l : lines) {
        if (l.rfind(prefix, 0) != 0)
            continue;
        const std::string text = l.substr(prefix.size());
        // A stanza starts only on a line beginning with the opening, and lines outside a stanza
        // are skipped.
        if (!inside && text.rfind(opening, 0) == 0) {
            inside = true;
            current.clear();
        }
        if (!inside)
            continue;
        current += text;
        // The stanza ends at the closing tag of the same element, or at once when the opening line
        // closes itself with "/>". Closing tags of child elements do not end it.
        if (text == "</" + name + ">" || (text.rfind(opening, 0) == 0 && text.size() > 2 && text.ends_with("/>"))) {
            out.push_back(current);
            inside = false;
        }
    }
    return out;
}

// One "(state,error)" per report, for failure messages.
std::string statesText(const std::vector<corvane::test::StateReport>& rs)
{
    std::string s;
    for (const auto& r : rs)
        s += "(" + std::to_string(r.state) + "," + std::to_string(r.error) + ")";
    return s;
}

class StatusDelegate : public RecordingDelegate {
public:
    // Each status goes through inbox, which heard waits on.
    void OnRemoteStatusChange(buzz::Status s) override { inbox.add([&] { statuses.push_back(s); }); }
    // True once any status recorded so far, or arriving before the deadline, satisfies pred.
    bool heard(const std::function<bool(const buzz::Status&)>& pred, std::chrono::milliseconds deadline)
    {
        return inbox.waitFor(
            [&] {
                for (const auto& s : statuses)
                    if (pred(s))
                        return true;
                return false;
            },
            deadline);
    }

    Inbox inbox;
    std::vector<buzz::Status> statuses;
};

// An engine of alice on 127.0.0.1:port with its recorder.
class Host {
public:
    // Members are built in declaration order, so both environment variables are set before the
    // engine is created. In reverse, the engine is destroyed before its delegate and before the
    // variables are restored.
    Host(uint16_t port, const std::string& password, const std::string& method)
        : host_("CORVANE_XMPP_HOST", "127.0.0.1")
        , port_("CORVANE_XMPP_PORT", std::to_string(port).c_str())
    {
        engine_ = std::make_unique<JingleEngine>(&delegate_);
        delegate_.attach(engine_.get());
        corvane::test::configureEngine(*engine_, "alice@localhost", password, method);
    }
    // Signs out if needed and waits only on reports after from, so an earlier signed-out report
    // does not count. It then checks that no log line holds kPassword, whichever password this
    // Host was given.
    ~Host()
    {
        if (engine_->GetLoginState() != JingleLoginStateSignedOut) {
            const size_t from = delegate_.reports().size();
            engine_->SetLoginTarget(JingleLoginTargetSignedOut);
            delegate_.waitForState(JingleLoginStateSignedOut, -1, 30s, from);
        }
        for (const auto& l : delegate_.logs())
            EXPECT_EQ(l.find(kPassword), std::string::npos) << l;
    }
    JingleEngine& engine() { return *engine_; }
    StatusDelegate& rec() { return delegate_; }

private:
    ScopedEnv host_;
    ScopedEnv port_;
    StatusDelegate delegate_;
    std::unique_ptr<JingleEngine> engine_;
};

// ---------------------------------------------------------------------------------------------

struct MethodCase {
    // method is the connection type given to the engine, and directTls picks the server's
    // direct-TLS port instead of c2s.
    const char* method;
    bool directTls;
};

// googletest prints a case by its method name.
void PrintTo(const MethodCase& c, std::ostream* os) { *os << c.method; }

class EjabberdSignInTest : public ::testing::TestWithParam<MethodCase> {};

TEST_P(EjabberdSignInTest, SignsInWithTheMethodAndSignsOut)
{
    const MethodCase mc = GetParam();
    const Server server = serverNamed("ejabberd");
    Host h(mc.directTls ? server.directTlsPort : server.c2sPort, kPassword, mc.method);
    h.engine().SetLoginTarget(JingleLoginTargetStaySignedIn);
    ASSERT_TRUE(h.rec().waitForState(JingleLoginStateSignedIn, -1, 60s))
        << statesText(h.rec().reports()) << "\n" << server.logText();
    auto rs = h.rec().reports();
    // Exactly two reports: signing in, then signed in, with no retry or other state between them.
    ASSERT_EQ(rs.size(), 2u) << statesText(rs);
    EXPECT_EQ(rs[0].state, JingleLoginStateSigningIn);
    EXPECT_EQ(rs[1].state, JingleLoginStateSignedIn);
    EXPECT_EQ(rs[1].error, JingleErrorNone);
    EXPECT_EQ(h.engine().GetJID().Str(), "alice@localhost/" + kResource);

    // ejabberd requires STARTTLS on c2s; direct TLS never asks for it.
    const auto logs = h.rec().logs();
    // STARTTLS must appear exactly when the c2s port is used, which applies to the HTTP method as
    // well as to XMPP.
    EXPECT_EQ(matching(logs, "Out: ", "<starttls").empty(), mc.directTls) << joined(logs);
    // The server's bind result carries the expected resource.
    EXPECT_FALSE(matching(logs, "In: ", "<jid>alice@localhost/" + kResource + "</jid>").empty()) << joined(logs);

    // Only the reports after this count are searched, so the sign-in reports are ignored.
    const size_t from = h.rec().reports().size();
    h.engine().SetLoginTarget(JingleLoginTargetSignedOut);
    ASSERT_TRUE(h.rec().waitForState(JingleLoginStateSignedOut, -1, 30s, from)) << statesText(h.rec().reports());
    EXPECT_EQ(h.engine().GetError(), JingleErrorNone);
}

INSTANTIATE_TEST_SUITE_P(Methods, EjabberdSignInTest,
                         ::testing::Values(MethodCase{"JingleConnectionXMPP", false},
                                           MethodCase{"JingleConnectionHTTPS", true},
                                           MethodCase{"JingleConnectionHTTP", false}),
                         [](const auto& info) { return std::string(info.param.method); });

TEST(EjabberdInteropTest, WrongPasswordEndsSignedOutWithoutRetry)
{
    const Server server = serverNamed("ejabberd");
    Host h(server.c2sPort, "not-the-password", "JingleConnectionXMPP");
    h.engine().SetLoginTarget(JingleLoginTargetStaySignedIn);
    // A wrong password must end signed out.
    ASSERT_TRUE(h.rec().waitForState(JingleLoginStateSignedOut, -1, 60s)) << statesText(h.rec().reports());
    // A retry would be due 1000 ms after the failure: past a later barrier it has run, or never will.
    ASSERT_TRUE(corvane::test::engineBarrier(h.engine(), 1500, 20s));
    // Two reports after the barrier: a second signing-in report would mean the engine retried.
    const auto rs = h.rec().reports();
    ASSERT_EQ(rs.size(), 2u) << statesText(rs);
    EXPECT_EQ(rs[0].state, JingleLoginStateSigningIn);
    EXPECT_EQ(rs[1].state, JingleLoginStateSignedOut);
    EXPECT_EQ(rs[1].error, JingleErrorBadCredentials);
}

class StatusPresenceTest : public ::testing::TestWithParam<std::string> {};

// The host's status reaches the account's phone and the phone's reaches the
// host, on a server that refuses "offline" in <show> as on one that takes it;
// the latter sees the same single presence as ever.
TEST_P(StatusPresenceTest, CrossesBetweenTheHostAndTheAccountsPhone)
{
    const Server server = serverNamed(GetParam());
    Host h(server.c2sPort, kPassword, "JingleConnectionXMPP");
    // Set before sign-in, so the presences the engine sends carry them, which the phone checks
    // below.
    h.engine().SetValueForKey("Studio", "JingleKVHostname");
    h.engine().SetValueForKey("true", "JingleKVEncryptionEnabled");
    h.engine().SetLoginTarget(JingleLoginTargetStaySignedIn);
    ASSERT_TRUE(h.rec().waitForState(JingleLoginStateSignedIn, JingleErrorNone, 60s)) << server.logText();
    const buzz::Jid hostJid = h.engine().GetJID();

    talk_base::Thread phoneThread;
    phoneThread.Start();
    std::unique_ptr<Phone> phone;
    // The phone is created on phoneThread and is destroyed there again at the end.
    corvane::test::runOnThread(phoneThread, [&] { phone = std::make_unique<Phone>(server.c2sPort, kPassword); });
    // The phone's JID becomes valid once it is signed in.
    ASSERT_TRUE(phone->inbox.waitFor([&] { return phone->jid.IsValid(); }, 60s)) << server.logText();

    EXPECT_TRUE(phone->inbox.waitFor(
        [&] {
            for (const auto& s : phone->statuses)
                if (s.jid == hostJid && s.available && s.isServer && s.hostname == "Studio" && s.encryptionEnabled)
                    return true;
            return false;
        },
        60s))
        << joined(h.rec().logs()) << server.logText();
    const buzz::Jid phoneJid = phone->jid;
    EXPECT_TRUE(h.rec().heard([&](const buzz::Status& s) { return s.jid == phoneJid && s.isClient && s.encryptionEnabled; },
                              60s))
        << joined(h.rec().logs());

    const auto logs = h.rec().logs();
    // Outgoing presences and the incoming error presences, rebuilt whole from the traffic log.
    const auto presences = stanzas(logs, "Out: ", "<presence");
    const auto refusals = stanzas(logs, "In: ", "<presence type=\"error\"");
    ASSERT_FALSE(presences.empty()) << joined(logs);
    ASSERT_NE(presences.front().find("<show>offline</show>"), std::string::npos) << presences.front();
    // Prosody takes <show>offline</show>: one presence and no refusal. Ejabberd refuses it once,
    // and the engine sends a second presence.
    if (GetParam() == "prosody") {
        EXPECT_EQ(presences.size(), 1u) << joined(presences);
        EXPECT_TRUE(refusals.empty()) << joined(refusals);
    } else {
        ASSERT_EQ(presences.size(), 2u) << joined(presences);
        EXPECT_EQ(refusals.size(), 1u) << joined(logs);
        // The second is the first without <show>, everything else as it was.
        std::string withoutShow = presences.front();
        // Builds the expected second presence by removing the tag, then compares it byte for byte.
        withoutShow.erase(withoutShow.find("<show>offline</show>"), std::string("<show>offline</show>").size());
        EXPECT_EQ(presences.back(), withoutShow);
    }

    // The phone is destroyed on its own thread before that thread stops.
    corvane::test::runOnThread(phoneThread, [&] { phone.reset(); });
    phoneThread.Stop();
}

// Only the server's answer to our own broadcast presence counts as its refusal.
TEST(StatusPresenceRefusalTest, IsAnErrorPresenceFromNoOneOrOurOwnAccountOrServer)
{
    // An error presence with no sender, from this full JID, from its bare JID or from its server
    // counts as a refusal. Another user, another resource of the same account, another domain,
    // presences that are not errors, and other error stanzas do not count.
    const buzz::Jid own("alice@localhost/" + kResource);
    const struct {
        const char* stanza;
        bool refusal;
    } cases[] = {
        {"<presence xmlns='jabber:client' type='error'><show>offline</show><error type='modify'/></presence>", true},
        {"<presence xmlns='jabber:client' type='error' from='alice@localhost/CorvaneConnect.LINUX.0123ABCD'/>", true},
        {"<presence xmlns='jabber:client' type='error' from='alice@localhost'/>", true},
        {"<presence xmlns='jabber:client' type='error' from='localhost'/>", true},
        {"<presence xmlns='jabber:client' type='error' from='bob@localhost/phone'/>", false},
        {"<presence xmlns='jabber:client' type='error' from='alice@localhost/phone'/>", false},
        {"<presence xmlns='jabber:client' type='error' from='other.example'/>", false},
        {"<presence xmlns='jabber:client'/>", false},
        {"<presence xmlns='jabber:client' type='unavailable'/>", false},
        {"<iq xmlns='jabber:client' type='error' id='ss-1'/>", false},
        {"<message xmlns='jabber:client' type='error'/>", false},
    };
    for (const auto& c : cases) {
        // The parsed stanza is owned here, and the ASSERT ends the case if parsing gave null.
        std::unique_ptr<buzz::XmlElement> stanza(buzz::XmlElement::ForStr(c.stanza));
        ASSERT_TRUE(stanza) << c.stanza;
        EXPECT_EQ(buzz::StatusOutTask::IsPresenceRefusal(stanza.get(), own), c.refusal) << c.stanza;
    }
}

// Both servers, with their names as the test name suffixes.
INSTANTIATE_TEST_SUITE_P(Servers, StatusPresenceTest, ::testing::Values("prosody", "ejabberd"),
                         [](const auto& info) { return info.param; });

}  // namespace
