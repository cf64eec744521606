#include "Wait.h"

#include <fstream>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

int listenOn(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0)
        return -1;
    return fd;
}

TEST(WaitTest, FreePortCanBeListenedOnAndIsSeenOnlyWhileListening)
{
    const uint16_t port = freeTcpPort();
    ASSERT_NE(port, 0);
    // Never one the kernel could hand to an outgoing connection or a port 0 bind meanwhile.
    int low = 0, high = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    EXPECT_TRUE(port < low || port > high) << port << " in " << low << "-" << high;
    EXPECT_FALSE(waitForTcpPort("127.0.0.1", port, 50ms));
    const int fd = listenOn(port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(waitForTcpPort("127.0.0.1", port, 30s));
    EXPECT_TRUE(waitForTcpPort("localhost", port, 30s));
    ::close(fd);
    EXPECT_FALSE(waitForTcpPort("127.0.0.1", port, 50ms));
    EXPECT_FALSE(waitForTcpPort("not-an-address", port, 50ms));
}

TEST(WaitTest, ClosedPortRefusesAndCannotBeTakenByAnotherServer)
{
    const uint16_t port = closedTcpPort();
    ASSERT_NE(port, 0);
    EXPECT_FALSE(waitForTcpPort("127.0.0.1", port, 50ms));
    // Held: no server of another test can start on it meanwhile.
    const int fd = listenOn(port);
    EXPECT_LT(fd, 0);
    if (fd >= 0)
        ::close(fd);
}

TEST(WaitTest, WaitUntilPollsUntilTrueOrDeadline)
{
    int calls = 0;
    EXPECT_TRUE(waitUntil([&] { return ++calls == 3; }, 30s));
    EXPECT_EQ(calls, 3);

    calls = 0;
    EXPECT_FALSE(waitUntil([&] { ++calls; return false; }, 30ms));
    EXPECT_GE(calls, 2); // asked once more after the deadline

    calls = 0;
    EXPECT_TRUE(waitUntil([&] { return ++calls == 1; }, 0ms));
}

} // namespace
} // namespace corvane::test
