#include "MACAddress.h"
#include "WOLManager.h"

#include "AvahiNamespace.h"

#include <gtest/gtest.h>

#include <dumbnet.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <vector>

using corvane::test::NetworkNamespace;

namespace {

using Bytes = MACAddress::EthAddr;

TEST(MACAddress, TextValidation)
{
    const Bytes b{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    const Bytes mixed{0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
    struct Case {
        const char* text;
        std::optional<Bytes> expected;
    } cases[] = {
        {"00:11:22:33:44:55", b},
        {"0:11:22:33:44:55", b},
        {"00:11:22:AA:BB:CC", mixed},
        {"00:11:22:aa:bb:cc", mixed},
        {"0:11:22:aA:Bb:cc", mixed},
        {"00-11-22-33-44-55", std::nullopt},
        {"", std::nullopt},
        {"00:11:22:33:44", std::nullopt},
        {"00:11:22:33:44:", std::nullopt},
        {"001:11:22:33:44:55", std::nullopt},
        {"00:11:22:33:44:5g", std::nullopt},
        {" 00:11:22:33:44:55", std::nullopt},
        {"host.example", std::nullopt},
    };
    for (const Case& c : cases) {
        const MACAddress address(QString::fromUtf8(c.text));
        EXPECT_EQ(address.asEthAddr(), c.expected) << '"' << c.text << '"';
        EXPECT_EQ(address.asString(), QString::fromUtf8(c.text));
    }
    // A NUL inside the text must not let the parser accept the part before it.
    EXPECT_FALSE(MACAddress(QStringLiteral("00:11:22:33:44:55") + QChar(u'\0') + QStringLiteral("x")).asEthAddr());
}

TEST(MACAddress, DnetRecordHoldsTheSixBytes)
{
    const std::optional<struct addr> record = MACAddress(QStringLiteral("0:11:22:aa:BB:cc")).asDnetAddr();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->addr_type, ADDR_TYPE_ETH);
    EXPECT_EQ(record->addr_bits, ETH_ADDR_BITS);
    char text[32];
    ASSERT_TRUE(addr_ntop(&*record, text, sizeof text));
    EXPECT_STREQ(text, "00:11:22:aa:bb:cc");
    EXPECT_FALSE(MACAddress(QStringLiteral("localhost")).asDnetAddr());
}

class WOLNamespace : public testing::Test {
protected:
    void SetUp() override
    {
        if (!NetworkNamespace::available())
            GTEST_SKIP() << "needs root to make a network namespace";
        netns.emplace();
    }
    std::optional<NetworkNamespace> netns;
};

// Receives the next datagram on fd within the deadline.
std::optional<std::vector<unsigned char>> nextDatagram(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1)
        return std::nullopt;
    std::vector<unsigned char> buf(2048);
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0)
        return std::nullopt;
    buf.resize(size_t(n));
    return buf;
}

std::vector<unsigned char> magicPacket(const Bytes& mac)
{
    std::vector<unsigned char> packet(6, 0xff);
    for (int i = 0; i < 16; ++i)
        packet.insert(packet.end(), mac.begin(), mac.end());
    return packet;
}

TEST_F(WOLNamespace, SendsOneMagicPacketForAValidTextAndNothingForOthers)
{
    // Only loopback here: the limited broadcast leaves through lo and comes back to us.
    netns->run({"ip", "link", "set", "lo", "up"});
    netns->run({"ip", "route", "add", "default", "dev", "lo"});
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(9);
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0) << std::strerror(errno);

    WOLManager::sendWakeOnLanTo(MACAddress(QStringLiteral("0:11:22:AA:bb:cc")));
    auto first = nextDatagram(fd);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 102u);
    EXPECT_EQ(*first, magicPacket({0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc}));

    for (const char* text : {"00-11-22-33-44-55", "", "00:11:22:33:44"})
        WOLManager::sendWakeOnLanTo(MACAddress(QString::fromUtf8(text)));
    // Loopback keeps order: the next datagram is this marker only if the texts above sent nothing.
    WOLManager::sendWakeOnLanTo(MACAddress(QStringLiteral("00:00:00:00:00:01")));
    auto next = nextDatagram(fd);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, magicPacket({0, 0, 0, 0, 0, 1}));
    close(fd);
}

TEST_F(WOLNamespace, AddressesAreEmptyWithoutADefaultRoute)
{
    netns->run({"ip", "link", "set", "lo", "up"});
    EXPECT_EQ(WOLManager::routerMacAddress().asString(), QString());
    EXPECT_EQ(WOLManager::hostMacAddress().asString(), QString());
}

TEST_F(WOLNamespace, AddressesOfTheDefaultRouteInterfaceAndTheRouter)
{
    netns->run({"ip", "link", "add", "cwa", "address", "02:00:00:0a:0b:01", "type", "veth", "peer", "name", "cwb"});
    netns->run({"ip", "addr", "add", "10.78.0.1/24", "dev", "cwa"});
    netns->run({"ip", "link", "set", "cwa", "up"});
    netns->run({"ip", "link", "set", "cwb", "up"});
    netns->run({"ip", "route", "add", "default", "via", "10.78.0.254", "dev", "cwa"});
    netns->run({"ip", "neigh", "replace", "10.78.0.254", "lladdr", "02:00:00:0a:0b:fe", "dev", "cwa", "nud", "permanent"});

    EXPECT_EQ(WOLManager::hostMacAddress().asString(), QStringLiteral("02:00:00:0a:0b:01"));
    EXPECT_EQ(MACAddress().asString(), QStringLiteral("02:00:00:0a:0b:01"));
    EXPECT_EQ(WOLManager::routerMacAddress().asString(), QStringLiteral("02:00:00:0a:0b:fe"));
}

} // namespace
