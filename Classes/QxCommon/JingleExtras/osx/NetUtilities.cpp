/*
 * Reads the host's network identity on Linux: interface addresses from getifaddrs(), the default
 * route from /proc/net/route, and whether a device is physical from /sys/class/net. A host ID is
 * derived by picking one Ethernet MAC address, with the default-route interface first, then a
 * physical one, then any. That address is formatted as text and hashed with MD5. Each query gets
 * its own freshly allocated interface list. The list is freed by a unique_ptr deleter when the
 * query ends.
 */
#include "NetUtilities.h"

#include <QFile>
#include <QFileInfo>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <memory>

namespace {

struct IfaddrsDeleter {
    // Pairs getifaddrs() with freeifaddrs() so every early return in the loops below frees the
    // list.
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};
using IfaddrsList = std::unique_ptr<ifaddrs, IfaddrsDeleter>;

IfaddrsList interfaceList()
{
    ifaddrs* list = nullptr;
    // On failure the list is null; the loops over list.get() then run zero times, so callers
    // return empty or nothing.
    if (getifaddrs(&list) != 0)
        return nullptr;
    return IfaddrsList(list);
}

// The interface of the IPv4 default route, from the kernel's routing table.
QString defaultRouteInterface()
{
    QFile routes(QStringLiteral("/proc/net/route"));
    if (!routes.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    // The first line holds only column names and is discarded unread.
    routes.readLine(); // header
    while (!routes.atEnd()) {
        const QList<QByteArray> fields = routes.readLine().simplified().split(' ');
        // Iface Destination Gateway Flags ...; the default route has destination 0.
        if (fields.size() >= 4 && fields[1] == "00000000" && (fields[3].toUInt(nullptr, 16) & 0x1))
            return QString::fromLatin1(fields[0]);
    }
    return {};
}

std::optional<EthernetAddressBytes> ethernetAddress(const ifaddrs* ifa)
{
    // getifaddrs() lists each interface once per address family; only the AF_PACKET entry carries
    // the link-layer address.
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_PACKET)
        return std::nullopt;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
    if (ll->sll_hatype != ARPHRD_ETHER || ll->sll_halen != 6)
        return std::nullopt;
    EthernetAddressBytes mac;
    std::copy(ll->sll_addr, ll->sll_addr + 6, mac.begin());
    // An all-zero hardware address is rejected as unusable for an ID.
    if (mac == EthernetAddressBytes{})
        return std::nullopt;
    return mac;
}

bool isPhysical(const char* name)
{
    // Bridges, veth pairs and tunnels come and go with their own random MACs;
    // a stable host ID wants a device backed by hardware.
    return QFileInfo::exists(QStringLiteral("/sys/class/net/%1/device").arg(QString::fromLocal8Bit(name)));
}

} // namespace

QString HostIDFromMACAddress(const EthernetAddressBytes& mac)
{
    // The bytes become upper-case colon-separated text, e.g. {0x00,0x1A,0x2B,0x3C,0x4D,0x5E} gives
    // "00:1A:2B:3C:4D:5E", and that text is what gets hashed.
    const QByteArray text = QString::asprintf("%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2],
                                              mac[3], mac[4], mac[5])
                                .toLatin1();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(text.constData(), size_t(text.size()), digest, &digestLength, EVP_md5(), nullptr) != 1)
        return {};
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(digest), int(digestLength)).toHex().toUpper());
}

std::optional<EthernetAddressBytes> PrimaryEthernetMACAddress()
{
    const IfaddrsList list = interfaceList();
    if (!list)
        return std::nullopt;

    // Empty when there is no route file or no default route; the name check below is then skipped.
    const QByteArray routeInterface = defaultRouteInterface().toLocal8Bit();
    std::optional<EthernetAddressBytes> firstPhysical;
    std::optional<EthernetAddressBytes> firstAny;
    for (const ifaddrs* ifa = list.get(); ifa; ifa = ifa->ifa_next) {
        const std::optional<EthernetAddressBytes> mac = ethernetAddress(ifa);
        if (!mac)
            continue;
        // The default-route interface wins at once. The other two candidates only remember the
        // first match each, in list order.
        if (!routeInterface.isEmpty() && routeInterface == ifa->ifa_name)
            return mac;
        if (!firstPhysical && isPhysical(ifa->ifa_name))
            firstPhysical = mac;
        if (!firstAny)
            firstAny = mac;
    }
    // A physical-device match beats an earlier virtual one; any Ethernet address is the last
    // resort.
    return firstPhysical ? firstPhysical : firstAny;
}

