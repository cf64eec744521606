// StanzaTasks: the status and remote-control tasks of one signed-in
// session, created on the pump's XMPP client in the order that decides who
// sees a stanza first (status, Wake-on-LAN, application list, current
// application, execute request), plus the one-shot senders.
//
// Engine thread only; a sender may also run while the engine thread waits.
#ifndef JINGLEEXTRAS_STANZATASKS_H_
#define JINGLEEXTRAS_STANZATASKS_H_

#include "AvailableList.h"
#include "CurrentApplication.h"
#include "applistintask.h"
#include "applistouttask.h"
#include "currentappintask.h"
#include "currentappouttask.h"
#include "executerequest.h"
#include "executerequestintask.h"
#include "executerequestouttask.h"
#include "status.h"
#include "statusintask.h"
#include "statusouttask.h"
#include "wol.h"
#include "wolintask.h"
#include "wolouttask.h"

namespace buzz {

// Non-owning: the client's task tree owns and deletes the tasks.
struct StanzaTasks {
  StatusInTask* status_in = nullptr;
  WolInTask* wol_in = nullptr;
  AppListInTask* app_list_in = nullptr;
  CurrentAppInTask* current_app_in = nullptr;
  ExecuteRequestInTask* execute_request_in = nullptr;

  // Creates the five in tasks on client; connect their signals, then StartAll.
  static StanzaTasks Create(XmppTaskParentInterface* client);
  void StartAll();
};

// Creates the status out task, hands it status and starts it.
StatusOutTask* StartStatusOut(XmppTaskParentInterface* client, const Status& status);

// Creates the out task for record, builds its stanza and starts it; the
// stanza leaves on the runner's next pass.
AppListOutTask* StartOut(XmppTaskParentInterface* client, const AvailableList& record);
AppListOutTask* StartOut(XmppTaskParentInterface* client, const AppList& record);
AppListOutTask* StartOut(XmppTaskParentInterface* client, const ActiveList& record);
CurrentAppOutTask* StartOut(XmppTaskParentInterface* client, const CurrentApplication& record);
ExecuteRequestOutTask* StartOut(XmppTaskParentInterface* client, const ExecuteRequest& record);
WolOutTask* StartOut(XmppTaskParentInterface* client, const Wol& record);

}  // namespace buzz

#endif  // JINGLEEXTRAS_STANZATASKS_H_
