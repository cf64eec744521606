// The status presence and the remote-control stanzas between real clients
// signed in to a real prosody on loopback: two resources of one account
// (a host and a phone) and one resource of another account.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "JingleConstants.h"
#include "ProsodyServer.h"
#include "StanzaTasks.h"
#include "StanzaTestSupport.h"
#include "TestCA.h"
#include "XmppTestPeer.h"
#include "talk/base/cryptstring.h"
#include "talk/base/ssladapter.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "talk/xmpp/constants.h"
#include "talk/xmpp/xmppclientsettings.h"
#include "xmpppump.h"
#include "xmppsocket.h"

namespace {

using buzz::XmppEngine;
using corvane::test::ProsodyOptions;
using corvane::test::ProsodyServer;

const char kPassword[] = "pw-St4nzas";

// One signed-in resource on the test's thread, with the session's in tasks
// started as the engine starts them, and everything they report.
class Peer : public XmppPumpNotify, public sigslot::has_slots<> {
public:
    Peer(const std::string& user, const std::string& resource, uint16_t port)
    {
        pump_ = std::make_unique<XmppPump>(this);
        pump_->client()->SignalLogInput.connect(this, &Peer::OnLogInput);
        pump_->client()->SignalLogOutput.connect(this, &Peer::OnLogOutput);
        pump_->DoLogin(corvane::test::peerSettings(user, resource, kPassword, "localhost", port),
                       new XmppSocket(buzz::TLS_ENABLED), nullptr);
    }
    ~Peer() override
    {
        if (pump_)
            pump_->DoDisconnect();
    }

    void OnStateChange(XmppEngine::State state) override
    {
        state_ = state;
        if (state != XmppEngine::STATE_OPEN)
            return;
        jid_ = pump_->client()->jid();
        tasks_ = buzz::StanzaTasks::Create(pump_->client());
        tasks_.status_in->SignalStatusUpdate.connect(this, &Peer::OnStatus);
        tasks_.wol_in->SignalWolRequest.connect(this, &Peer::OnWol);
        tasks_.app_list_in->SignalAppListUpdate.connect(this, &Peer::OnAppList);
        tasks_.current_app_in->SignalCurrentAppUpdate.connect(this, &Peer::OnCurrentApp);
        tasks_.execute_request_in->SignalExecuteRequest.connect(this, &Peer::OnExecute);
        tasks_.StartAll();
    }

    // Only while open: the runner deletes a closed client.
    buzz::XmppClient* client() { return pump_->client(); }
    const buzz::Jid& jid() const { return jid_; }
    bool open() const { return state_ == XmppEngine::STATE_OPEN; }
    bool closed() const { return state_ == XmppEngine::STATE_CLOSED; }

    std::vector<buzz::Status> statuses;
    std::vector<buzz::Wol> wols;
    std::vector<buzz::AvailableList> appLists;
    std::vector<buzz::CurrentApplication> currentApps;
    std::vector<buzz::ExecuteRequest> executes;
    std::string input, output;

private:
    void OnStatus(const buzz::Status& s) { statuses.push_back(s); }
    void OnWol(const buzz::Wol& w) { wols.push_back(w); }
    void OnAppList(const buzz::AvailableList& l) { appLists.push_back(l); }
    void OnCurrentApp(const buzz::CurrentApplication& c) { currentApps.push_back(c); }
    void OnExecute(const buzz::ExecuteRequest& e) { executes.push_back(e); }
    void OnLogInput(const char* bytes, int len) { input.append(bytes, static_cast<size_t>(len)); }
    void OnLogOutput(const char* bytes, int len) { output.append(bytes, static_cast<size_t>(len)); }

