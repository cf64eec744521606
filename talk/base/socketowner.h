// Who owns the TCP sockets of this host. TCP carries no credentials, but the
// kernel's tables (/proc/net/tcp and tcp6 of the calling thread's network
// namespace) list every socket with its owner: both ends of a connection
// between two sockets of this host, and every listener.
#ifndef TALK_BASE_SOCKETOWNER_H_
#define TALK_BASE_SOCKETOWNER_H_

#include <sys/socket.h>

#include <optional>
#include <vector>

namespace talk_base {

// The owner of the socket at the other end of the connected TCP socket fd,
// when both ends are on this host; false when the tables do not hold it.
bool TcpPeerUid(int fd, unsigned* uid);

// The owners of the listening sockets that would take a TCP connection to
// address (IPv4 or IPv6, with its port); empty when none would.
std::vector<unsigned> TcpListenerUids(const sockaddr* address);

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
