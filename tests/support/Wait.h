// Polling helpers for tests: wait for a condition or a listening port with a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace corvane::test {

// A TCP port on 127.0.0.1 that was free a moment ago (bind to port 0, read it back, close).
// Another process can still take it before the caller binds it; tests that start servers on it
// keep the window short by starting them right away.
uint16_t freeTcpPort();

// True once a TCP connect to host:port succeeds, false when the deadline passes first.
// host is a numeric address ("127.0.0.1", "::1") or "localhost".
bool waitForTcpPort(const std::string& host, uint16_t port, std::chrono::milliseconds deadline);

// Calls pred at short intervals until it returns true (-> true) or the deadline passes (-> false).
// pred is always called at least once, and once more after the deadline, so a slow machine
// never loses a condition that became true during the last interval.
bool waitUntil(std::function<bool()> pred, std::chrono::milliseconds deadline);

} // namespace corvane::test
