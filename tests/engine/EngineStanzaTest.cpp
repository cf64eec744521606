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
#include "talk/base/cryptstring.h"
#include "talk/base/ssladapter.h"
#include "talk/base/thread.h"
#include "talk/xmpp/xmppclientsettings.h"
#include "xmpppump.h"
#include "xmppsocket.h"

namespace {

using namespace std::chrono_literals;
using corvane::test::ProsodyOptions;
using corvane::test::ProsodyServer;
using corvane::test::ScopedEnv;

const char kPassword[] = "pw-EngineSt4nzas";

// Waits for records that arrive on another thread.
class Inbox {
public:
    template <typename F>
    void add(F&& f)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            f();
        }
        cv_.notify_all();
    }
    bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds deadline)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, deadline, pred);
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
};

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

// The account's phone: a plain client on its own library thread that hears
// statuses and application lists.
class Phone : public XmppPumpNotify, public sigslot::has_slots<> {
public:
    explicit Phone(uint16_t port)
    {
        buzz::XmppClientSettings settings;
        settings.set_user("alice");
        settings.set_host("localhost");
        settings.set_resource("phone");
        talk_base::InsecureCryptStringImpl secret;
        secret.password() = kPassword;
        settings.set_pass(talk_base::CryptString(secret));
        settings.set_use_tls(buzz::TLS_ENABLED);
        settings.set_server(talk_base::SocketAddress("127.0.0.1", port));
        pump_ = std::make_unique<XmppPump>(this);
        pump_->DoLogin(settings, new XmppSocket(buzz::TLS_ENABLED), nullptr);
    }
    ~Phone() override { pump_->DoDisconnect(); }

    void OnStateChange(buzz::XmppEngine::State state) override
    {
        if (state != buzz::XmppEngine::STATE_OPEN)
            return;
        tasks_ = buzz::StanzaTasks::Create(pump_->client());
        tasks_.status_in->SignalStatusUpdate.connect(this, &Phone::OnStatus);
        tasks_.execute_request_in->SignalExecuteRequest.connect(this, &Phone::OnExecute);
        tasks_.StartAll();
        buzz::Status me;
        me.available = me.isClient = true;
        me.encryptionEnabled = true;
        buzz::StartStatusOut(pump_->client(), me);
        inbox.add([&] { jid = pump_->client()->jid(); });
    }
    buzz::XmppClient* client() { return pump_->client(); }

    Inbox inbox;
    buzz::Jid jid;
    std::vector<buzz::Status> statuses;
    std::vector<std::string> requests;

private:
    void OnStatus(const buzz::Status& s) { inbox.add([&] { statuses.push_back(s); }); }
    void OnExecute(const buzz::ExecuteRequest& r) { inbox.add([&] { requests.push_back(r.requestText); }); }

    std::unique_ptr<XmppPump> pump_;
    buzz::StanzaTasks tasks_;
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
    corvane::test::runOnThread(phoneThread, [&] { phone = std::make_unique<Phone>(prosody.c2sPort()); });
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
    corvane::test::runOnThread(phoneThread, [&] { phone = std::make_unique<Phone>(prosody.c2sPort()); });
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
    engine.SendExecuteRequest(last);
    EXPECT_TRUE(phone->inbox.waitFor(
        [&] { return std::find(phone->requests.begin(), phone->requests.end(), "after the races") != phone->requests.end(); },
        60s));

    from = delegate.reports().size();
    engine.SetLoginTarget(JingleLoginTargetSignedOut);
    ASSERT_TRUE(delegate.waitForState(JingleLoginStateSignedOut, -1, 60s, from));
    corvane::test::runOnThread(phoneThread, [&] { phone.reset(); });
    phoneThread.Stop();
}

}  // namespace
