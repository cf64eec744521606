#include "Wait.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace corvane::test {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);

// One non-blocking connect attempt that gives up after `budget`.
bool tryConnect(const addrinfo& ai, std::chrono::milliseconds budget)
{
    const int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
    if (fd < 0)
        return false;
    bool ok = false;
    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(budget.count())) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
    }
    ::close(fd);
    return ok;
}

} // namespace

uint16_t freeTcpPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error(std::string("freeTcpPort: socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        const int err = errno;
        ::close(fd);
        throw std::runtime_error(std::string("freeTcpPort: bind 127.0.0.1:0: ") + std::strerror(err));
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool waitForTcpPort(const std::string& host, uint16_t port, std::chrono::milliseconds deadline)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = host == "localhost" ? 0 : AI_NUMERICHOST;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0 || !list)
        return false;
    const auto end = std::chrono::steady_clock::now() + deadline;
    bool ok = false;
    for (;;) {
        for (addrinfo* ai = list; ai && !ok; ai = ai->ai_next)
            ok = tryConnect(*ai, std::chrono::milliseconds(500));
        if (ok || std::chrono::steady_clock::now() >= end)
            break;
        std::this_thread::sleep_for(kPollInterval);
    }
    ::freeaddrinfo(list);
    return ok;
}

bool waitUntil(std::function<bool()> pred, std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        const bool late = std::chrono::steady_clock::now() >= end;
        if (pred())
            return true;
        if (late)
            return false;
        std::this_thread::sleep_for(kPollInterval);
    }
}

} // namespace corvane::test
