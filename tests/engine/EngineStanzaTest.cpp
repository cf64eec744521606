// A signed-in engine publishes its status, forwards its peers' statuses and
// their remote-control requests to the delegate, and sends its own stanzas:
// the engine as host against a phone of the same account on a real prosody.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EngineTestSupport.h"
#include "ProsodyServer.h"
#include "ScopedEnv.h"
#include "StanzaTasks.h"
#include "TestCA.h"
#include "XmppTestPeer.h"
#include "talk/base/cryptstring.h"
#include "talk/base/ssladapter.h"
#include "talk/base/thread.h"
#include "talk/xmpp/xmppclientsettings.h"
#include "xmpppump.h"
#include "xmppsocket.h"

namespace {

using namespace std::chrono_literals;
using corvane::test::Inbox;
using corvane::test::Phone;
using corvane::test::ProsodyOptions;
using corvane::test::ProsodyServer;
using corvane::test::ScopedEnv;

const char kPassword[] = "pw-EngineSt4nzas";

class StanzaDelegate : public corvane::test::RecordingDelegate {
public:
    void OnRemoteStatusChange(buzz::Status s) override { inbox.add([&] { statuses.push_back(s); }); }
    void OnWolRequest(buzz::Wol w) override { inbox.add([&] { wols.push_back(w); }); }
    void OnExecuteRequest(buzz::ExecuteRequest r) override { inbox.add([&] { executes.push_back(r); }); }

