// Fuzzes what a peer can send the host: the status presence and the
// remote-control iqs, through every claim rule and parser. Checks that a
// request is only ever taken from the account's own resources and that a
// parsed status, written and read again, gives the same record.
//
// Run: stanza_fuzzer -max_total_time=60 fuzz/corpus/stanza
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "StanzaTasks.h"
#include "talk/xmpp/constants.h"
#include "talk/xmpp/xmlelement.h"

namespace {

const buzz::Jid kOwn("alice@localhost/Corvane.LINUX.0123ABCD");

template <class Record>
void CheckSender(const std::optional<Record>& record) {
  if (record && !record->jid.BareEquals(kOwn)) std::abort();
}

std::string Printed(const buzz::Status& status) {
  std::unique_ptr<buzz::XmlElement> e(buzz::StatusOutTask::TranslateStatus(status));
  return e->Str();
}

void Check(const buzz::XmlElement* stanza) {
  if (buzz::StatusInTask::IsStatusPresence(stanza)) {
    buzz::Status first = buzz::StatusInTask::ParseStatus(stanza);
    std::unique_ptr<buzz::XmlElement> again(buzz::StatusOutTask::TranslateStatus(first));
    if (!first.jid.IsEmpty()) again->SetAttr(buzz::QN_FROM, first.jid.Str());
    buzz::Status second = buzz::StatusInTask::ParseStatus(again.get());
    if (Printed(first) != Printed(second) || !(first.jid == second.jid)) std::abort();
  }
  if (buzz::WolInTask::IsWolRequest(stanza)) CheckSender(buzz::WolInTask::ParseWol(stanza, kOwn));
  if (buzz::AppListInTask::IsAppList(stanza)) CheckSender(buzz::AppListInTask::ParseAppList(stanza, kOwn));
  if (buzz::CurrentAppInTask::IsCurrentApp(stanza))
    CheckSender(buzz::CurrentAppInTask::ParseCurrentApp(stanza, kOwn));
  if (buzz::ExecuteRequestInTask::IsExecuteRequest(stanza))
    CheckSender(buzz::ExecuteRequestInTask::ParseExecuteRequest(stanza, kOwn));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The stanzas as the stream delivers them: children of a jabber:client stream.
  std::string text =
      "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>";
  text.append(reinterpret_cast<const char*>(data), size);
  text += "</stream:stream>";
  std::unique_ptr<buzz::XmlElement> stream(buzz::XmlElement::ForStr(text));
  if (!stream) return 0;
  for (const buzz::XmlElement* stanza = stream->FirstElement(); stanza; stanza = stanza->NextElement())
    Check(stanza);
  return 0;
}
