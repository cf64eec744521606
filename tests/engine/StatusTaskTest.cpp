// The status tasks under load and over time: a flood of presences from one
// resource, the out task's wait for the server's refusal, and the pump that
// fires task time-outs on its own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "RecordingXmppClient.h"
#include "StanzaTasks.h"
#include "StanzaTestSupport.h"
#include "talk/base/task.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "xmpppump.h"

namespace {

using corvane::test::stanzaFrom;
using xmpp_test::IdleRunner;
using xmpp_test::RecordingClient;

struct StatusLog : sigslot::has_slots<> {
    void On(const buzz::Status& s) { seen.push_back(s); }
    std::vector<buzz::Status> seen;
};

void offer(buzz::XmppTask* task, const std::string& xml)
{
    const auto stanza = stanzaFrom(xml);
    ASSERT_TRUE(stanza) << xml;
    static_cast<buzz::XmppStanzaHandler*>(task)->HandleStanza(stanza.get());
}

std::string presence(const std::string& from, const std::string& nick, bool encryption = false)
{
    return "<presence from='" + from + "'><nick xmlns='http://jabber.org/protocol/nick'>" + nick +
           "</nick><encryption-enabled xmlns=''>" + (encryption ? "true" : "false") +
           "</encryption-enabled></presence>";
}

// A thousand updates from one resource arrive before the task runs once (as
// they do when they come in one read): each resource's latest state is
// reported, once, in the order the resources were first heard, and nothing
// of another resource is lost.
TEST(StatusInFlood, EachResourcesLatestPresenceIsReportedOnce)
{
    IdleRunner runner;
    auto* client = new RecordingClient(&runner);
    auto* task = new buzz::StatusInTask(client);
    StatusLog log;
    task->SignalStatusUpdate.connect(&log, &StatusLog::On);
    task->Start();
    runner.RunTasks();

    const std::string phone = "alice@localhost/phone";
    const std::string laptop = "alice@localhost/laptop";
    const std::string tablet = "alice@localhost/tablet";
    for (int i = 0; i < 1000; ++i) {
        offer(task, presence(phone, "p" + std::to_string(i), i == 999));
        if (i == 10)
            offer(task, presence(laptop, "l"));
        if (i == 500)
            offer(task, "<presence type='unavailable' from='" + tablet + "'/>");
    }
    runner.RunTasks();
    ASSERT_EQ(log.seen.size(), 3u);
    EXPECT_EQ(log.seen[0].jid.Str(), phone);
    EXPECT_EQ(log.seen[0].hostname, "p999");
    EXPECT_TRUE(log.seen[0].encryptionEnabled);
    EXPECT_EQ(log.seen[1].jid.Str(), laptop);
    EXPECT_EQ(log.seen[1].hostname, "l");
    EXPECT_EQ(log.seen[2].jid.Str(), tablet);
    EXPECT_FALSE(log.seen[2].available);

    // Taken, the resource's next update is reported on its own.
    offer(task, presence(phone, "again"));
    runner.RunTasks();
    ASSERT_EQ(log.seen.size(), 4u);
    EXPECT_EQ(log.seen[3].hostname, "again");
}

// The out task hears the server's refusal of its presence within its wait,
// and ends quietly once the wait is over.
TEST(StatusOutWait, ARefusalIsAnsweredWithinTheWaitAndTheTaskEndsAfterIt)
{
    const int64 wait = int64(buzz::StatusOutTask::kRefusalWaitSeconds) * 1000;
    const std::string refusal =
        "<presence type='error' from='alice@localhost/host'><error type='modify'>"
        "<bad-request xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></presence>";
    struct Case {
        const char* what;
        int64 refusedAt;  // -1: never
        size_t sent;      // the two queries and the presence, then the resend
    } cases[] = {
        {"refused at once", 0, 4},
        {"refused just before the wait ends", wait - 1, 4},
        {"never refused", -1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IdleRunner runner;
        auto* client = new RecordingClient(&runner);
        buzz::Status me;
        me.available = true;
        buzz::StatusOutTask* task = buzz::StartStatusOut(client, me);
        runner.RunTasks();
        ASSERT_EQ(client->sent.size(), 3u);
        EXPECT_FALSE(client->AllChildrenDone()) << "listening for the answer";
        if (c.refusedAt >= 0) {
            runner.now = c.refusedAt;
            runner.RunTasks();
            offer(task, refusal);
            runner.RunTasks();
        } else {
            runner.now = wait - 1;
            runner.RunTasks();
            EXPECT_FALSE(client->AllChildrenDone()) << "still listening";
            runner.now = wait;
            runner.RunTasks();
        }
        EXPECT_TRUE(client->AllChildrenDone());
        ASSERT_EQ(client->sent.size(), c.sent);
        if (c.sent == 4) {
            EXPECT_EQ(client->sent[3].find("<show"), std::string::npos) << client->sent[3];
        }
    }
}

// Blocks until its time-out, which ends it.
class WaitingTask : public talk_base::Task {
public:
    WaitingTask(talk_base::TaskParent* parent, bool* ended)
        : Task(parent)
        , ended_(ended)
    {
        set_timeout_seconds(1);
    }
    int ProcessStart() override { return STATE_BLOCKED; }
    int OnTimeout() override
    {
        *ended_ = true;
        return STATE_DONE;
    }

private:
    bool* ended_;
};

// With nothing else going on (no stanza, no ping), a task's time-out still
// fires: the pump runs its tasks when the earliest one is due.
TEST(XmppPumpTimeouts, ATaskTimesOutWithoutAnyOtherWakeUp)
{
    talk_base::Thread* thread = talk_base::ThreadManager::WrapCurrentThread();
    {
        XmppPump pump;
        bool ended = false;
        (new WaitingTask(&pump, &ended))->Start();
        const int64 deadline = talk_base::TimeMillis() + 30000;
        while (!ended && talk_base::TimeMillis() < deadline)
            thread->ProcessMessages(100);
        EXPECT_TRUE(ended);
    }
    talk_base::ThreadManager::UnwrapCurrentThread();
}

} // namespace
