#include "Wait.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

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

// The range the kernel takes ports for port 0 binds and outgoing connections from.
std::pair<int, int> ephemeralRange()
{
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 32768, high = 60999;
    if (!(in >> low >> high) || low < 1 || high > 65535 || low > high)
        return {32768, 60999};
    return {low, high};
}

} // namespace

uint16_t freeTcpPort()
{
    // Random ports outside the kernel's ephemeral range: port 0 binds and outgoing connections
    // (of every test and the code under test) take theirs from that range, so a port chosen
    // there could be handed to someone else before the server binds it, or while a server
    // restarts on it.
    const auto [low, high] = ephemeralRange();
    uint16_t first = 10000, last = uint16_t(low - 1);
    if (low < 12000) {
        first = uint16_t(high + 1);
        last = 65535;
    }
    static std::mt19937 random{std::random_device{}() ^ uint32_t(::getpid())};
    static std::mutex lock;
    std::uniform_int_distribution<int> pick(first, last);
    for (int tries = 0; tries < 200; ++tries) {
        uint16_t port;
        {
            std::lock_guard<std::mutex> guard(lock);
            port = uint16_t(pick(random));
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            throw std::runtime_error(std::string("freeTcpPort: socket: ") + std::strerror(errno));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (free)
            return port;
    }
    throw std::runtime_error("freeTcpPort: no free port in " + std::to_string(first) + "-" + std::to_string(last));
}

uint16_t closedTcpPort()
{
    // Left open on purpose: the port stays ours, and refused, until the process ends.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
        throw std::runtime_error(std::string("closedTcpPort: ") + std::strerror(errno));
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
