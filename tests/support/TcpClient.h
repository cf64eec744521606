// A blocking TCP client for tests that speak raw bytes to a server on loopback.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::test {

class TcpClient {
public:
    TcpClient() = default;
    ~TcpClient();
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;
    TcpClient(TcpClient&& other) noexcept;
    TcpClient& operator=(TcpClient&& other) noexcept;

    // Connects to 127.0.0.1:port, retrying refused attempts until the deadline (the server may
    // still be starting). False when it never connected.
    bool connect(uint16_t port, std::chrono::milliseconds deadline = std::chrono::seconds(30));
    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // False when the peer is gone (the test main ignores SIGPIPE).
    bool sendAll(std::string_view data);

    // Exactly n bytes, or nothing when the peer closes or the deadline passes first (what did
    // arrive stays buffered for the next read).
    std::optional<std::string> readExactly(std::size_t n, std::chrono::milliseconds deadline);
    // Everything up to and including the first `marker`, or nothing on close or deadline.
    std::optional<std::string> readUntil(std::string_view marker, std::chrono::milliseconds deadline);
    // What arrives first (at most max bytes); empty when the peer closed (see eof()) or the
    // deadline passed.
    std::string readSome(std::chrono::milliseconds deadline, std::size_t max = 65536);
    // True once the peer has closed (or reset) the connection within the deadline; what it
    // sends meanwhile is discarded.
    bool waitForClose(std::chrono::milliseconds deadline);
    bool eof() const { return eof_; }

    void close();

private:
    // Reads once into buffer_ when data arrives before `end`; false on close or deadline.
    bool fill(std::chrono::steady_clock::time_point end);

    int fd_ = -1;
    bool eof_ = false;
    std::string buffer_;
};

} // namespace corvane::test
