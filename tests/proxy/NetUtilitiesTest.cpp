// Host identity and address text.
#include "NetUtilities.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

TEST(NetUtilities, HostIDIsUpperCaseMD5OfUpperCaseMACText)
{
    // md5("00:1B:63:84:45:E6"); the lower-case text would give 86A00183...
    const EthernetAddressBytes mac{0x00, 0x1B, 0x63, 0x84, 0x45, 0xE6};
    EXPECT_EQ(HostIDFromMACAddress(mac), QStringLiteral("21A5C4272EE7A0FC3ECEE1C5B6C9D9B9"));
}

TEST(NetUtilities, HostUniqueIDIsStableAndWellFormedWhenAvailable)
{
    const std::optional<QString> first = HostGetUniqueID();
    if (!first)
        GTEST_SKIP() << "this machine has no Ethernet interface";
    // An MD5 digest is 16 bytes, so its text as two hex digits per byte is 32 characters long.
    EXPECT_EQ(first->size(), 32);
    // Comparing with toUpper checks that no lower-case hex digit appears.
    EXPECT_EQ(*first, first->toUpper());
    // A second call must give the same ID, whether it is computed again or kept.
    EXPECT_EQ(HostGetUniqueID(), first);
    // Ties the ID to the primary Ethernet MAC through the same hashing the first test pins down.
    EXPECT_EQ(HostIDFromMACAddress(*PrimaryEthernetMACAddress()), *first);
}

TEST(NetUtilities, HostNameIsKeptForTheProcess)
{
    const QString name = HostGetName();
    EXPECT_FALSE(name.isEmpty());
    EXPECT_EQ(HostGetName(), name);
}

TEST(NetUtilities, IPAddressToStringLeavesOutPortZero)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto* sa = reinterpret_cast<const sockaddr*>(&address);

    // Port 0 is left out, so the text is the bare address.
    address.sin_port = htons(0);
    EXPECT_EQ(IPAddressToString(sa, true, true), QStringLiteral("127.0.0.1"));
    address.sin_port = htons(5900);
    EXPECT_EQ(IPAddressToString(sa, true, true), QStringLiteral("127.0.0.1:5900"));
    // Named lookups fall back to the number for a port without a service name.
    address.sin_port = htons(47123);
    // With both flags false the port still comes back as its number.
    const std::optional<QString> named = IPAddressToString(sa, false, false);
    ASSERT_TRUE(named);
    EXPECT_TRUE(named->endsWith(QStringLiteral(":47123"))) << named->toStdString();

    // A null address gives no string at all rather than an empty one.
    EXPECT_FALSE(IPAddressToString(nullptr, true, true));

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    v6.sin6_port = htons(5900);
    // The IPv6 form puts the port after a colon with no brackets.
    EXPECT_EQ(IPAddressToString(reinterpret_cast<const sockaddr*>(&v6), true, true), QStringLiteral("::1:5900"));
}
