// A TCP server on 127.0.0.1 (of the network namespace of the thread that makes
// it) that takes every connection, reads whatever comes and never says a word:
// a web service that hangs. It counts the connections it took and those the
// client has closed since.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace corvane::test {

class MuteServer {
public:
    // Throws std::runtime_error when it cannot listen.
    MuteServer();
    ~MuteServer();
    MuteServer(const MuteServer&) = delete;
    MuteServer& operator=(const MuteServer&) = delete;

    uint16_t port() const { return port_; }
    int taken() const { return taken_.load(); }
    // Connections the client closed (end of stream or reset).
    int closed() const { return closed_.load(); }

private:
    void run();

    int listener_ = -1;
    int stop_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::atomic<int> taken_{0};
    std::atomic<int> closed_{0};
    std::thread thread_;
};

} // namespace corvane::test
