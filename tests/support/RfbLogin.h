// A viewer's login to an RFB server (RFC 6143, 7.1-7.3): protocol 3.8, VNC
// authentication with a password (or None when that is all the server offers),
// ClientInit and ServerInit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::test {

class TcpClient;

// The challenge DES-encrypted with the password (first 8 characters, zero
// padded) as key, each key byte's bits mirrored (RFC 6143, 7.2.2).
std::string vncAuthResponse(const std::string& challenge, const std::string& password);

struct RfbSession {
    std::string greeting;
    std::string securityTypes;
    // The server's reason when it offered no security type (its refusal).
    std::string refusal;
    uint32_t securityResult = ~0u; // 0: OK
    uint16_t width = 0, height = 0;
    std::string name;
    bool loggedIn() const { return securityResult == 0 && width > 0 && height > 0; }
};

// The two directions of a byte stream: send all, or read exactly n bytes
// (nothing on close or deadline).
struct RfbWire {
    std::function<bool(std::string_view)> send;
    std::function<std::optional<std::string>(std::size_t)> readExactly;
};

// Logs in and stops after ServerInit, or where the server ends it. greeting:
// the server's version message when the caller has read it already.
RfbSession rfbLogin(const RfbWire& wire, const std::string& password, std::optional<std::string> greeting = {});
// The same on a connected client, each read within 60 s.
RfbSession rfbLogin(TcpClient& client, const std::string& password);

} // namespace corvane::test
