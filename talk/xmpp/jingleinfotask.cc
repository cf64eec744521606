/*
 * Receives relay and STUN settings, whether fetched on demand or pushed by the server, and emits
 * them with SignalJingleInfo. RefreshJingleInfoNow starts a child JingleInfoGetTask that sends one
 * get and hands its result to the parent's queue. HandleStanza takes pushed sets from the own
 * server, queues them and acknowledges them. ProcessStart takes one queued stanza per run, parses
 * it and returns STATE_START so the next one is handled in order.
 */
#include "talk/xmpp/jingleinfotask.h"

#include <charconv>
#include <memory>

#include "talk/xmpp/constants.h"
#include "talk/xmpp/xmlelement.h"

namespace buzz {

namespace {

// A decimal port 1..65535, or 0 for anything else.
int ParsePort(const std::string& text) {
  // from_chars rejects whitespace, a leading '+' and overflow; trailing text and the range check
  // reject the rest, so "3478x" and "70000" both give 0.
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) return 0;
  return port;
}

// After this long the query task gives up.
constexpr int kQueryTimeoutSeconds = 15;

}  // namespace

// One query. Its result goes to the parent's queue, so that answers and
// pushes are parsed in the order they came.
class JingleInfoTask::JingleInfoGetTask : public XmppTask {
 public:
  explicit JingleInfoGetTask(XmppTaskParentInterface* parent) : XmppTask(parent, XmppEngine::HL_SINGLE) {
    set_timeout_seconds(kQueryTimeoutSeconds);
  }

  int ProcessStart() override {
    // No "to", so the server answers.
    std::unique_ptr<XmlElement> iq(MakeIq(STR_GET, Jid(), task_id()));
    iq->AddElement(new XmlElement(QN_JINGLE_INFO_QUERY, true));
    if (SendStanza(iq.get()) != XMPP_RETURN_OK) return STATE_ERROR;
    return STATE_RESPONSE;
  }

  int ProcessResponse() override {
    const XmlElement* stanza = NextStanza();
    if (!stanza) return STATE_BLOCKED;
    // An error reply ends the query without emitting anything.
    if (stanza->Attr(QN_TYPE) != STR_RESULT) return STATE_ERROR;
    // The parent is always a JingleInfoTask, since RefreshJingleInfoNow creates this task with
    // itself as parent.
    static_cast<JingleInfoTask*>(parent_)->QueueStanza(stanza);
    return STATE_DONE;
  }

  bool HandleStanza(const XmlElement* stanza) override {
    if (!MatchResponseIq(stanza, Jid(), task_id())) return false;
    QueueStanza(stanza);
    return true;
  }
};

JingleInfoTask::JingleInfoTask(XmppTaskParentInterface* parent) : XmppTask(parent, XmppEngine::HL_TYPE) {}

void JingleInfoTask::RefreshJingleInfoNow() {
  auto* get = new JingleInfoGetTask(this);
  get->Start();
}

bool JingleInfoTask::HandleStanza(const XmlElement* stanza) {
  // Only sets carrying the jingleinfo query are taken; anything else goes to other handlers.
  if (!MatchRequestIq(stanza, STR_SET, QN_JINGLE_INFO_QUERY)) return false;
  // Relay settings are taken from our own server only, never from a peer.
  Jid from(stanza->Attr(QN_FROM));
  const Jid& own = GetClient()->jid();
  if (stanza->HasAttr(QN_FROM) && !from.BareEquals(own) && from != Jid(own.domain())) return false;
  QueueStanza(stanza);
  // RFC 6120 8.2.3: a set is acknowledged.
  std::unique_ptr<XmlElement> result(MakeIqResult(stanza));
  SendStanza(result.get());
  return true;
}

int JingleInfoTask::ProcessStart() {
  const XmlElement* stanza = NextStanza();
  if (!stanza) return STATE_BLOCKED;
  const XmlElement* query = stanza->FirstNamed(QN_JINGLE_INFO_QUERY);
  // A stanza without a query is skipped, and the next run takes the following stanza.
  if (!query) return STATE_START;

  std::vector<talk_base::SocketAddress> stun_hosts;
  if (const XmlElement* stun = query->FirstNamed(QN_JINGLE_INFO_STUN)) {
    for (const XmlElement* s = stun->FirstNamed(QN_JINGLE_INFO_SERVER); s; s = s->NextNamed(QN_JINGLE_INFO_SERVER)) {
      const std::string& host = s->Attr(QN_JINGLE_INFO_HOST);
      int port = ParsePort(s->Attr(QN_JINGLE_INFO_UDP));
      // Servers with no host or an unusable port are dropped.
      if (!host.empty() && port != 0) stun_hosts.emplace_back(host, port);
    }
  }
  std::string relay_token;
  std::vector<std::string> relay_hosts;
  if (const XmlElement* relay = query->FirstNamed(QN_JINGLE_INFO_RELAY)) {
    relay_token = relay->TextNamed(QN_JINGLE_INFO_TOKEN);
    for (const XmlElement* s = relay->FirstNamed(QN_JINGLE_INFO_SERVER); s; s = s->NextNamed(QN_JINGLE_INFO_SERVER)) {
      const std::string& host = s->Attr(QN_JINGLE_INFO_HOST);
      if (!host.empty()) relay_hosts.push_back(host);
    }
  }
  // Emitted even when both lists are empty.
  SignalJingleInfo(relay_token, relay_hosts, stun_hosts);
  return STATE_START;
}

}  // namespace buzz
