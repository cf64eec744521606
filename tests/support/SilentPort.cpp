/*
 * Makes a loopback TCP port whose accept queue is already full, so later connection attempts to it
 * get no answer. The constructor binds a listener with backlog 0 to a kernel-chosen port, connects
 * a non-blocking filler socket to it, then polls the listener's TCP_INFO until the queued
 * connection shows up. Neither socket is accepted or read; both stay open until destruction, which
 * keeps the queue full.
 */
#include "SilentPort.h"

#include "Wait.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

namespace corvane::test {

SilentPort::SilentPort()
    : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    , filler_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0))
{
    try {
        fill();
    } catch (...) {
        // A throwing constructor runs no destructor, so the sockets are closed here.
        close();
        throw;
    }
}

SilentPort::~SilentPort()
{
    close();
}

void SilentPort::fill()
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // address.sin_port is still 0 from the zero initialisation, so bind picks a free port and
    // getsockname reads it back into address before the connect uses it.
    if (listener_ < 0 || filler_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0
        || ::listen(listener_, 0) != 0
        || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0
        || (::connect(filler_, reinterpret_cast<sockaddr*>(&address), length) != 0 && errno != EINPROGRESS))
        throw std::runtime_error(std::string("SilentPort: ") + std::strerror(errno));
    port_ = ntohs(address.sin_port);
    // A listener's TCP_INFO counts the connections waiting to be accepted and the backlog.
    const bool full = waitUntil(
        [this] {
            tcp_info info{};
            socklen_t size = sizeof info;
            // Full means the queue length exceeds the backlog: one queued connection against
            // backlog 0 gives 1 > 0.
            return ::getsockopt(listener_, IPPROTO_TCP, TCP_INFO, &info, &size) == 0
                   && info.tcpi_unacked > info.tcpi_sacked;
        },
        std::chrono::seconds(30));
    if (!full)
        throw std::runtime_error("SilentPort: the accept queue does not fill");
}

void SilentPort::close()
{
    for (int fd : {filler_, listener_})
        if (fd >= 0)
            ::close(fd);
}

} // namespace corvane::test
