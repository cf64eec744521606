// A task tree without a connection, for tests of single XMPP tasks: a runner
// that runs only when the test says so, on a clock the test sets, and a
// stand-in client that records what the tasks send.
#ifndef TESTS_TALK_XMPP_RECORDINGXMPPCLIENT_H_
#define TESTS_TALK_XMPP_RECORDINGXMPPCLIENT_H_

#include <string>
#include <utility>
#include <vector>

#include "talk/base/taskrunner.h"
#include "talk/xmpp/constants.h"
#include "talk/xmpp/xmlelement.h"
#include "talk/xmpp/xmpptask.h"

namespace xmpp_test {

class IdleRunner : public talk_base::TaskRunner {
 public:
  void WakeTasks() override {}
  int64 CurrentTime() override { return now; }
  int64 now = 0;
};

// Stands in for the XMPP client: records what the tasks send.
class RecordingClient : public buzz::XmppTaskParentInterface, public buzz::XmppClientInterface {
 public:
  explicit RecordingClient(talk_base::TaskParent* parent) : XmppTaskParentInterface(parent) {}
  buzz::XmppClientInterface* GetClient() override { return this; }
  int ProcessStart() override { return STATE_BLOCKED; }
  buzz::XmppEngine::State GetState() const override { return buzz::XmppEngine::STATE_OPEN; }
  const buzz::Jid& jid() const override { return jid_; }
  std::string NextId() override { return std::to_string(++id_); }
  buzz::XmppReturnStatus SendStanza(const buzz::XmlElement* stanza) override {
    sent.push_back(stanza->Str());
    return buzz::XMPP_RETURN_OK;
  }
  buzz::XmppReturnStatus SendStanzaError(const buzz::XmlElement* original, buzz::XmppStanzaError code,
                                         const std::string&) override {
    errors.push_back({original->Attr(buzz::QN_ID), code});
    return buzz::XMPP_RETURN_OK;
  }
  void AddXmppTask(buzz::XmppTask*, buzz::XmppEngine::HandlerLevel) override {}
  void RemoveXmppTask(buzz::XmppTask*) override {}

  std::vector<std::string> sent;
  std::vector<std::pair<std::string, buzz::XmppStanzaError>> errors;

 private:
  buzz::Jid jid_{"alice@localhost/host"};
  int id_ = 0;
};

}  // namespace xmpp_test

#endif  // TESTS_TALK_XMPP_RECORDINGXMPPCLIENT_H_
