// The host's network interfaces, for the port allocator.
#ifndef TALK_BASE_NETWORK_H_
#define TALK_BASE_NETWORK_H_

#include <memory>
#include <string>
#include <vector>

#include "talk/base/socketaddress.h"

namespace talk_base {

// One address of one interface that is up.
class Network {
 public:
  Network(const std::string& name, const std::string& description, const SocketAddress& ip)
      : name_(name), description_(description), ip_(ip) {}

  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }
  // The address, port 0.
  const SocketAddress& ip() const { return ip_; }
  // "name/address", unique per address.
  std::string ToString() const { return name_ + "/" + ip_.IPAsString(); }

 private:
  std::string name_;
  std::string description_;
  SocketAddress ip_;
};

class NetworkManager {
 public:
  virtual ~NetworkManager() = default;
  // Replaces *networks with the current list. The Networks belong to the
  // manager and stay valid until the next call or its destruction.
  virtual bool GetNetworks(std::vector<Network*>* networks) = 0;
};

// Reads the interfaces with getifaddrs. Loopback is left out unless asked
// for. Not thread-safe: one caller thread at a time.
class BasicNetworkManager : public NetworkManager {
 public:
  BasicNetworkManager() = default;
  bool GetNetworks(std::vector<Network*>* networks) override;
  void set_ignore_loopback(bool ignore) { ignore_loopback_ = ignore; }

 private:
  bool ignore_loopback_ = true;
  std::vector<std::unique_ptr<Network>> networks_;
};

}  // namespace talk_base

#endif  // TALK_BASE_NETWORK_H_
