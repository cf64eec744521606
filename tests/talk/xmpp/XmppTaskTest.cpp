// What one sender can make a task hold: a flood from one JID fills only its
// own share of the queue, and the rest of the world still gets through.
#include "talk/xmpp/xmpptask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "RecordingXmppClient.h"
#include "talk/base/taskrunner.h"
#include "talk/xmpp/constants.h"
#include "talk/xmpp/xmlelement.h"

namespace {

using xmpp_test::IdleRunner;
using xmpp_test::RecordingClient;

// Claims everything and keeps it until the test drains it.
class HoardingTask : public buzz::XmppTask {
 public:
  explicit HoardingTask(buzz::XmppTaskParentInterface* parent) : XmppTask(parent, buzz::XmppEngine::HL_ALL) {}
  int ProcessStart() override { return STATE_BLOCKED; }
  bool HandleStanza(const buzz::XmlElement* stanza) override {
    QueueStanza(stanza);
    return true;
  }
  // The senders of everything waiting, oldest first.
  std::vector<std::string> Drain() {
    std::vector<std::string> from;
    while (const buzz::XmlElement* s = NextStanza()) from.push_back(s->Attr(buzz::QN_FROM));
    return from;
  }
  void Offer(const buzz::XmlElement& stanza) { static_cast<buzz::XmppStanzaHandler*>(this)->HandleStanza(&stanza); }
};

buzz::XmlElement Stanza(const std::string& kind, const std::string& from, const std::string& id) {
  buzz::XmlElement e(kind == "message" ? buzz::QName(buzz::QN_MESSAGE) : buzz::QName(buzz::QN_IQ));
  e.SetAttr(buzz::QN_FROM, from);
  e.SetAttr(buzz::QN_ID, id);
  if (kind != "message") e.SetAttr(buzz::QN_TYPE, kind);
  e.AddElement(new buzz::XmlElement(buzz::QName("urn:x", "payload"), true));
  return e;
}

TEST(XmppTaskTest, OneSenderCannotFillTheQueue) {
  IdleRunner runner;
  auto* client = new RecordingClient(&runner);
  auto* task = new HoardingTask(client);
  const std::string flood = "mallory@elsewhere/a";
  const std::string friendly = "alice@localhost/phone";
  const size_t cap = buzz::XmppTask::kMaxQueuedPerSender;

  for (size_t i = 0; i < 1000; ++i) task->Offer(Stanza("message", flood, "m" + std::to_string(i)));
  task->Offer(Stanza("set", flood, "request"));    // an iq request beyond the share is answered
  task->Offer(Stanza("result", flood, "answer"));  // an answer is not
  for (int i = 0; i < 3; ++i) task->Offer(Stanza("message", friendly, "f" + std::to_string(i)));

  std::vector<std::string> waiting = task->Drain();
  ASSERT_EQ(waiting.size(), cap + 3);
  EXPECT_EQ(std::count(waiting.begin(), waiting.end(), flood), static_cast<long>(cap));
  EXPECT_EQ(std::count(waiting.begin(), waiting.end(), friendly), 3);
  ASSERT_EQ(client->errors.size(), 1u);
  EXPECT_EQ(client->errors[0].first, "request");
  EXPECT_EQ(client->errors[0].second, buzz::XSE_RESOURCE_CONSTRAINT);

  // Once its stanzas are taken, the sender has its share again.
  task->Offer(Stanza("message", flood, "later"));
  EXPECT_EQ(task->Drain(), std::vector<std::string>{flood});
}

}  // namespace