    std::unique_ptr<XmppPump> pump_;
    buzz::StanzaTasks tasks_;
    XmppEngine::State state_ = XmppEngine::STATE_NONE;
    buzz::Jid jid_;
};

class StanzaProsodyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        corvane::test::TestCA::instance();
        talk_base::InitializeSSL();
        thread_ = talk_base::ThreadManager::WrapCurrentThread();
        ProsodyOptions options;
        options.accounts = {{"alice", kPassword}, {"bob", kPassword}};
        prosody_ = std::make_unique<ProsodyServer>(options);
        prosody_->start();
        host_ = std::make_unique<Peer>("alice", "Corvane.LINUX.0123ABCD", prosody_->c2sPort());
        phone_ = std::make_unique<Peer>("alice", "phone", prosody_->c2sPort());
        other_ = std::make_unique<Peer>("bob", "phone", prosody_->c2sPort());
        ASSERT_TRUE(pumpUntil([&] { return host_->open() && phone_->open() && other_->open(); }))
            << prosody_->logText();
    }
    void TearDown() override
    {
        host_.reset();
        phone_.reset();
        other_.reset();
        talk_base::ThreadManager::UnwrapCurrentThread();
    }

    // Runs the thread's loop until pred holds; 30 s at most.
    bool pumpUntil(const std::function<bool()>& pred)
    {
        const int64_t end = talk_base::TimeMillis() + 30000;
        while (!pred()) {
            if (talk_base::TimeMillis() >= end)
                return pred();
            thread_->ProcessMessages(10);
        }
        return true;
    }

    // Each peer announces itself, and waits until the account's two
    // resources have each other's presence.
    void announceAll(const buzz::Status& hostStatus)
    {
        buzz::StartStatusOut(host_->client(), hostStatus);
        buzz::Status phoneStatus;
        phoneStatus.available = phoneStatus.isClient = true;
        phoneStatus.hostname = "phone";
        buzz::StartStatusOut(phone_->client(), phoneStatus);
        buzz::StartStatusOut(other_->client(), phoneStatus);
        ASSERT_TRUE(pumpUntil([&] {
            return (hasStatusFrom(*phone_, host_->jid()) && hasStatusFrom(*host_, phone_->jid())) ||
                   !host_->open() || !phone_->open();
        })) << phone_->input
            << prosody_->logText();
        ASSERT_TRUE(host_->open() && phone_->open()) << "the server closed a stream:\n"
                                                      << host_->input << "\n"
                                                      << prosody_->logText();
    }
    static bool hasStatusFrom(const Peer& p, const buzz::Jid& from)
    {
        for (const auto& s : p.statuses)
            if (s.jid == from)
                return true;
        return false;
    }

    talk_base::Thread* thread_ = nullptr;
    std::unique_ptr<ProsodyServer> prosody_;
    std::unique_ptr<Peer> host_, phone_, other_;
};

buzz::Status hostStatus(const buzz::Jid& jid)
{
    buzz::Status s;
    s.jid = jid;
    s.available = s.capsMatched = s.isServer = s.encryptionEnabled = s.autoManageVNCPwd = true;
    s.supportsDHAuthentication = true;
    s.macUsername = "Alice Example";
    s.hostname = "Studio";
    s.ostype = "LINUX";
    s.servicename = "vnc";
    s.appname = "Corvane";
    s.version = "1.0";
    s.vncVersion = "RFB 003.008";
    s.osVersion = "1138";
    s.hostMacAddress = "00:11:22:33:44:55";
    s.routerMacAddress = "66:77:88:99:aa:bb";
    s.hostId = "H-1";
    return s;
}

