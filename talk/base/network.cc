/*
 * Lists the host's interface addresses with getifaddrs and turns each up IPv4 or IPv6 address into
 * a Network the manager owns.
 */
#include "talk/base/network.h"

#include <ifaddrs.h>
#include <net/if.h>

namespace talk_base {

bool BasicNetworkManager::GetNetworks(std::vector<Network*>* networks) {
  networks->clear();
  ifaddrs* list = nullptr;
  // On failure the caller's list is already empty, while networks_ keeps the previous Networks.
  if (getifaddrs(&list) != 0) return false;
  std::vector<std::unique_ptr<Network>> found;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || !(it->ifa_flags & IFF_UP)) continue;
    int family = it->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    if (ignore_loopback_ && (it->ifa_flags & IFF_LOOPBACK)) continue;
    SocketAddress ip;
    ip.FromSockAddr(it->ifa_addr, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    ip.SetPort(0);
    found.push_back(std::make_unique<Network>(it->ifa_name, it->ifa_name, ip));
  }
  freeifaddrs(list);
  // Replacing networks_ destroys the previous Networks, invalidating the pointers the last call
  // handed out.
  networks_ = std::move(found);
  for (auto& n : networks_) networks->push_back(n.get());
  return true;
}

}  // namespace talk_base
