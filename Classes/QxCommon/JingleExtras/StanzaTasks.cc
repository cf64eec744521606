/*
 * Creates the five incoming-stanza tasks on one client in a fixed order and starts them in that
 * order, and provides one-shot senders that each create, fill and start an out task for one
 * record.
 */
#include "StanzaTasks.h"

namespace buzz {

namespace {

// Send comes before Start, so the task already holds its stanza when the runner first reaches it.
template <class TaskT, class RecordT>
TaskT* StartOutTask(XmppTaskParentInterface* client, const RecordT& record) {
  auto* task = new TaskT(client);
  task->Send(record);
  task->Start();
  return task;
}

}  // namespace

StanzaTasks StanzaTasks::Create(XmppTaskParentInterface* client) {
  StanzaTasks tasks;
  // Handlers of one level are offered a stanza in creation order: an iq with
  // several key children goes to the first of these that matches.
  tasks.status_in = new StatusInTask(client);
  tasks.wol_in = new WolInTask(client);
  tasks.app_list_in = new AppListInTask(client);
  tasks.current_app_in = new CurrentAppInTask(client);
  tasks.execute_request_in = new ExecuteRequestInTask(client);
  return tasks;
}

// Starts the tasks in their creation order; the caller connects their signals between Create and
// this call.
void StanzaTasks::StartAll() {
  status_in->Start();
  wol_in->Start();
  app_list_in->Start();
  current_app_in->Start();
  execute_request_in->Start();
}

// Named apart from StartOut although it goes through the same helper.
StatusOutTask* StartStatusOut(XmppTaskParentInterface* client, const Status& status) {
  return StartOutTask<StatusOutTask>(client, status);
}

// The three list records share one out task type; overload resolution fixes StartOutTask's RecordT
// from the argument.
AppListOutTask* StartOut(XmppTaskParentInterface* client, const AvailableList& record) {
  return StartOutTask<AppListOutTask>(client, record);
}
AppListOutTask* StartOut(XmppTaskParentInterface* client, const AppList& record) {
  return StartOutTask<AppListOutTask>(client, record);
}
AppListOutTask* StartOut(XmppTaskParentInterface* client, const ActiveList& record) {
  return StartOutTask<AppListOutTask>(client, record);
}
CurrentAppOutTask* StartOut(XmppTaskParentInterface* client, const CurrentApplication& record) {
  return StartOutTask<CurrentAppOutTask>(client, record);
}
ExecuteRequestOutTask* StartOut(XmppTaskParentInterface* client, const ExecuteRequest& record) {
  return StartOutTask<ExecuteRequestOutTask>(client, record);
}
WolOutTask* StartOut(XmppTaskParentInterface* client, const Wol& record) {
  return StartOutTask<WolOutTask>(client, record);
}

}  // namespace buzz
