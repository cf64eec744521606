#pragma once

// Plain functions over the host's network interfaces and addresses.
// Main thread only, except HostGetName(), which may be called from any thread.

#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <optional>

struct sockaddr;

using EthernetAddressBytes = std::array<std::uint8_t, 6>;

// The host ID: MD5 of the primary Ethernet MAC address written
// "%02X:%02X:%02X:%02X:%02X:%02X", as 32 upper-case hex digits.
// Nothing when no Ethernet MAC address can be read ("Unable to retrieve unique ID");
// the caller then falls back to HostGetName().
std::optional<QString> HostGetUniqueID();

// The host ID step alone, for a given MAC address.
QString HostIDFromMACAddress(const EthernetAddressBytes& mac);

// The primary Ethernet interface's MAC address: the interface of the default
// IPv4 route when it is Ethernet, otherwise the first physical Ethernet
// interface, otherwise the first Ethernet interface of any kind.
std::optional<EthernetAddressBytes> PrimaryEthernetMACAddress();

// The host's network name; the first call's result is kept for the process.
QString HostGetName();

// getnameinfo() of the address (NI_NOFQDN always), "host" when the service is
// port 0, "host:service" otherwise; nothing for a null address or a failed lookup.
std::optional<QString> IPAddressToString(const sockaddr* address, bool numericHost, bool numericService);

// Every IPv4 and IPv6 interface address, in the order of the interface list.
QStringList GetIPAddresses();

// The first IPv4 address of an interface whose name does not begin with "lo".
std::optional<QString> IPAddressGetCurrent();

// Whether an IPv4 address lies in the subnet of a non-"lo" IPv4 interface.
bool IPAddressIsLocal(const sockaddr* address);