size_t countOf(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// The start tags of result and error iqs in text sent by from, the
// server's bounces in its name left out.
std::vector<std::string> repliesFrom(const std::string& text, const buzz::Jid& from)
{
    std::vector<std::string> found;
    for (size_t at = text.find("<iq "); at != std::string::npos; at = text.find("<iq ", at + 1)) {
        const std::string tag = text.substr(at, text.find('>', at) - at);
        const bool fromIt = tag.find("from='" + from.Str() + "'") != std::string::npos ||
                            tag.find("from=\"" + from.Str() + "\"") != std::string::npos;
        const bool reply = tag.find("'result'") != std::string::npos || tag.find("'error'") != std::string::npos ||
                           tag.find("\"result\"") != std::string::npos || tag.find("\"error\"") != std::string::npos;
        // The server bounces an iq it refuses in the recipient's name.
        const size_t close = text.find("</iq>", at);
        const bool bounce = close != std::string::npos &&
                            text.substr(at, close - at).find("Incorrect number of children") != std::string::npos;
        if (fromIt && reply && !bounce)
            found.push_back(tag);
    }
    return found;
}

std::string printed(const buzz::Status& s)
{
    std::unique_ptr<buzz::XmlElement> e(buzz::StatusOutTask::TranslateStatus(s));
    return corvane::test::wireText(e.get());
}

TEST_F(StanzaProsodyTest, HostPresenceReachesTheOtherResourceAsTheSameRecord)
{
    buzz::Status sent = hostStatus(host_->jid());
    announceAll(sent);
    ASSERT_TRUE(host_->open()) << "the server closed the host's stream:\n" << prosody_->logText();
    for (const auto& got : phone_->statuses) {
        if (got.jid != host_->jid())
            continue;
        EXPECT_EQ(printed(got), printed(sent));
        EXPECT_TRUE(got.available);
        EXPECT_FALSE(got.capsMatched); // no entity-capabilities child is sent
        EXPECT_FALSE(got.needsUpgrade);
    }
    // At sign-in: the service-discovery query to the service's domain, the
    // shared-status query to our bare JID, then the presence, in that order.
    const size_t disco = host_->output.find("<iq type=\"get\" to=\"localhost\" id=\"");
    const size_t shared = host_->output.find("<iq type=\"get\" to=\"alice@localhost\" id=\"ss-1\">"
                                             "<query xmlns=\"google:shared-status\" version=\"2\"/></iq>");
    const size_t presence = host_->output.find("<presence><nick");
    ASSERT_NE(disco, std::string::npos) << host_->output;
    EXPECT_NE(host_->output.find("<query xmlns=\"http://jabber.org/protocol/disco#info\"/>", disco),
              std::string::npos);
    EXPECT_LT(disco, shared);
    EXPECT_LT(shared, presence);
    EXPECT_NE(presence, std::string::npos);

    // The other account's resource is not subscribed and sees nothing of ours.
    EXPECT_FALSE(hasStatusFrom(*other_, host_->jid()));

    // Signing out reaches the phone as an unavailable record.
    const buzz::Jid hostJid = host_->jid();
    host_.reset();
    ASSERT_TRUE(pumpUntil([&] {
        return !phone_->statuses.empty() && phone_->statuses.back().jid == hostJid &&
               !phone_->statuses.back().available;
    }));
}

// Prosody holds to RFC 6120 8.2.3: an iq "set" must have exactly one child,
// so the application list (two children per entry) and the current
// application (two children) are bounced by the server with bad-request and
// never reach the host; their parsing is covered by the parser tables.
TEST_F(StanzaProsodyTest, RequestsFromTheAccountArriveAsRecordsAndOthersAreDropped)
{
    announceAll(hostStatus(host_->jid()));
    const buzz::Jid to = host_->jid();

    // The other account first. Prosody routes its iqs to our full JID without
    // any subscription; the host must drop them. The marker iq goes out after
    // them on the same stream, and its answer means the host has taken them.
    buzz::StartOut(other_->client(), buzz::ExecuteRequest{to, "evil"});
    buzz::StartOut(other_->client(), buzz::Wol{to, "ff:ff:ff:ff:ff:ff"});
    ASSERT_TRUE(pumpUntil([&] { return other_->output.find("ff:ff:ff:ff:ff:ff") != std::string::npos; }));
    {
        std::unique_ptr<buzz::XmlElement> marker(new buzz::XmlElement(buzz::QN_IQ));
        marker->SetAttr(buzz::QN_TYPE, buzz::STR_GET);
        marker->SetAttr(buzz::QN_TO, to.Str());
        marker->SetAttr(buzz::QN_ID, "other-marker");
        marker->AddElement(new buzz::XmlElement(buzz::QName("urn:corvane:test", "marker"), true));
        ASSERT_EQ(buzz::XMPP_RETURN_OK, other_->client()->SendStanza(marker.get()));
    }
    ASSERT_TRUE(pumpUntil([&] { return other_->input.find("other-marker") != std::string::npos; }));
    EXPECT_NE(host_->input.find("evil"), std::string::npos) << "the server did not route the other account's request";

    buzz::StartOut(phone_->client(), buzz::ExecuteRequest{to, "editor"});
    buzz::StartOut(phone_->client(), buzz::Wol{to, "00:11:22:33:44:66"});
    buzz::StartOut(phone_->client(), buzz::AvailableList{to, {{"Text Editor", "text editor"}}});
    buzz::StartOut(phone_->client(), buzz::CurrentApplication{to, "Terminal", "bash"});
    ASSERT_TRUE(pumpUntil([&] {
        return host_->executes.size() >= 1 && host_->wols.size() >= 1 &&
               countOf(phone_->input, "Incorrect number of children") >= 2;
    })) << host_->input;

    ASSERT_EQ(host_->executes.size(), 1u);
    EXPECT_EQ(host_->executes[0].requestText, "editor");
    EXPECT_EQ(host_->executes[0].jid, phone_->jid());
    ASSERT_EQ(host_->wols.size(), 1u);
    EXPECT_EQ(host_->wols[0].targetMacAddress, "00:11:22:33:44:66");
    EXPECT_EQ(host_->wols[0].jid, phone_->jid());

    // Requests are never answered: the host's own end mark to the phone comes
    // after anything it could have sent back.
    buzz::StartOut(host_->client(), buzz::Wol{phone_->jid(), "end"});
    ASSERT_TRUE(pumpUntil([&] { return !phone_->wols.empty(); }));
    EXPECT_EQ(phone_->wols[0].targetMacAddress, "end");
    EXPECT_EQ(phone_->wols[0].jid, host_->jid());
    const std::vector<std::string> answers = repliesFrom(phone_->input, host_->jid());
    for (const auto& a : answers)
        ADD_FAILURE() << a;
    EXPECT_TRUE(host_->appLists.empty());
    EXPECT_TRUE(host_->currentApps.empty());
}

} // namespace
