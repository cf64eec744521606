#include "talk/base/socketowner.h"

#include <dirent.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace talk_base {

namespace {

// The states of the kernel's TCP tables that matter here (include/net/tcp_states.h).
constexpr int kTimeWait = 0x06;
constexpr int kListen = 0x0A;

struct TableEntry {
  sockaddr_storage local{};
  sockaddr_storage remote{};
  int state = 0;
  unsigned uid = 0;
  // 0 while no process holds the socket: a connection still waiting in its
  // listener's queue, or one its process has closed.
  unsigned long inode = 0;
};

// An IPv4 address seen through a dual-stack IPv6 socket (::ffff:a.b.c.d) is
// turned into plain IPv4, so that both tables compare alike.
void Unmap(sockaddr_storage* address) {
  if (address->ss_family != AF_INET6) return;
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
  if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return;
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = in6->sin6_port;
  std::memcpy(&in.sin_addr, in6->sin6_addr.s6_addr + 12, 4);
  std::memset(address, 0, sizeof(*address));
  std::memcpy(address, &in, sizeof(in));
}

bool ParseHex(const std::string& text, unsigned long* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  *out = std::strtoul(text.c_str(), &end, 16);
  return end && *end == '\0';
}

// One address of the tables: the words of the address as the kernel holds
// them, each printed as a hex number, then ":" and the port in hex.
bool ParseProcAddress(const std::string& text, int family, sockaddr_storage* out) {
  const size_t colon = text.find(':');
  const size_t words = family == AF_INET ? 1 : 4;
  if (colon != words * 8) return false;
  uint32_t raw[4] = {};
  for (size_t i = 0; i < words; ++i) {
    unsigned long word = 0;
    if (!ParseHex(text.substr(i * 8, 8), &word)) return false;
    raw[i] = static_cast<uint32_t>(word);
  }
  unsigned long port = 0;
  if (!ParseHex(text.substr(colon + 1), &port) || port > 0xFFFF) return false;
  std::memset(out, 0, sizeof(*out));
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(out);
    in->sin_family = AF_INET;
    std::memcpy(&in->sin_addr, raw, 4);
    in->sin_port = htons(static_cast<uint16_t>(port));
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
    in6->sin6_family = AF_INET6;
    std::memcpy(&in6->sin6_addr, raw, 16);
    in6->sin6_port = htons(static_cast<uint16_t>(port));
  }
  Unmap(out);
  return true;
}

void ReadTable(int family, std::vector<TableEntry>* entries) {
  const char* name = family == AF_INET ? "tcp" : "tcp6";
  // The calling thread's namespace, where its sockets were made. Not inherited
  // by programs that other threads start meanwhile.
  FILE* table = std::fopen((std::string("/proc/thread-self/net/") + name).c_str(), "re");
  if (!table) table = std::fopen((std::string("/proc/net/") + name).c_str(), "re");
  if (!table) return;
  char* text = nullptr;
  size_t size = 0;
  bool heading = true;
  while (getline(&text, &size, table) > 0) {
    if (std::exchange(heading, false)) continue;
    std::istringstream fields(text);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    TableEntry entry;
    unsigned long value = 0;
    if (!ParseProcAddress(local, family, &entry.local) || !ParseProcAddress(remote, family, &entry.remote)) continue;
    if (!ParseHex(state, &value)) continue;
    entry.state = static_cast<int>(value);
    char* end = nullptr;
    entry.uid = static_cast<unsigned>(std::strtoul(uid.c_str(), &end, 10));
    if (!end || *end != '\0') continue;
    entry.inode = std::strtoul(inode.c_str(), &end, 10);
    if (!end || *end != '\0') continue;
    entries->push_back(entry);
  }
  std::free(text);
  std::fclose(table);
}

std::vector<TableEntry> ReadTables() {
  std::vector<TableEntry> entries;
  ReadTable(AF_INET, &entries);
  ReadTable(AF_INET6, &entries);
  return entries;
}

bool SameAddress(const sockaddr_storage& a, const sockaddr_storage& b, bool withPort = true) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return (!withPort || x.sin_port == y.sin_port) && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return (!withPort || x.sin6_port == y.sin6_port) && std::memcmp(&x.sin6_addr, &y.sin6_addr, 16) == 0;
  }
  return false;
}

uint16_t PortOf(const sockaddr_storage& a) {
  return a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(a).sin_port
                                : reinterpret_cast<const sockaddr_in6&>(a).sin6_port;
}

bool IsAnyAddress(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr == htonl(INADDR_ANY);
  return a.ss_family == AF_INET6 && IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr);
}

// Both ends of a connected socket, IPv4 seen through IPv6 turned into IPv4.
bool Endpoints(int fd, sockaddr_storage* self, sockaddr_storage* peer) {
  socklen_t len = sizeof(*self);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(self), &len) != 0) return false;
  len = sizeof(*peer);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(peer), &len) != 0) return false;
  if (peer->ss_family != AF_INET && peer->ss_family != AF_INET6) return false;
  Unmap(self);
  Unmap(peer);
  return true;
}

