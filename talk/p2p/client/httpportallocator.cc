#include "talk/p2p/client/httpportallocator.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>

#include "talk/base/logging.h"

namespace cricket {

namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Numeric IPv4 text of a STUN host; a name is resolved here, once per agent.
std::string StunIp(const talk_base::SocketAddress& addr) {
  if (!addr.IsUnresolved()) return addr.IPAsString();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(addr.hostname().c_str(), nullptr, &hints, &res) != 0 || !res) return {};
  talk_base::SocketAddress resolved;
  resolved.FromSockAddr(res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  return resolved.IPAsString();
}

}  // namespace

HttpPortAllocator::HttpPortAllocator(talk_base::NetworkManager* network_manager, const std::string& user_agent)
    : network_manager_(network_manager), user_agent_(user_agent) {
  // Built-in default, replaced by the server's relay information.
  stun_hosts_.push_back(talk_base::SocketAddress("stun.l.google.com", 19302));
  if (const char* list = std::getenv(kLocalAddressesEnv)) {
    std::string text(list);
    size_t start = 0;
    while (start <= text.size()) {
      size_t comma = text.find(',', start);
      if (comma == std::string::npos) comma = text.size();
      std::string item = Trim(text.substr(start, comma - start));
      if (!item.empty()) local_addresses_.push_back(item);
      start = comma + 1;
    }
  }
  const char* no_servers = std::getenv(kNoServersEnv);
  servers_disabled_ = no_servers && std::string(no_servers) == "1";
}

void HttpPortAllocator::ConfigureAgent(NiceAgent* agent) const {
  for (const std::string& text : local_addresses_) {
    NiceAddress addr;
    nice_address_init(&addr);
    if (!nice_address_set_from_string(&addr, text.c_str())) {
      LOG(LS_WARNING) << "Ignoring bad local address " << text;
      continue;
    }
    nice_agent_add_local_address(agent, &addr);
  }
  if (servers_disabled_ || stun_hosts_.empty()) return;
  std::string ip = StunIp(stun_hosts_.front());
  if (ip.empty()) return;
  g_object_set(G_OBJECT(agent), "stun-server", ip.c_str(), "stun-server-port",
               static_cast<guint>(stun_hosts_.front().port()), nullptr);
  // Google's relay needs its HTTPS session step first; relay_hosts_ and the
  // token are kept for it but no relay candidate is gathered yet.
}

}  // namespace cricket
