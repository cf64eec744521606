#pragma once

#include <QString>

#include <array>
#include <cstdint>
#include <optional>

struct addr;

// A MAC address carried as text, exactly as it was given: libwol's discovery
// gives "00:11:22:aa:bb:cc"; a client's Wake-on-LAN request gives whatever the
// client sent, so the text is only trusted after asEthAddr accepted it.
class MACAddress {
public:
    using EthAddr = std::array<std::uint8_t, 6>;

    // This host's primary interface (the one that reaches the default router);
    // "" when it cannot be found.
    MACAddress();
    explicit MACAddress(const QString& macAddress);

    QString asString() const { return _macAddress; }
    // The six bytes as ether_aton(3) reads the text (hexadecimal numbers of one
    // or two digits, either case, separated by colons); nothing for any other text.
    std::optional<EthAddr> asEthAddr() const;
    // The same address as a libdnet Ethernet address record.
    std::optional<struct addr> asDnetAddr() const;

private:
    QString _macAddress;
};
