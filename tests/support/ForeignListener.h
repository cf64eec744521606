// A TCP listener of another local user, as an attacker would run one.
#pragma once

#include "ChildProcess.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::test {

// A child that drops to a uid no account uses (so it needs root) and listens
// at address:port (0: a port the system picks), in the network namespace of
// the thread that makes it. Each connection it takes is greeted with an RFB
// version and read to its end; it reports the bytes each one brought.
class ForeignListener {
public:
    enum class Accept {
        AtOnce,
        // Connections wait in the kernel's queue until release().
        WhenReleased,
    };

    // Throws std::runtime_error, with the child's output, when it does not listen.
    // uid: unusedUid() unless given.
    explicit ForeignListener(const std::string& address, std::uint16_t port = 0, Accept accept = Accept::AtOnce,
                             std::optional<unsigned> uid = std::nullopt);
    ~ForeignListener();
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;

    // Whether this process may run one (it is root).
    static bool available();
    // The first uid from 64000 that no account of this system has.
    static unsigned unusedUid();
    // The uid of the system's "nobody" account, for a program that needs an
    // account (a D-Bus client); none when there is no such account.
    static std::optional<unsigned> nobodyUid();

    std::uint16_t port() const { return port_; }
    unsigned uid() const { return uid_; }
    // With WhenReleased: connections are taken from now on.
    void release();
    // The bytes each connection brought, for those that have ended, in order.
    std::vector<long> finished() const;
    std::string outputText() const;

private:
    std::string dir_;
    std::unique_ptr<ChildProcess> process_;
    unsigned uid_ = 0;
    std::uint16_t port_ = 0;
};

} // namespace corvane::test
