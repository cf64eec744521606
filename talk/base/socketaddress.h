// An IPv4 or IPv6 address, or a host name still to be resolved, with a port.
#ifndef TALK_BASE_SOCKETADDRESS_H_
#define TALK_BASE_SOCKETADDRESS_H_

#include <netinet/in.h>
#include <sys/socket.h>

#include <ostream>
#include <string>

#include "talk/base/basictypes.h"

namespace talk_base {

// A plain value: copy it freely between threads.
class SocketAddress {
 public:
  SocketAddress();
  // hostname may be an IPv4 or IPv6 literal (then the address is resolved)
  // or a name (then family() is 0 until a socket resolves it).
  SocketAddress(const std::string& hostname, int port);
  // ip in host byte order.
  SocketAddress(uint32 ip, int port);

  void Clear();
  bool IsNil() const;  // no host name, no IP and port 0

  void SetIP(const std::string& hostname);
  void SetIP(uint32 ip);  // host byte order
  void SetResolvedIP(const sockaddr* sa);  // keeps the host name
  void SetPort(int port);

  const std::string& hostname() const { return hostname_; }
  // IPv4 address in host byte order; 0 for IPv6 and unresolved names.
  uint32 ip() const;
  uint16 port() const { return port_; }
  // AF_INET, AF_INET6, or 0 for a host name that is not resolved yet.
  int family() const { return family_; }

  bool IsUnresolved() const { return family_ == 0 && !hostname_.empty(); }
  bool IsAnyIP() const;
  bool IsLoopbackIP() const;

  // "1.2.3.4", "::1", or the host name when unresolved.
  std::string IPAsString() const;
  // "1.2.3.4:5222", "[::1]:5222", or "name:5222" when unresolved.
  std::string ToString() const;
  // Parses "host:port", "1.2.3.4:port" or "[v6]:port".
  bool FromString(const std::string& str);

  // Fills sa for a resolved address; returns its length, 0 when unresolved.
  socklen_t ToSockAddrStorage(sockaddr_storage* sa) const;
  bool FromSockAddr(const sockaddr* sa, socklen_t len);

  bool EqualIPs(const SocketAddress& other) const;
  bool operator==(const SocketAddress& other) const;
  bool operator!=(const SocketAddress& other) const { return !(*this == other); }
  bool operator<(const SocketAddress& other) const;

 private:
  std::string hostname_;
  int family_ = 0;
  in_addr v4_{};
  in6_addr v6_{};
  uint16 port_ = 0;
};

std::ostream& operator<<(std::ostream& os, const SocketAddress& addr);

// Whether name is the special-use name zone of RFC 6761 ("localhost",
// "invalid") or a name under it; case and a final dot do not count.
bool IsNameInZone(const std::string& name, const std::string& zone);

}  // namespace talk_base

#endif  // TALK_BASE_SOCKETADDRESS_H_
