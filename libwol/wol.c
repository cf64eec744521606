/*
 * Builds a Wake-on-LAN magic packet and sends it as one UDP broadcast, and turns MAC text into
 * bytes; create_wol_packet fills the buffer that send_wol_broadcast then hands to sendto.
 */
#define _GNU_SOURCE
#include "wol.h"
#include "wol_log.h"

#include <errno.h>
#include <netinet/ether.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int create_wol_packet(const unsigned char *eth_addr, unsigned char *packet)
{
    memset(packet, 0xFF, 6);
    /* Copy n lands at offset 6 + 6n, so the last one (n = 15) ends at 6 + 96 = 102 bytes,
       WOL_PACKET_SIZE. */
    for (int n = 0; n < 16; ++n)
        memcpy(packet + 6 + 6 * n, eth_addr, 6);
    return 0;
}

int send_wol_broadcast(const unsigned char *eth_addr)
{
    unsigned char packet[WOL_PACKET_SIZE];
    create_wol_packet(eth_addr, packet);

    int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0) {
        /* With an empty format the message is errno's text alone, because wol_log adds no
           separator to an empty message. */
        wol_log(WOL_LOG_ERROR, errno, "%s", "");
        return 0;
    }
    int on = 1;
    /* Not checked: without it the send fails with EACCES and is reported below. */
    (void)setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);

    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(WOL_PORT);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    if (sendto(fd, packet, sizeof packet, 0, (const struct sockaddr *)&to, sizeof to) < 1)
        wol_log(WOL_LOG_ERROR, errno, "%s", "");
    close(fd);
    return 0;
}

int parse_mac_text(const char *text, unsigned char *eth_addr)
{
    struct ether_addr parsed;
    if (text == NULL || ether_aton_r(text, &parsed) == NULL)
        return -1;
    memcpy(eth_addr, parsed.ether_addr_octet, 6);
    return 0;
}
