// buzz::Status: the description of one resource of the account, published in
// the host's presence and read from every peer's. A plain value: copies own
// their texts, and nothing here validates a field.
#ifndef JINGLEEXTRAS_STATUS_H_
#define JINGLEEXTRAS_STATUS_H_

#include <string>

#include "talk/xmpp/jid.h"

namespace buzz {

class Status {
 public:
  // Out of line: 25 members make the inline special members heavy at every use.
  Status();
  Status(const Status&);
  Status(Status&&) noexcept;
  Status& operator=(const Status&);
  Status& operator=(Status&&) noexcept;
  ~Status();

  Jid jid;                    // the resource described; a peer's is the presence sender
  bool available = false;
  bool capsMatched = false;
  bool isServer = false;
  bool isClient = false;
  bool needsUpgrade = false;
  bool sshEnabled = false;
  bool autoManageVNCPwd = false;
  bool encryptionEnabled = false;
  std::string ostype;
  std::string servicename;
  std::string appname;
  std::string version;
  std::string sshUsername;
  std::string hostname;
  std::string hostId;
  std::string resourceid;     // never carried in a presence
  std::string sshTunnelPort = "0";
  std::string colorSettings;
  std::string hostMacAddress;
  std::string routerMacAddress;
  std::string vncVersion;
  bool supportsDHAuthentication = false;
  std::string macUsername;
  std::string osVersion;
};

}  // namespace buzz

#endif  // JINGLEEXTRAS_STATUS_H_
