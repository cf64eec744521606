/* MAC addresses of this host's primary interface and of the default router,
 * through libdnet's route, interface and ARP lookups. Plain functions, no state:
 * each call opens and closes its own handles. */
#ifndef LIBWOL_DISCOVER_H
#define LIBWOL_DISCOVER_H

#include <dumbnet.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0 with the link-layer address of the interface that reaches the default
 * router copied into *addr; -1 on failure, *addr untouched. */
int discover_my_primary_mac(struct addr *addr);

/* 1 (not 0) with the default router's hardware address from the ARP table
 * copied into *addr; -1 on failure, *addr untouched. */
int discover_router_mac(struct addr *addr);

/* arp_loop callback: wanted is a struct arp_entry* whose protocol address is
 * looked for. Copies the hardware address and returns 1 (stop) on a match. */
int match_arp_entry(const struct arp_entry *entry, void *wanted);

#ifdef __cplusplus
}
#endif

#endif
