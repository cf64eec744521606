// buzz::AppListOutTask: sends an application list (available, plain or active) to a peer: one iq of type "set",
// children declared in the empty namespace, sent once on the task's first
// run; no reply is awaited and nothing is retried. A record with an empty
// jid goes out without "to".
//
// Created by the engine's sender on the engine thread (or while it waits);
// run by the engine thread's task runner.
#ifndef JINGLEEXTRAS_APPLISTOUTTASK_H_
#define JINGLEEXTRAS_APPLISTOUTTASK_H_

#include <memory>
#include <string>

#include "AvailableList.h"
#include "talk/xmpp/xmlelement.h"
#include "talk/xmpp/xmpptask.h"

namespace buzz {

class AppListOutTask : public XmppTask {
 public:
  explicit AppListOutTask(XmppTaskParentInterface* parent);
  ~AppListOutTask() override;

  // Builds the stanza (replacing one built before); sends nothing. Returns 0.
  int Send(const AvailableList& list);
  int Send(const AppList& list);
  int Send(const ActiveList& list);

  // The builders, usable without a client; id is the iq's id. The caller
  // owns the result.
  static XmlElement* TranslateAppList(const AvailableList& list, const std::string& id);
  static XmlElement* TranslateAppList(const AppList& list, const std::string& id);
  static XmlElement* TranslateAppList(const ActiveList& list, const std::string& id);

 protected:
  int ProcessStart() override;

 private:
  std::unique_ptr<XmlElement> stanza_;
};

}  // namespace buzz

#endif  // JINGLEEXTRAS_APPLISTOUTTASK_H_
