// A port on 127.0.0.1 (of the calling thread's network namespace) that drops every
// connection attempt, as a host behind a filter or a server too busy to answer does: a
// listener whose accept queue (room for one with backlog 0) is full and never accepted.
#pragma once

#include <cstdint>

namespace corvane::test {

class SilentPort {
public:
    // Throws std::runtime_error when the queue cannot be filled.
    SilentPort();
    ~SilentPort();
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    uint16_t port() const { return port_; }

private:
    void fill();
    void close();

    int listener_;
    int filler_;
    uint16_t port_ = 0;
};

} // namespace corvane::test