// The entry of the other end: its local end is our peer, its remote end us.
const TableEntry* FindPeer(const std::vector<TableEntry>& entries, const sockaddr_storage& self,
                           const sockaddr_storage& peer) {
  for (const TableEntry& entry : entries) {
    if (entry.state == kTimeWait) continue;  // no owner any more
    if (SameAddress(entry.local, peer) && SameAddress(entry.remote, self)) return &entry;
  }
  return nullptr;
}

std::vector<unsigned> ListenerUids(const std::vector<TableEntry>& entries, sockaddr_storage target) {
  Unmap(&target);
  std::vector<unsigned> uids;
  std::vector<unsigned> dualStack;
  for (const TableEntry& entry : entries) {
    if (entry.state != kListen || PortOf(entry.local) != PortOf(target)) continue;
    if (entry.local.ss_family == target.ss_family) {
      if (SameAddress(entry.local, target, false) || IsAnyAddress(entry.local)) uids.push_back(entry.uid);
    } else if (target.ss_family == AF_INET && IsAnyAddress(entry.local)) {
      // [::] takes IPv4 too unless it is IPv6 only, which the table does not
      // say. A dual-stack one cannot share its port with an IPv4 listener,
      // so it counts only when no IPv4 listener is there.
      dualStack.push_back(entry.uid);
    }
  }
  return uids.empty() ? dualStack : uids;
}

}  // namespace

bool TcpPeerUid(int fd, unsigned* uid) {
  sockaddr_storage self{}, peer{};
  if (!Endpoints(fd, &self, &peer)) return false;
  const std::vector<TableEntry> entries = ReadTables();
  const TableEntry* entry = FindPeer(entries, self, peer);
  if (!entry) return false;
  *uid = entry->uid;
  return true;
}

std::vector<unsigned> TcpListenerUids(const sockaddr* address) {
  if (!address || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) return {};
  sockaddr_storage target{};
  std::memcpy(&target, address, address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
  return ListenerUids(ReadTables(), target);
}

bool TcpPeerIsThisProcess(int fd) {
  sockaddr_storage self{}, peer{};
  if (!Endpoints(fd, &self, &peer)) return false;
  const std::vector<TableEntry> entries = ReadTables();
  const TableEntry* entry = FindPeer(entries, self, peer);
  if (!entry || entry->inode == 0) return false;
  // Only the descriptors' links are read: they belong to other threads too,
  // which may close them meanwhile.
  DIR* fds = opendir("/proc/self/fd");
  if (!fds) return false;
  const std::string wanted = "socket:[" + std::to_string(entry->inode) + "]";
  bool found = false;
  while (dirent* link = readdir(fds)) {
    char target[64];
    const ssize_t length = readlinkat(dirfd(fds), link->d_name, target, sizeof(target));
    if (length > 0 && std::string_view(target, static_cast<size_t>(length)) == wanted) {
      found = true;
      break;
    }
  }
  closedir(fds);
  return found;
}

std::vector<unsigned long> TcpListenerInodes(uint16_t port) {
  std::vector<unsigned long> inodes;
  for (const TableEntry& entry : ReadTables()) {
    if (entry.state == kListen && entry.inode != 0 && PortOf(entry.local) == htons(port))
      inodes.push_back(entry.inode);
  }
  std::sort(inodes.begin(), inodes.end());
  return inodes;
}

bool IsOwnOrRootUid(unsigned uid) { return uid == 0 || uid == static_cast<unsigned>(geteuid()); }

bool TcpServerIsOwnOrRoot(int fd, std::optional<unsigned>* owner) {
  owner->reset();
  sockaddr_storage self{}, peer{};
  if (!Endpoints(fd, &self, &peer)) return false;
  const TableEntry* entry = nullptr;
  std::vector<TableEntry> entries = ReadTables();
  if (!(entry = FindPeer(entries, self, peer))) return false;
  *owner = entry->uid;
  if (!IsOwnOrRootUid(entry->uid)) return false;
  if (entry->inode != 0) return true;  // a process of that user holds it
  // Not taken by a process yet. Older kernels give such a socket root as its
  // owner, so judge the listeners whose queue may hold it: it stays there
  // only while its listener is open, and so was one of them all along.
  const std::vector<unsigned> listeners = ListenerUids(ReadTables(), peer);
  if (listeners.empty()) {
    owner->reset();
    return false;
  }
  for (unsigned uid : listeners) {
    if (!IsOwnOrRootUid(uid)) {
      *owner = uid;
      return false;
    }
  }
  // Taken meanwhile, perhaps by a listener closed since: then its owner is
  // the taker's.
  entries = ReadTables();
  if (!(entry = FindPeer(entries, self, peer))) {
    owner->reset();
    return false;
  }
  *owner = entry->uid;
  return IsOwnOrRootUid(entry->uid);
}

bool TcpListenersAreOwnOrRoot(const sockaddr* address, bool requireListener, std::optional<unsigned>* owner) {
  owner->reset();
  const std::vector<unsigned> uids = TcpListenerUids(address);
  for (unsigned uid : uids) {
    if (!IsOwnOrRootUid(uid)) {
      *owner = uid;
      return false;
    }
  }
  return !uids.empty() || !requireListener;
}

}  // namespace talk_base
