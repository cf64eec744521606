/*
 * Wraps the C discovery and wake-on-LAN libraries. sendWakeOnLanTo turns the address text into six
 * bytes and broadcasts only when that parse succeeds. Each MAC query fills a zeroed addr record
 * through a discovery call and formats it with addressText, returning an empty MACAddress when
 * discovery fails.
 */
#include "WOLManager.h"

extern "C" {
#include <discover.h>
#include "libwol/wol.h"
}

#include <dumbnet.h>

#include <cstring>

namespace {

// addr_ntop writes into the caller's buffer; addr_ntoa's shared static buffer
// would race with the engine thread's own discovery.
MACAddress addressText(const struct addr& record)
{
    char text[64];
    if (!addr_ntop(&record, text, sizeof text))
        return MACAddress(QString());
    return MACAddress(QString::fromLatin1(text));
}

} // namespace

void WOLManager::sendWakeOnLanTo(const MACAddress& address)
{
    const std::optional<MACAddress::EthAddr> bytes = address.asEthAddr();
    if (!bytes)
        return;
    send_wol_broadcast(bytes->data());
}

MACAddress WOLManager::routerMacAddress()
{
    struct addr record;
    std::memset(&record, 0, sizeof record);
    // discover_router_mac reports success as 1, while discover_my_primary_mac below reports it as
    // 0.
    if (discover_router_mac(&record) != 1)
        return MACAddress(QString());
    return addressText(record);
}

MACAddress WOLManager::hostMacAddress()
{
    struct addr record;
    std::memset(&record, 0, sizeof record);
    if (discover_my_primary_mac(&record) != 0)
        return MACAddress(QString());
    return addressText(record);
}
