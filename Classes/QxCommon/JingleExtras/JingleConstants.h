// The engine's own XML names: the custom children of the status presence and
// of the remote-control iqs (all in the empty namespace), the shared-status
// query, and the two values the build fixes (capabilities node, discovery
// domain). Constant aggregates like the core's names in talk/xmpp/constants.h.
#ifndef JINGLEEXTRAS_JINGLECONSTANTS_H_
#define JINGLEEXTRAS_JINGLECONSTANTS_H_

#include <string>

#include "talk/xmpp/constants.h"
#include "talk/xmpp/qname.h"

namespace buzz {

inline constexpr char NS_SHARED_STATUS[] = "google:shared-status";

// Status presence.
inline constexpr StaticQName QN_CORVANE_SSHENABLED = {NS_EMPTY, "ssh-enabled"};
inline constexpr StaticQName QN_CORVANE_SSHUSERNAME = {NS_EMPTY, "ssh-username"};
inline constexpr StaticQName QN_CORVANE_SSHTUNNELPORT = {NS_EMPTY, "ssh-tunnelport"};
inline constexpr StaticQName QN_CORVANE_AUTOMANAGEVNCPWD = {NS_EMPTY, "automanage-vnc"};
inline constexpr StaticQName QN_CORVANE_ENCRYPTIONENABLED = {NS_EMPTY, "encryption-enabled"};
inline constexpr StaticQName QN_CORVANE_COLORSETTINGS = {NS_EMPTY, "color-settings"};
// Also the key child of the Wake-on-LAN request.
inline constexpr StaticQName QN_CORVANE_HOSTMACADDRESS = {NS_EMPTY, "host-mac-address"};
inline constexpr StaticQName QN_CORVANE_ROUTERMACADDRESS = {NS_EMPTY, "router-mac-address"};
inline constexpr StaticQName QN_CORVANE_CLIENT = {NS_EMPTY, "client"};
inline constexpr StaticQName QN_CORVANE_SERVER = {NS_EMPTY, "server"};
inline constexpr StaticQName QN_CORVANE_SUPPORTSDHAUTHENTICATION = {NS_EMPTY, "supports-dh"};
inline constexpr StaticQName QN_CORVANE_MACUSERNAME = {NS_EMPTY, "mac-username"};
inline constexpr StaticQName QN_CORVANE_VNCVERSION = {NS_EMPTY, "vnc-version"};
inline constexpr StaticQName QN_CORVANE_OSVERSION = {NS_EMPTY, "os-version"};
inline constexpr StaticQName QN_CORVANE_HOSTID = {NS_EMPTY, "host-id"};

inline constexpr StaticQName QN_INVISIBLE = {NS_CLIENT, "invisible"};
inline constexpr StaticQName QN_SHARED_STATUS_QUERY = {NS_SHARED_STATUS, "query"};

// Remote-control stanzas.
inline constexpr StaticQName QN_CORVANE_AVAILABLEAPP = {NS_EMPTY, "available-app"};
inline constexpr StaticQName QN_CORVANE_APPNAME = {NS_EMPTY, "app-name"};
inline constexpr StaticQName QN_CORVANE_APPDISPLAY = {NS_EMPTY, "app-display-name"};
inline constexpr StaticQName QN_CORVANE_APPLIST = {NS_EMPTY, "app-list"};
inline constexpr StaticQName QN_CORVANE_ACTIVEAPP = {NS_EMPTY, "active-app"};
inline constexpr StaticQName QN_CORVANE_CURRENTAPPNAME = {NS_EMPTY, "current-app-name"};
inline constexpr StaticQName QN_CORVANE_CURRENTAPPTITLE = {NS_EMPTY, "current-app-title"};
inline constexpr StaticQName QN_CORVANE_EXECUTEREQUEST = {NS_EMPTY, "execute-request"};

// A peer's XEP-0115 "node" is compared with this text (capsMatched).
const std::string& CorvaneCapsNode();
// The domain the service-discovery query goes to; empty means the domain of
// the account that signed in, i.e. the XMPP service itself.
const std::string& CorvaneDiscoDomain();

}  // namespace buzz

#endif  // JINGLEEXTRAS_JINGLECONSTANTS_H_
