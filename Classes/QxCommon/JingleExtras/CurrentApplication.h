// The application in front on a peer, and its front window's title.
#ifndef JINGLEEXTRAS_CURRENTAPPLICATION_H_
#define JINGLEEXTRAS_CURRENTAPPLICATION_H_

#include <string>

#include "talk/xmpp/jid.h"

namespace buzz {

struct CurrentApplication {
  Jid jid;
  std::string currentAppName;
  std::string currentAppTitle;
};

}  // namespace buzz

#endif  // JINGLEEXTRAS_CURRENTAPPLICATION_H_
