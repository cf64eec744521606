/* Wake-on-LAN magic packet and its broadcast. Plain functions, no state. */
#ifndef LIBWOL_WOL_H
#define LIBWOL_WOL_H

#ifdef __cplusplus
extern "C" {
#endif

/* 6 bytes of 0xFF, then the target address 16 times. */
#define WOL_PACKET_SIZE 102
#define WOL_PORT 9

/* Fills packet (room for WOL_PACKET_SIZE bytes) for the 6-byte address; returns 0. */
int create_wol_packet(const unsigned char *eth_addr, unsigned char *packet);

/* Broadcasts one magic packet to 255.255.255.255 port 9. Always returns 0: a
 * failure is only reported through wol_log.h (by default on stderr, the way
 * warn(3) writes it). */
int send_wol_broadcast(const unsigned char *eth_addr);

/* Converts a MAC address text ("0:11:22:AA:bb:cc") into 6 bytes the way
 * ether_aton(3) reads it, but without its shared static buffer, so the engine
 * and the main thread may both call it. Returns 0, or -1 (out untouched) for a
 * text that is not in that form. */
int parse_mac_text(const char *text, unsigned char *eth_addr);

#ifdef __cplusplus
}
#endif

#endif
