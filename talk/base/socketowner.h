// Who owns the TCP sockets of this host. TCP carries no credentials, but the
// kernel's tables (/proc/net/tcp and tcp6 of the calling thread's network
// namespace) list every socket with its owner and inode: both ends of a
// connection between two sockets of this host, and every listener. This is
// the one reader of those tables; an IPv4 address seen through a dual-stack
// IPv6 socket counts as the IPv4 address.
#ifndef TALK_BASE_SOCKETOWNER_H_
#define TALK_BASE_SOCKETOWNER_H_

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace talk_base {

// The owner of the socket at the other end of the connected TCP socket fd,
// when both ends are on this host; false when the tables do not hold it.
bool TcpPeerUid(int fd, unsigned* uid);

// The owners of the listening sockets that would take a TCP connection to
// address (IPv4 or IPv6, with its port); empty when none would.
std::vector<unsigned> TcpListenerUids(const sockaddr* address);

// Whether the other end of the connected TCP socket fd is a socket that this
// process holds open (a descriptor of any of its threads).
bool TcpPeerIsThisProcess(int fd);

// The inodes of the sockets listening at port (host order) on any address,
// ascending: a server that listens anew has new ones.
std::vector<unsigned long> TcpListenerInodes(uint16_t port);

// This process's effective user or root: the only owners whose servers may
// be handed this user's sessions.
bool IsOwnOrRootUid(unsigned uid);

// Whether the server end of the connection fd made to a listener of this
// host belongs to this user or root, judged on the connection actually made
// (no other listener can have taken it since). owner is set to the owner
// that decided, when one is known.
bool TcpServerIsOwnOrRoot(int fd, std::optional<unsigned>* owner);

// Whether every listener that would take a connection to address belongs to
// this user or root; with requireListener, at least one must be there.
// owner is set to the first other owner found.
bool TcpListenersAreOwnOrRoot(const sockaddr* address, bool requireListener, std::optional<unsigned>* owner);

}  // namespace talk_base

#endif  // TALK_BASE_SOCKETOWNER_H_
