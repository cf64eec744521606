/*
 * Runs a real ejabberd through EjabberdServer and checks it from outside: what its c2s stream
 * features offer, which TCP sockets its process listens on as read from /proc, the permissions of
 * its folder and cookie, that accounts survive a restart, and that the node, its folder and any
 * epmd are gone once the fixture is destroyed. A second case checks that without TLS neither
 * STARTTLS nor a direct TLS port is offered.
 */
#include "EjabberdServer.h"
#include "TcpClient.h"
#include "Wait.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

// Opens a stream to the fixture's default domain. The server answers with its header and then its
// stream features, which the tests read up to </stream:features>.
const std::string kStreamHeader = "<?xml version='1.0'?><stream:stream to='localhost' xmlns='jabber:client' "
                                  "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";

// The local addresses ("0100007F:1F90" as /proc/net/tcp writes them) of every TCP socket that
// process pid listens on.
std::vector<std::string> listeningAddresses(pid_t pid)
{
    // Socket inodes come from the process's open descriptors, whose links read like
    // "socket:[12345]". substr(8, size - 9) keeps "12345" to match the inode column of the tables.
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
        if (target.rfind("socket:[", 0) == 0)
            inodes.insert(target.substr(8, target.size() - 9));
    }
    std::vector<std::string> out;
    // Both the IPv4 and IPv6 tables are read, so a listener on "::" would also appear and fail the
    // 0100007F check in the test.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retrans, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retrans >> uid >> timeout >> inode;
            // In these tables, state 0A is a listening socket, and the inode is the tenth
            // whitespace-separated field.
            if (state == "0A" && inodes.count(inode))
                out.push_back(local);
        }
    }
    return out;
}

// Gives the port as four upper-case hex digits, the way /proc/net/tcp writes it: 5222 gives
// "1466".
std::string hexPort(uint16_t port)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", port);
    return buf;
}

// Signal 0 only checks that the pid exists and may be signalled. A pid of 0 is rejected, since
// kill(0, 0) would target the caller's own process group.
bool processExists(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

TEST(EjabberdServerTest, ServesOnLoopbackOnlyWithStarttlsRequiredAndLeavesNothingBehind)
{
    // Records whether something already answers on epmd's standard port 4369, so the final epmd
    // check only runs when the port was free beforehand.
    const bool epmdBefore = waitForTcpPort("127.0.0.1", 4369, 0ms);
    std::string folder;
    pid_t pid = 0;
    {
        EjabberdServer server({.accounts = {{"alice", "wonder land"}}});
        server.start();
        folder = server.folder();
        pid = server.pid();
        ASSERT_NE(pid, 0);
        EXPECT_EQ(server.domain(), "localhost");
        EXPECT_NE(server.c2sPort(), server.directTlsPort());

        // c2s: STARTTLS offered and required, no way to log in before it.
        TcpClient c;
        ASSERT_TRUE(c.connect(server.c2sPort()));
        ASSERT_TRUE(c.sendAll(kStreamHeader));
        const std::string features = c.readUntil("</stream:features>", 60s).value_or("no features");
        EXPECT_NE(features.find("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/></starttls>"),
                  std::string::npos)
            << features;
        EXPECT_EQ(features.find("<mechanisms"), std::string::npos) << features;

        // The two c2s ports and the Erlang distribution port, all on 127.0.0.1.
        const auto listening = listeningAddresses(pid);
        // Three sockets are expected: the c2s port, the direct TLS port and the Erlang
        // distribution port.
        EXPECT_EQ(listening.size(), 3u);
        for (const auto& address : listening)
            EXPECT_EQ(address.rfind("0100007F:", 0), 0u) << address;
        std::set<std::string> ports;
        for (const auto& address : listening)
            ports.insert(address.substr(9));
        EXPECT_TRUE(ports.count(hexPort(server.c2sPort())));
        EXPECT_TRUE(ports.count(hexPort(server.directTlsPort())));

        // The node's cookie is readable by its owner alone.
        struct stat st {};
        ASSERT_EQ(::stat((folder + "/.erlang.cookie").c_str(), &st), 0);
        // No group or other permission bits may be set. The cookie is chmod 0400, and the folder
        // comes from mkdtemp.
        EXPECT_EQ(st.st_mode & 0077, 0u);
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0077, 0u);

        // Accounts live in the node's database: an existing one is refused, also after a restart.
        EXPECT_THROW(server.addAccount({"alice", "again"}), std::runtime_error);
        const uint16_t c2s = server.c2sPort();
        server.restart();
        // restart relaunches with launch(false) and does not call pickPorts, so the ports stay the
        // same.
        EXPECT_EQ(server.c2sPort(), c2s);
        EXPECT_THROW(server.addAccount({"alice", "again"}), std::runtime_error);
        EXPECT_NO_THROW(server.addAccount({"bob", "builder"}));
        // Takes the pid after the restart, which is the process the destructor must end.
        pid = server.pid();
    }
    // The block's end ran the destructor, which kills the node and removes its folder.
    EXPECT_TRUE(waitUntil([&] { return !processExists(pid); }, 30s));
    EXPECT_FALSE(std::filesystem::exists(folder));
    // No epmd was started for the node or its control calls.
    if (!epmdBefore) {
        EXPECT_FALSE(waitForTcpPort("127.0.0.1", 4369, 0ms));
    }
}

TEST(EjabberdServerTest, WithoutTlsOffersNoStarttlsAndHasNoDirectTlsPort)
{
    EjabberdServer server({.tls = false});
    server.start();
    // directTlsPort() reports 0 whenever tls is off, whatever port pickPorts chose.
    EXPECT_EQ(server.directTlsPort(), 0);
    TcpClient c;
    ASSERT_TRUE(c.connect(server.c2sPort()));
    ASSERT_TRUE(c.sendAll(kStreamHeader));
    const std::string features = c.readUntil("</stream:features>", 60s).value_or("no features");
    EXPECT_EQ(features.find("<starttls"), std::string::npos) << features;
    EXPECT_NE(features.find("<mechanism>PLAIN</mechanism>"), std::string::npos) << features;
}

} // namespace
} // namespace corvane::test
