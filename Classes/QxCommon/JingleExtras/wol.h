// A peer's Wake-on-LAN request. The MAC text is carried exactly as it came;
// whoever sends the packet converts and checks it (libwol's parse_mac_text).
// Not to be confused with libwol's wol.h: include that one as "libwol/wol.h"
// where both are visible.
#ifndef JINGLEEXTRAS_WOL_H_
#define JINGLEEXTRAS_WOL_H_

#include <string>

#include "talk/xmpp/jid.h"

namespace buzz {

struct Wol {
  Jid jid;
  std::string targetMacAddress;
};

}  // namespace buzz

#endif  // JINGLEEXTRAS_WOL_H_
