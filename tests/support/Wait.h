// Polling helpers for tests: wait for a condition or a listening port with a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace corvane::test {

// A TCP port on 127.0.0.1 that was free a moment ago: a random one outside the kernel's
// ephemeral range that binds. Another test can still pick the same one before the caller binds
// it (rarely); fixtures that start servers on it retry with fresh ports when it is taken.
uint16_t freeTcpPort();

// A TCP port on 127.0.0.1 where nothing listens, for as long as this process lives: a socket
// bound there that never listens, so the kernel refuses every connection to it and gives the
// port to no other server meanwhile (a port found free and let go could be taken by another
// test's server before the connection that should be refused is tried).
uint16_t closedTcpPort();

// True once a TCP connect to host:port succeeds, false when the deadline passes first.
// host is a numeric address ("127.0.0.1", "::1") or "localhost".
bool waitForTcpPort(const std::string& host, uint16_t port, std::chrono::milliseconds deadline);

// Calls pred at short intervals until it returns true (-> true) or the deadline passes (-> false).
// pred is always called at least once, and once more after the deadline, so a slow machine
// never loses a condition that became true during the last interval.
bool waitUntil(std::function<bool()> pred, std::chrono::milliseconds deadline);

} // namespace corvane::test
