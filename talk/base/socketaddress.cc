/*
 * Holds an endpoint as either a resolved IPv4 or IPv6 address or a host name still to be resolved,
 * tagged by family_ (0 while unresolved), together with a port. The string setter tries each
 * literal form with inet_pton and leaves family_ at 0 for names; SetResolvedIP later fills in the
 * address while keeping the name. Text and sockaddr conversions, equality and ordering all branch
 * on family_. An unresolved address therefore compares by its name, and a resolved one by its
 * address bytes, with the name ignored.
 */
#include "talk/base/socketaddress.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <tuple>

namespace talk_base {

SocketAddress::SocketAddress() = default;

SocketAddress::SocketAddress(const std::string& hostname, int port) {
  SetIP(hostname);
  SetPort(port);
}

SocketAddress::SocketAddress(uint32 ip, int port) {
  SetIP(ip);
  SetPort(port);
}

void SocketAddress::Clear() { *this = SocketAddress(); }

bool SocketAddress::IsNil() const { return hostname_.empty() && family_ == 0 && port_ == 0; }

// Both address slots are cleared first so that no stale IPv4 or IPv6 value survives; later code
// reads whichever slot family_ selects.
void SocketAddress::SetIP(const std::string& hostname) {
  hostname_ = hostname;
  family_ = 0;
  v4_ = in_addr{};
  v6_ = in6_addr{};
  std::string literal = hostname;
  // Brackets are stripped only for the lookup and hostname_ keeps them: "[::1]" gives family
  // AF_INET6 with hostname_ "[::1]".
  if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']')
    literal = literal.substr(1, literal.size() - 2);
  // IPv4 is tried first. A name that parses as neither leaves family_ at 0, so IsUnresolved is
  // true whenever the name is non-empty.
  if (inet_pton(AF_INET, literal.c_str(), &v4_) == 1) {
    family_ = AF_INET;
  } else if (inet_pton(AF_INET6, literal.c_str(), &v6_) == 1) {
    family_ = AF_INET6;
  }
}

void SocketAddress::SetIP(uint32 ip) {
  hostname_.clear();
  family_ = AF_INET;
  v4_.s_addr = htonl(ip);
  v6_ = in6_addr{};
}

void SocketAddress::SetResolvedIP(const sockaddr* sa) {
  // Any other family is ignored and the previous address state stays.
  if (sa->sa_family == AF_INET) {
    family_ = AF_INET;
    v4_ = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
  } else if (sa->sa_family == AF_INET6) {
    family_ = AF_INET6;
    v6_ = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
  }
}

// The port is truncated to 16 bits, so 70000 becomes 4464.
void SocketAddress::SetPort(int port) { port_ = static_cast<uint16>(port); }

uint32 SocketAddress::ip() const { return family_ == AF_INET ? ntohl(v4_.s_addr) : 0; }

bool SocketAddress::IsAnyIP() const {
  if (family_ == AF_INET) return v4_.s_addr == htonl(INADDR_ANY);
  if (family_ == AF_INET6) return IN6_IS_ADDR_UNSPECIFIED(&v6_);
  return false;
}

bool SocketAddress::IsLoopbackIP() const {
  // Any address whose top byte is 127 counts as loopback, for example 127.5.0.1.
  if (family_ == AF_INET) return (ntohl(v4_.s_addr) >> 24) == 127;
  if (family_ == AF_INET6) return IN6_IS_ADDR_LOOPBACK(&v6_);
  return false;
}

std::string SocketAddress::IPAsString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family_ == AF_INET) return inet_ntop(AF_INET, &v4_, buf, sizeof(buf));
  if (family_ == AF_INET6) return inet_ntop(AF_INET6, &v6_, buf, sizeof(buf));
  // An unresolved address prints its name, and a nil one prints an empty string.
  return hostname_;
}

std::string SocketAddress::ToString() const {
  std::string host = IPAsString();
  if (family_ == AF_INET6) host = "[" + host + "]";
  return host + ":" + std::to_string(port_);
}

