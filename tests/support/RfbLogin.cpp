// OpenSSL 3 marks the DES block functions deprecated; VNC authentication needs plain DES.
#define OPENSSL_API_COMPAT 10101

#include "RfbLogin.h"

#include "TcpClient.h"

#include <openssl/des.h>

#include <algorithm>
#include <chrono>

namespace corvane::test {
namespace {

// Combines four bytes from `at` into one unsigned value, most significant first, as RFB sends
// integers; e.g. bytes 00 00 01 00 give 256. Each char goes through uint8_t first so a byte above
// 0x7f does not sign-extend, and the caller must make sure four bytes exist.
uint32_t be32(const std::string& s, std::size_t at)
{
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) | (uint32_t(uint8_t(s[at + 2])) << 8)
        | uint8_t(s[at + 3]);
}

uint16_t be16(const std::string& s, std::size_t at) { return uint16_t((uint8_t(s[at]) << 8) | uint8_t(s[at + 1])); }

} // namespace

std::string vncAuthResponse(const std::string& challenge, const std::string& password)
{
    // Zero-initialised, so a password shorter than 8 characters leaves the remaining key bytes 0.
    DES_cblock key{};
    for (std::size_t i = 0; i < 8 && i < password.size(); ++i) {
        uint8_t b = uint8_t(password[i]), r = 0;
        // Mirrors the bits of one byte: 0x61 (01100001) becomes 0x86 (10000110).
        for (int bit = 0; bit < 8; ++bit)
            r |= uint8_t(((b >> bit) & 1) << (7 - bit));
        key[i] = r;
    }
    DES_key_schedule schedule;
    // The unchecked form takes the mirrored bytes as they are, with no parity or weak-key check,
    // so any password gives a key.
    DES_set_key_unchecked(&key, &schedule);
    std::string out(16, '\0');
    // ECB: each of the two 8-byte challenge halves is encrypted on its own with the same schedule,
    // so the challenge must hold at least 16 bytes.
    for (int block = 0; block < 2; ++block) {
        DES_cblock in, res;
        std::copy_n(challenge.data() + 8 * block, 8, in);
        DES_ecb_encrypt(&in, &res, &schedule, DES_ENCRYPT);
        std::copy_n(res, 8, out.data() + 8 * block);
    }
    return out;
}

// Every early return hands back the session as filled so far; loggedIn() stays false unless the
// result was 0 and ServerInit reported a nonzero size.
RfbSession rfbLogin(const RfbWire& wire, const std::string& password, std::optional<std::string> greeting)
{
    RfbSession s;
    if (!greeting)
        greeting = wire.readExactly(12);
    s.greeting = greeting.value_or("");
    // A reason is a 4-byte length followed by that many bytes; a missing length or a short reason
    // leaves refusal empty.
    const auto readRefusal = [&] {
        const auto length = wire.readExactly(4);
        if (length)
            s.refusal = wire.readExactly(be32(*length, 0)).value_or("");
        return s;
    };
    if (s.greeting == "RFB 003.003\n") {
        // Not ours to speak; a server that refuses the client says why at once.
        const auto type = wire.readExactly(4);
        // A 3.3 server sends one 4-byte security type, where 0 means failure followed by a reason.
        return type && be32(*type, 0) == 0 ? readRefusal() : s;
    }
    // Only 3.8 is spoken, so the same version is echoed back.
    if (s.greeting != "RFB 003.008\n" || !wire.send("RFB 003.008\n"))
        return s;
    const auto count = wire.readExactly(1);
    if (!count)
        return s;
    if ((*count)[0] == 0)
        return readRefusal();
    s.securityTypes = wire.readExactly(uint8_t((*count)[0])).value_or("");
    // Type 2 (VNC authentication) is preferred and 1 (None) is the fallback: "\1\2" picks 2, "\1"
    // picks 1, and "\5" falls through to the check below and stops.
    const char chosen = s.securityTypes.find('\2') != std::string::npos ? '\2' : '\1';
    if (s.securityTypes.find(chosen) == std::string::npos || !wire.send(std::string(1, chosen)))
        return s;
    // None has no challenge, so the next bytes are already the SecurityResult.
    if (chosen == '\2') {
        const auto challenge = wire.readExactly(16);
        if (!challenge || !wire.send(vncAuthResponse(*challenge, password)))
            return s;
    }
    const auto result = wire.readExactly(4);
    if (!result)
        return s;
    s.securityResult = be32(*result, 0);
    if (s.securityResult != 0)
        return s;
    // The send result is ignored; a dead connection shows up as the read below failing.
    wire.send(std::string(1, '\1')); // ClientInit, shared
    // ServerInit's fixed part: width at 0, height at 2, the 16-byte pixel format, then the name
    // length at 20.
    const auto init = wire.readExactly(24);
    if (!init)
        return s;
    s.width = be16(*init, 0);
    s.height = be16(*init, 2);
    s.name = wire.readExactly(be32(*init, 20)).value_or("");
    return s;
}

RfbSession rfbLogin(TcpClient& client, const std::string& password)
{
    using namespace std::chrono_literals;
    // The lambdas hold the client by reference, which lasts for this synchronous call; the 60 s
    // applies to each read, not to the whole login.
    return rfbLogin(RfbWire{[&](std::string_view data) { return client.sendAll(data); },
                            [&](std::size_t n) { return client.readExactly(n, 60s); }},
                    password);
}

} // namespace corvane::test