std::optional<QString> HostGetUniqueID()
{
    const std::optional<EthernetAddressBytes> mac = PrimaryEthernetMACAddress();
    if (!mac)
        return std::nullopt;
    const QString id = HostIDFromMACAddress(*mac);
    if (id.isEmpty())
        return std::nullopt;
    return id;
}

QString HostGetName()
{
    // A function-local static is initialised once, thread-safely, which is why this may be called
    // from any thread.
    static const QString name = [] {
        char buffer[256] = {};
        // Passing one byte less than the buffer keeps a terminating zero even if gethostname
        // truncates without one.
        if (gethostname(buffer, sizeof buffer - 1) != 0)
            return QString();
        return QString::fromLocal8Bit(buffer);
    }();
    return name;
}

std::optional<QString> IPAddressToString(const sockaddr* address, bool numericHost, bool numericService)
{
    if (!address)
        return std::nullopt;
    socklen_t length = 0;
    // getnameinfo needs the exact structure length, so only IPv4 and IPv6 are accepted.
    switch (address->sa_family) {
    case AF_INET: length = sizeof(sockaddr_in); break;
    case AF_INET6: length = sizeof(sockaddr_in6); break;
    default: return std::nullopt;
    }

    char host[1025] = {};
    char service[32] = {};
    int flags = NI_NOFQDN;
    if (numericHost)
        flags |= NI_NUMERICHOST;
    if (numericService)
        flags |= NI_NUMERICSERV;
    if (getnameinfo(address, length, host, sizeof host, service, sizeof service, flags) != 0)
        return std::nullopt;
    // An empty service name is retried numerically, so the port is still shown.
    if (!numericService && service[0] == '\0') {
        if (getnameinfo(address, length, nullptr, 0, service, sizeof service, NI_NUMERICSERV) != 0)
            return std::nullopt;
    }
    if (service[0] == '0')
        return QString::fromLocal8Bit(host);
    return QStringLiteral("%1:%2").arg(QString::fromLocal8Bit(host), QString::fromLocal8Bit(service));
}

QStringList GetIPAddresses()
{
    QStringList addresses;
    const IfaddrsList list = interfaceList();
    for (const ifaddrs* ifa = list.get(); ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr)
            continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (ifa->ifa_addr->sa_family == AF_INET) {
            // The buffer is INET6_ADDRSTRLEN long, which also fits any IPv4 text.
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr, text, sizeof text);
            addresses << QString::fromLatin1(text);
        } else if (ifa->ifa_addr->sa_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr, text, sizeof text);
            addresses << QString::fromLatin1(text);
        }
    }
    return addresses;
}

std::optional<QString> IPAddressGetCurrent()
{
    const IfaddrsList list = interfaceList();
    for (const ifaddrs* ifa = list.get(); ifa; ifa = ifa->ifa_next) {
        // The prefix test skips any interface named lo*, not just "lo".
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET || qstrncmp(ifa->ifa_name, "lo", 2) == 0)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr, text, sizeof text);
        return QString::fromLatin1(text);
    }
    return std::nullopt;
}

bool IPAddressIsLocal(const sockaddr* address)
{
    if (!address || address->sa_family != AF_INET)
        return false;
    const in_addr_t wanted = reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr;
    const IfaddrsList list = interfaceList();
    for (const ifaddrs* ifa = list.get(); ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || !ifa->ifa_netmask || ifa->ifa_addr->sa_family != AF_INET
            || qstrncmp(ifa->ifa_name, "lo", 2) == 0)
            continue;
        const in_addr_t own = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr;
        const in_addr_t mask = reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask)->sin_addr.s_addr;
        if ((own & mask) == (wanted & mask))
            return true;
    }
    return false;
}
