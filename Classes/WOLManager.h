#pragma once

#include "MACAddress.h"

// Wake-on-LAN sending and this host's and its router's MAC addresses, over libwol.
// No state: sendWakeOnLanTo runs on the engine thread, the address queries on
// the main thread.
class WOLManager {
public:
    // Broadcasts one magic packet when the text is a MAC address (asEthAddr);
    // any other text sends nothing. Nothing is reported either way.
    static void sendWakeOnLanTo(const MACAddress& address);
    // The default router's MAC address from the ARP table; "" when not found.
    static MACAddress routerMacAddress();
    // The MAC address of the interface that reaches the default router; "" when not found.
    static MACAddress hostMacAddress();

    WOLManager() = delete;
};
