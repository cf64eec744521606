/*
 * Gives tests blocking-style reads and writes over a non-blocking loopback socket, each wait
 * bounded by poll and a deadline. fill() is the only place that calls recv: it appends to buffer_
 * and latches eof_ on close or error. The read methods take their answers out of buffer_, so bytes
 * that one read leaves behind stay for the next, even after the peer has closed. A move takes over
 * the descriptor and leaves -1 behind, so only one object ever closes it.
 */
#include "TcpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

namespace corvane::test {

namespace {

int remainingMs(std::chrono::steady_clock::time_point end)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // Clamped at 0 because a negative poll timeout waits forever; once the deadline has passed,
    // poll only checks readiness.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

} // namespace

TcpClient::~TcpClient() { close(); }

TcpClient::TcpClient(TcpClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), eof_(other.eof_), buffer_(std::move(other.buffer_))
{
}

TcpClient& TcpClient::operator=(TcpClient&& other) noexcept
{
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        eof_ = other.eof_;
        buffer_ = std::move(other.buffer_);
    }
    return *this;
}

bool TcpClient::connect(uint16_t port, std::chrono::milliseconds deadline)
{
    // Drops any earlier connection together with its buffered bytes.
    close();
    const auto end = std::chrono::steady_clock::now() + deadline;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    for (;;) {
        // Each attempt needs a fresh socket, because one whose connect has failed cannot be
        // reused.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return false;
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (!ok && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int err = 0;
            socklen_t len = sizeof err;
            // When the socket becomes writable, SO_ERROR tells whether the handshake succeeded or,
            // for example, was refused.
            ok = ::poll(&p, 1, remainingMs(end)) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0
                && err == 0;
        }
        if (ok) {
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fd_ = fd;
            eof_ = false;
            return true;
        }
        ::close(fd);
        if (std::chrono::steady_clock::now() >= end)
            return false;
        // A failed attempt waits 10 ms and then retries, so a 50 ms deadline allows only a few
        // attempts.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool TcpClient::sendAll(std::string_view data)
{
    while (fd_ >= 0 && !data.empty()) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
        const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, -1);
        } else if (!(n < 0 && errno == EINTR)) {
            // A zero-byte send with data still left also ends up here as a failure.
            return false;
        }
    }
    // An unconnected client (fd_ -1) reports false even for empty data.
    return fd_ >= 0;
}

bool TcpClient::fill(std::chrono::steady_clock::time_point end)
{
    // Once eof_ is set it stays set until close(), so later calls return false at once without
    // touching the socket.
    if (fd_ < 0 || eof_)
        return false;
    for (;;) {
        char chunk[16384];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(n));
            // Returns after one chunk of at most 16384 bytes; callers loop until they have enough.
            return true;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            eof_ = true; // closed or reset
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        // A poll error falls through to recv again, which then reports the failure.
        if (::poll(&p, 1, remainingMs(end)) == 0)
            return false;
    }
}

std::optional<std::string> TcpClient::readExactly(std::size_t n, std::chrono::milliseconds deadline)
{
    // One deadline covers the whole read, however many chunks it takes.
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (buffer_.size() < n)
        if (!fill(end))
            return std::nullopt;
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
}

std::optional<std::string> TcpClient::readUntil(std::string_view marker, std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    std::size_t pos;
    while ((pos = buffer_.find(marker)) == std::string::npos)
        if (!fill(end))
            return std::nullopt;
    // With " world\nrest" buffered and marker "\n", pos is 6, so the 7 bytes " world\n" are
    // returned and "rest" stays.
    std::string out = buffer_.substr(0, pos + marker.size());
    buffer_.erase(0, pos + marker.size());
    return out;
}

std::string TcpClient::readSome(std::chrono::milliseconds deadline, std::size_t max)
{
    // Already buffered bytes are returned without waiting or reading the socket.
    if (buffer_.empty())
        fill(std::chrono::steady_clock::now() + deadline);
    std::string out = buffer_.substr(0, max);
    buffer_.erase(0, out.size());
    return out;
}

bool TcpClient::waitForClose(std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!eof_) {
        // Data arriving before the close is thrown away on each pass.
        buffer_.clear();
        // false with eof_ still clear means the deadline passed.
        if (!fill(end) && !eof_)
            return false;
    }
    buffer_.clear();
    return true;
}

void TcpClient::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    // Cleared so that a later connect() starts with a clean state.
    eof_ = false;
    buffer_.clear();
}

} // namespace corvane::test
