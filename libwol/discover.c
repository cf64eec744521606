/*
 * Finds two MAC addresses through libdnet: the host's own, on the interface that reaches the
 * default router, and the router's, from the ARP table. Both public functions first ask
 * find_default_gateway for the router's address and then look it up. One looks in the interface
 * list and the other walks the ARP table with match_arp_entry as the callback. Each opens its
 * handles on entry and closes whichever ones opened before returning, so nothing is kept between
 * calls.
 */
#include "discover.h"
#include "wol_log.h"

#include <errno.h>
#include <string.h>

/* Room for the interface entry plus its alias addresses. */
#define INTF_ENTRY_BUFFER 1024

/* Fills entry->route_gw with the default router's address; 0 or -1. */
static int find_default_gateway(route_t *route, struct route_entry *entry)
{
    memset(entry, 0, sizeof *entry);
    if (addr_pton("0.0.0.0/0", &entry->route_dst) < 0) {
        wol_log(WOL_LOG_ERROR, 0, "Failed to parse default route address");
        return -1;
    }
    if (route_get(route, entry) < 0) {
        wol_log(WOL_LOG_INFO, 0, "Failed to obtain default gateway");
        return -1;
    }
    return 0;
}

int discover_my_primary_mac(struct addr *addr)
{
    route_t *route = route_open();
    intf_t *intf = intf_open();
    int result = 0;

    if (route == NULL || intf == NULL) {
        /* When both handles fail to open, only the routing table is named. */
        wol_log(WOL_LOG_ERROR, errno, "Failed to open %s", route == NULL ? "routing table" : "interface list");
        result = -1;
    } else {
        union {
            struct intf_entry entry;
            unsigned char bytes[INTF_ENTRY_BUFFER];
        } ifbuf;
        memset(&ifbuf, 0, sizeof ifbuf);
        /* intf_len tells intf_get_dst how much room it has, so the union's full size lets alias
           addresses fit past the fixed entry. */
        ifbuf.entry.intf_len = sizeof ifbuf;

        struct route_entry rt;
        if (find_default_gateway(route, &rt) < 0) {
            result = -1;
        } else if (intf_get_dst(intf, &ifbuf.entry, &rt.route_gw) < 0) {
            wol_log(WOL_LOG_INFO, 0, "Failed to find interface to reaching default gateway");
            result = -1;
        } else {
            /* addr_ntoa's static ring buffer is shared by every thread; use our own. */
            char text[64];
            /* A failed conversion only blanks the logged text; *addr is still set. */
            if (addr_ntop(&ifbuf.entry.intf_link_addr, text, sizeof text) == NULL)
                text[0] = '\0';
            wol_log(WOL_LOG_INFO, 0, "DEFGW_INTF_ADDR: %s", text);
            *addr = ifbuf.entry.intf_link_addr;
        }
    }

    /* Reached on every path, including when only one of the two handles opened. */
    if (route != NULL)
        route_close(route);
    if (intf != NULL)
        intf_close(intf);
    return result;
}

int match_arp_entry(const struct arp_entry *entry, void *wanted)
{
    struct arp_entry *want = (struct arp_entry *)wanted;
    /* Only the addr_ip field is compared; returning 1 makes arp_loop stop at the first match. */
    if (entry->arp_pa.addr_ip == want->arp_pa.addr_ip) {
        want->arp_ha = entry->arp_ha;
        return 1;
    }
    return 0;
}

int discover_router_mac(struct addr *addr)
{
    route_t *route = route_open();
    arp_t *arp = arp_open();
    int result = 0;

    if (route == NULL || arp == NULL) {
        wol_log(WOL_LOG_ERROR, errno, "Failed to open %s", route == NULL ? "routing table" : "ARP table");
        result = -1;
    } else {
        struct route_entry rt;
        if (find_default_gateway(route, &rt) < 0) {
            result = -1;
        } else {
            struct arp_entry want;
            memset(&want, 0, sizeof want);
            want.arp_pa = rt.route_gw;
            result = arp_loop(arp, match_arp_entry, &want);
            /* 1 only when match_arp_entry matched. 0 (the table walked without a match) and any
               other value are logged with errno and turned into -1. */
            if (result == 1) {
                *addr = want.arp_ha;
            } else {
                wol_log(WOL_LOG_INFO, errno, "Could not find match: %d", result);
                result = -1;
            }
        }
    }

    if (route != NULL)
        route_close(route);
    if (arp != NULL)
        arp_close(arp);
    return result;
}
