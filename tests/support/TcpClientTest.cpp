/*
 * Tests TcpClient against a plain socket server on loopback: how its buffer keeps unconsumed bytes
 * across reads, how it reports a closed peer, and how connect gives up. The Server helper binds a
 * kernel-chosen port, accepts only after the client has connected (the backlog holds the
 * connection until then), and sends and receives with raw calls.
 */
#include "TcpClient.h"
#include "Wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 and the one connection it accepts.
struct Server {
    int listener = -1;
    int peer = -1;
    uint16_t port = 0;

    Server()
    {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener, 4);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~Server()
    {
        closePeer();
        ::close(listener);
    }
    void accept() { peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }
    // ASSERT_EQ returns from the function on failure, which gtest allows only in functions
    // returning void.
    void send(const std::string& s) { ASSERT_EQ(::send(peer, s.data(), s.size(), 0), static_cast<ssize_t>(s.size())); }
    // Loops until n bytes have arrived; a close or an error returns the shorter string.
    std::string receive(std::size_t n)
    {
        std::string out(n, '\0');
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::recv(peer, out.data() + got, n - got, 0);
            if (r <= 0)
                break;
            got += static_cast<std::size_t>(r);
        }
        out.resize(got);
        return out;
    }
    void closePeer()
    {
        if (peer >= 0)
            ::close(peer);
        peer = -1;
    }
};

TEST(TcpClientTest, ReadsKeepWhatTheyDidNotConsume)
{
    Server server;
    TcpClient c;
    ASSERT_TRUE(c.connect(server.port));
    server.accept();
    ASSERT_TRUE(c.sendAll("ping"));
    EXPECT_EQ(server.receive(4), "ping");

    // Two sends that may arrive as one chunk or two; either way "hello" comes first, then the line
    // spans the boundary between them.
    server.send("hello wor");
    server.send("ld\nrest");
    EXPECT_EQ(c.readExactly(5, 30s), "hello");
    EXPECT_EQ(c.readUntil("\n", 30s), " world\n");
    EXPECT_EQ(c.readExactly(4, 30s), "rest");

    // A short read that runs out of time keeps its bytes for the next read.
    server.send("abc");
    // "abc" is fewer than the 5 bytes asked for, so the 20 ms deadline passes and the three bytes
    // stay buffered.
    EXPECT_EQ(c.readExactly(5, 20ms), std::nullopt);
    server.send("de!");
    EXPECT_EQ(c.readExactly(5, 30s), "abcde");
    // "!" is what the previous read left behind.
    EXPECT_EQ(c.readSome(30s), "!");
    EXPECT_FALSE(c.eof());
}

TEST(TcpClientTest, SeesThePeerClose)
{
    Server server;
    TcpClient c;
    ASSERT_TRUE(c.connect(server.port));
    server.accept();
    server.send("last words");
    server.closePeer();
    // The marker never comes, so the read goes on until the peer closes, which latches eof().
    EXPECT_EQ(c.readUntil("never", 30s), std::nullopt);
    EXPECT_TRUE(c.eof());
    EXPECT_EQ(c.readSome(30s), "last words"); // what came before the close is still there
    // eof_ is already latched, so this returns true at once.
    EXPECT_TRUE(c.waitForClose(30s));
}

TEST(TcpClientTest, ConnectFailsWhenNothingListens)
{
    const uint16_t port = closedTcpPort();
    TcpClient c;
    // Nothing accepts, so every attempt fails until the 50 ms deadline.
    EXPECT_FALSE(c.connect(port, 50ms));
    EXPECT_FALSE(c.connected());
    // With no descriptor, the send fails at once.
    EXPECT_FALSE(c.sendAll("x"));
}

} // namespace
} // namespace corvane::test