    Inbox inbox;
    std::vector<buzz::Status> statuses;
    std::vector<buzz::Wol> wols;
    std::vector<buzz::ExecuteRequest> executes;
};

TEST(EngineStanzas, StatusesAndRequestsCrossBetweenTheEngineAndTheAccountsPhone)
{
    corvane::test::TestCA::instance();
    talk_base::InitializeSSL();
    ProsodyOptions options;
    options.accounts = {{"alice", kPassword}};
    ProsodyServer prosody(options);
    ASSERT_NO_THROW(prosody.start());
    ScopedEnv host("CORVANE_XMPP_HOST", "127.0.0.1");
    ScopedEnv port("CORVANE_XMPP_PORT", std::to_string(prosody.c2sPort()).c_str());

    StanzaDelegate delegate;
    JingleEngine engine(&delegate);
    delegate.attach(&engine);
    corvane::test::configureEngine(engine, "alice@localhost", kPassword, "JingleConnectionXMPP");
    engine.SetValueForKey("Studio", "JingleKVHostname");
    engine.SetValueForKey("true", "JingleKVEncryptionEnabled");
    engine.SetLoginTarget(JingleLoginTargetStaySignedIn);
    ASSERT_TRUE(delegate.waitForState(JingleLoginStateSignedIn, JingleErrorNone, 60s)) << prosody.logText();
    const buzz::Jid hostJid = engine.GetJID();

    talk_base::Thread phoneThread;
    phoneThread.Start();
    std::unique_ptr<Phone> phone;
    corvane::test::runOnThread(phoneThread, [&] { phone = std::make_unique<Phone>(prosody.c2sPort(), kPassword); });
    ASSERT_TRUE(phone->inbox.waitFor([&] { return phone->jid.IsValid(); }, 60s)) << prosody.logText();

    // Each side hears the other's presence as a status record.
    ASSERT_TRUE(phone->inbox.waitFor(
        [&] {
            for (const auto& s : phone->statuses)
                if (s.jid == hostJid && s.isServer && s.hostname == "Studio" && s.encryptionEnabled)
                    return true;
            return false;
        },
        60s));
    ASSERT_TRUE(delegate.inbox.waitFor(
        [&] {
            for (const auto& s : delegate.statuses)
                if (s.jid == phone->jid && s.isClient)
                    return true;
            return false;
        },
        60s));

    // The phone's requests reach the delegate as records.
    corvane::test::runOnThread(phoneThread, [&] {
        buzz::ExecuteRequest run;
        run.jid = hostJid;
        run.requestText = "terminal";
        buzz::StartOut(phone->client(), run);
        buzz::Wol wake;
        wake.jid = hostJid;
        wake.targetMacAddress = "00:1b:63:84:45:e6";
        buzz::StartOut(phone->client(), wake);
    });
    ASSERT_TRUE(delegate.inbox.waitFor([&] { return !delegate.executes.empty() && !delegate.wols.empty(); }, 60s));
    EXPECT_EQ(delegate.executes.front().jid, phone->jid);
    EXPECT_EQ(delegate.executes.front().requestText, "terminal");
    EXPECT_EQ(delegate.wols.front().targetMacAddress, "00:1b:63:84:45:e6");

    // A sender does nothing once the engine is signed out.
    engine.SetLoginTarget(JingleLoginTargetSignedOut);
    ASSERT_TRUE(delegate.waitForState(JingleLoginStateSignedOut, -1, 30s));
    buzz::ExecuteRequest late;
    late.jid = phone->jid;
    late.requestText = "late";
    engine.SendExecuteRequest(late);

    corvane::test::runOnThread(phoneThread, [&] { phone.reset(); });
    phoneThread.Stop();
}

// The host's thread sends while the engine signs in and out under it: the
// senders never touch the client from that thread, and what is sent while
// signed in arrives.
TEST(EngineStanzas, SendersFromTheHostsThreadRaceNoSignOut)
{
    corvane::test::TestCA::instance();
    talk_base::InitializeSSL();
    ProsodyOptions options;
    options.accounts = {{"alice", kPassword}};
    ProsodyServer prosody(options);
    ASSERT_NO_THROW(prosody.start());
    ScopedEnv host("CORVANE_XMPP_HOST", "127.0.0.1");
    ScopedEnv port("CORVANE_XMPP_PORT", std::to_string(prosody.c2sPort()).c_str());

    StanzaDelegate delegate;
    JingleEngine engine(&delegate);
    delegate.attach(&engine);
    corvane::test::configureEngine(engine, "alice@localhost", kPassword, "JingleConnectionXMPP");

    talk_base::Thread phoneThread;
    phoneThread.Start();
    std::unique_ptr<Phone> phone;
    corvane::test::runOnThread(phoneThread, [&] { phone = std::make_unique<Phone>(prosody.c2sPort(), kPassword); });
    ASSERT_TRUE(phone->inbox.waitFor([&] { return phone->jid.IsValid(); }, 60s)) << prosody.logText();

    for (int round = 0; round < 5; ++round) {
        size_t from = delegate.reports().size();
        engine.SetLoginTarget(JingleLoginTargetStaySignedIn);
        ASSERT_TRUE(delegate.waitForState(JingleLoginStateSignedIn, -1, 60s, from)) << prosody.logText();
        std::atomic<bool> stop{false};
        std::thread sender([&] {
            buzz::ExecuteRequest r;
            r.jid = phone->jid;
            r.requestText = "race";
            for (int i = 0; i < 2000 && !stop; ++i)
                engine.SendExecuteRequest(r);
        });
        from = delegate.reports().size();
        engine.SetLoginTarget(JingleLoginTargetSignedOut);
        const bool out = delegate.waitForState(JingleLoginStateSignedOut, -1, 60s, from);
        stop = true;
        sender.join();
        ASSERT_TRUE(out);
    }

    size_t from = delegate.reports().size();
    engine.SetLoginTarget(JingleLoginTargetStaySignedIn);
    ASSERT_TRUE(delegate.waitForState(JingleLoginStateSignedIn, -1, 60s, from));
    buzz::ExecuteRequest last;
    last.jid = phone->jid;
    last.requestText = "after the races";
    // The races of the last round may still reach the phone in the same read
    // as this request, and the phone keeps at most 64 waiting stanzas of one
    // sender (it refuses the rest): send again until one gets through.
    const auto got = [&] {
        return std::find(phone->requests.begin(), phone->requests.end(), "after the races") != phone->requests.end();
    };
    bool arrived = false;
    for (int attempt = 0; attempt < 30 && !arrived; ++attempt) {
        engine.SendExecuteRequest(last);
        arrived = phone->inbox.waitFor(got, 2s);
    }
    EXPECT_TRUE(arrived);

    from = delegate.reports().size();
    engine.SetLoginTarget(JingleLoginTargetSignedOut);
    ASSERT_TRUE(delegate.waitForState(JingleLoginStateSignedOut, -1, 60s, from));
    corvane::test::runOnThread(phoneThread, [&] { phone.reset(); });
    phoneThread.Stop();
}

}  // namespace
