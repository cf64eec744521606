// Application-list records of the remote-control stanzas. jid is the peer's:
// the destination when sent, the full "from" JID when received.
#ifndef JINGLEEXTRAS_AVAILABLELIST_H_
#define JINGLEEXTRAS_AVAILABLELIST_H_

#include <string>
#include <vector>

#include "talk/xmpp/jid.h"

namespace buzz {

struct AvailableApplication {
  std::string displayName;  // shown to the user
  std::string appId;
};

struct AvailableList {
  Jid jid;
  std::vector<AvailableApplication> availableApps;  // in wire order
};

struct AppList {
  Jid jid;
  std::vector<std::string> appNames;
};

// One item of an active-application list; carried as "app-name" and
// "app-display-name".
struct ActiveApplication {
  std::string appName;
  std::string appDisplayName;
};

struct ActiveList {
  Jid jid;
  std::vector<ActiveApplication> activeApps;
};

}  // namespace buzz

#endif  // JINGLEEXTRAS_AVAILABLELIST_H_