bool SocketAddress::FromString(const std::string& str) {
  std::string host;
  std::string port;
  // A bracketed host must be followed directly by ":port". Otherwise the last colon splits, so
  // "::1:80" gives host "::1" and port 80, while "[::1]80" fails.
  if (!str.empty() && str[0] == '[') {
    size_t close = str.find(']');
    if (close == std::string::npos || close + 1 >= str.size() || str[close + 1] != ':')
      return false;
    host = str.substr(1, close - 1);
    port = str.substr(close + 2);
  } else {
    size_t colon = str.rfind(':');
    if (colon == std::string::npos) return false;
    host = str.substr(0, colon);
    port = str.substr(colon + 1);
  }
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  // An empty port, trailing characters or a value outside 0..65535 are rejected before anything is
  // set, so a failed parse leaves this address unchanged.
  if (port.empty() || *end != '\0' || p < 0 || p > 65535) return false;
  SetIP(host);
  SetPort(static_cast<int>(p));
  return true;
}

socklen_t SocketAddress::ToSockAddrStorage(sockaddr_storage* sa) const {
  std::memset(sa, 0, sizeof(*sa));
  if (family_ == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(sa);
    in->sin_family = AF_INET;
    in->sin_addr = v4_;
    in->sin_port = htons(port_);
    return sizeof(sockaddr_in);
  }
  if (family_ == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(sa);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = v6_;
    in6->sin6_port = htons(port_);
    return sizeof(sockaddr_in6);
  }
  // An unresolved address yields 0, with the structure left all zero.
  return 0;
}

bool SocketAddress::FromSockAddr(const sockaddr* sa, socklen_t len) {
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    // Unlike SetResolvedIP, this clears the host name, so the result is a purely numeric address.
    hostname_.clear();
    SetResolvedIP(sa);
    port_ = ntohs(in->sin_port);
    return true;
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    hostname_.clear();
    SetResolvedIP(sa);
    port_ = ntohs(in6->sin6_port);
    return true;
  }
  return false;
}

bool SocketAddress::EqualIPs(const SocketAddress& other) const {
  if (family_ != other.family_) return false;
  if (family_ == AF_INET) return v4_.s_addr == other.v4_.s_addr;
  if (family_ == AF_INET6) return std::memcmp(&v6_, &other.v6_, sizeof(v6_)) == 0;
  // Names are compared only when both sides are unresolved. Two resolved addresses with the same
  // bytes are equal even if their names differ.
  return hostname_ == other.hostname_;
}

bool SocketAddress::operator==(const SocketAddress& other) const {
  return EqualIPs(other) && port_ == other.port_;
}

bool SocketAddress::operator<(const SocketAddress& other) const {
  if (family_ != other.family_) return family_ < other.family_;
  if (family_ == AF_INET && v4_.s_addr != other.v4_.s_addr)
    return ntohl(v4_.s_addr) < ntohl(other.v4_.s_addr);
  if (family_ == AF_INET6) {
    int c = std::memcmp(&v6_, &other.v6_, sizeof(v6_));
    if (c != 0) return c < 0;
  }
  if (family_ == 0 && hostname_ != other.hostname_) return hostname_ < other.hostname_;
  return port_ < other.port_;
}

std::ostream& operator<<(std::ostream& os, const SocketAddress& addr) {
  return os << addr.ToString();
}

// Lower-cases the name and drops one trailing dot, then matches either the zone itself or a name
// ending in "." plus the zone. For example, "Foo.LOCALHOST." matches "localhost", but
// "notlocalhost" does not. zone is compared as given, so it must be lower case to match.
bool IsNameInZone(const std::string& name, const std::string& zone) {
  std::string n = name;
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!n.empty() && n.back() == '.') n.pop_back();
  const std::string suffix = "." + zone;
  return n == zone ||
         (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0);
}

}  // namespace talk_base
