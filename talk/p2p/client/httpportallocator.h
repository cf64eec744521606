// STUN and relay settings for the libnice agents, and the local-address
// restriction that tests and the demo set through the environment.
// Lives on the engine thread.
#ifndef TALK_P2P_CLIENT_HTTPPORTALLOCATOR_H_
#define TALK_P2P_CLIENT_HTTPPORTALLOCATOR_H_

#include <nice/agent.h>

#include <string>
#include <vector>

#include "talk/base/socketaddress.h"

namespace talk_base {
class NetworkManager;
}

namespace cricket {

// Comma-separated addresses handed to nice_agent_add_local_address; when
// set, libnice gathers nothing else.
inline constexpr char kLocalAddressesEnv[] = "CORVANE_ICE_LOCAL_ADDRESSES";
// "1": no STUN or relay server, whatever the defaults and the server say.
inline constexpr char kNoServersEnv[] = "CORVANE_ICE_NO_SERVERS";

class HttpPortAllocator {
 public:
  HttpPortAllocator(talk_base::NetworkManager* network_manager, const std::string& user_agent);
  HttpPortAllocator(const HttpPortAllocator&) = delete;
  HttpPortAllocator& operator=(const HttpPortAllocator&) = delete;
  virtual ~HttpPortAllocator() = default;

  void SetStunHosts(const std::vector<talk_base::SocketAddress>& hosts) { stun_hosts_ = hosts; }
  void SetRelayHosts(const std::vector<std::string>& hosts) { relay_hosts_ = hosts; }
  void SetRelayToken(const std::string& token) { relay_token_ = token; }

  const std::vector<talk_base::SocketAddress>& stun_hosts() const { return stun_hosts_; }
  const std::vector<std::string>& relay_hosts() const { return relay_hosts_; }
  const std::string& relay_token() const { return relay_token_; }
  const std::string& user_agent() const { return user_agent_; }
  talk_base::NetworkManager* network_manager() const { return network_manager_; }

  // Read from the environment at construction.
  const std::vector<std::string>& local_addresses() const { return local_addresses_; }
  bool servers_disabled() const { return servers_disabled_; }

  // Applies the local addresses and the STUN server to a new agent, before
  // it gathers.
  void ConfigureAgent(NiceAgent* agent) const;

 private:
  talk_base::NetworkManager* network_manager_;
  std::string user_agent_;
  std::vector<talk_base::SocketAddress> stun_hosts_;
  std::vector<std::string> relay_hosts_;
  std::string relay_token_;
  std::vector<std::string> local_addresses_;
  bool servers_disabled_ = false;
};

}  // namespace cricket

#endif  // TALK_P2P_CLIENT_HTTPPORTALLOCATOR_H_
