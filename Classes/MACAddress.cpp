#include "MACAddress.h"

#include "WOLManager.h"

extern "C" {
#include "libwol/wol.h"
}

#include <dumbnet.h>

#include <cstring>

MACAddress::MACAddress()
    : _macAddress(WOLManager::hostMacAddress().asString())
{
}

MACAddress::MACAddress(const QString& macAddress)
    : _macAddress(macAddress)
{
}

std::optional<MACAddress::EthAddr> MACAddress::asEthAddr() const
{
    // An embedded NUL would let the C parser accept a prefix of the text.
    if (_macAddress.contains(QChar(u'\0')))
        return std::nullopt;
    const QByteArray text = _macAddress.toUtf8();
    EthAddr bytes{};
    if (parse_mac_text(text.constData(), bytes.data()) != 0)
        return std::nullopt;
    return bytes;
}

std::optional<struct addr> MACAddress::asDnetAddr() const
{
    // Built from the checked bytes rather than addr_pton, which would look a
    // client's text up as a host name when it is not an address.
    const std::optional<EthAddr> bytes = asEthAddr();
    if (!bytes)
        return std::nullopt;
    struct addr record;
    std::memset(&record, 0, sizeof record);
    record.addr_type = ADDR_TYPE_ETH;
    record.addr_bits = ETH_ADDR_BITS;
    std::memcpy(&record.addr_eth, bytes->data(), ETH_ADDR_LEN);
    return record;
}
