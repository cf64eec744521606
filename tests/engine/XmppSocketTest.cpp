// XmppSocket on a library thread against scripted loopback servers: the unbounded
// write buffer, the TLS states and what Close and StartTls refuse.
#include "xmppsocket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "EngineTestSupport.h"
#include "TestCA.h"
#include "talk/base/socketaddress.h"
#include "talk/base/ssladapter.h"
#include "talk/base/thread.h"

namespace {

using namespace corvane::test;
using namespace std::chrono_literals;

// Counts the socket's signals; they come on the socket's thread.
struct Events : public sigslot::has_slots<> {
    std::promise<void> connected, tlsConnected;
    std::promise<int> closeEvent;
    int closed = 0;
    int closeEvents = 0;
    void OnConnected() { connected.set_value(); }
    void OnTls() { tlsConnected.set_value(); }
    void OnClosed() { ++closed; }
    void OnCloseEvent(int error)
    {
        if (closeEvents++ == 0)
            closeEvent.set_value(error);
    }
    void watch(XmppSocket& s)
    {
        s.SignalConnected.connect(this, &Events::OnConnected);
        s.SignalSSLConnected.connect(this, &Events::OnTls);
        s.SignalClosed.connect(this, &Events::OnClosed);
        s.SignalCloseEvent.connect(this, &Events::OnCloseEvent);
    }
};

class XmppSocketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestCA::instance();
        talk_base::InitializeSSL();
        thread_.Start();
    }
    void TearDown() override
    {
        runOnThread(thread_, [&] { socket_.reset(); });
        thread_.Stop();
    }
    void connect(uint16_t port, buzz::TlsOptions tls)
    {
        runOnThread(thread_, [&] {
            socket_ = std::make_unique<XmppSocket>(tls);
            events_.watch(*socket_);
            EXPECT_TRUE(socket_->Connect(talk_base::SocketAddress("127.0.0.1", port)));
            EXPECT_EQ(socket_->state(), buzz::AsyncSocket::STATE_CLOSED); // until the connect event
        });
        ASSERT_EQ(events_.connected.get_future().wait_for(20s), std::future_status::ready);
    }

    talk_base::Thread thread_;
    std::unique_ptr<XmppSocket> socket_;
    Events events_;
};

// The peer reads nothing until 16 MB have been written: every Write is taken, and
// every byte arrives once, in order, when the peer reads.
TEST_F(XmppSocketTest, WritesThatTheNetworkCannotTakeWaitInOrder)
{
    std::promise<void> written;
    std::shared_future<void> go = written.get_future().share();
    ScriptedServer server([go](ScriptedServer::Connection& c) {
        go.wait();
        c.readUntil("END", 60s);
    });
    connect(server.port(), buzz::TLS_ENABLED);
    std::string expected;
    runOnThread(thread_, [&] {
        for (int i = 0; i < 256; ++i) {
            std::string chunk(64 * 1024, static_cast<char>('a' + i % 26));
            chunk.replace(0, std::to_string(i).size(), std::to_string(i));
            expected += chunk;
            EXPECT_TRUE(socket_->Write(chunk.data(), chunk.size()));
        }
        expected += "END";
        EXPECT_TRUE(socket_->Write("END", 3));
    });
    written.set_value();
    ASSERT_TRUE(server.waitForScriptsDone(1, 60s));
    EXPECT_TRUE(server.received() == expected) << "received " << server.received().size() << " of "
                                               << expected.size() << " bytes";
}

TEST_F(XmppSocketTest, TlsStatesAndWhatCloseAndStartTlsRefuse)
{
    const TestCA& ca = TestCA::instance();
    ScriptedServer server([&ca](ScriptedServer::Connection& c) {
        if (!c.acceptTls(ca.serverCert, ca.serverKey))
            return;
        c.readUntil("hello", 20s);
        c.drain(20s); // returns when the client's socket is deleted
    });
    connect(server.port(), buzz::TLS_ENABLED);
    runOnThread(thread_, [&] {
        EXPECT_EQ(socket_->state(), buzz::AsyncSocket::STATE_OPEN);
        // Bytes written before and during the handshake wait for it.
        EXPECT_TRUE(socket_->StartTls("localhost"));
        EXPECT_EQ(socket_->state(), buzz::AsyncSocket::STATE_TLS_CONNECTING);
        EXPECT_TRUE(socket_->Write("hel", 3));
        EXPECT_FALSE(socket_->StartTls("localhost"));
    });
    ASSERT_EQ(events_.tlsConnected.get_future().wait_for(20s), std::future_status::ready);
    runOnThread(thread_, [&] {
        EXPECT_EQ(socket_->state(), buzz::AsyncSocket::STATE_TLS_OPEN);
        EXPECT_TRUE(socket_->Write("lo", 2));
        // A TLS connection does not close here; it ends with the socket.
        EXPECT_FALSE(socket_->Close());
        EXPECT_EQ(socket_->state(), buzz::AsyncSocket::STATE_TLS_OPEN);
        EXPECT_EQ(events_.closed, 0);
    });
    runOnThread(thread_, [&] { socket_.reset(); });
    ASSERT_TRUE(server.waitForScriptsDone(1, 30s));
    EXPECT_EQ(server.tlsSuccesses(), 1);
    EXPECT_EQ(server.received(), "hello");
}

TEST_F(XmppSocketTest, WithoutTlsStartTlsIsRefusedAndClosePlainConnectionReports)
{
    ScriptedServer server([](ScriptedServer::Connection& c) { c.drain(20s); });
    connect(server.port(), buzz::TLS_DISABLED);
    runOnThread(thread_, [&] {
        EXPECT_FALSE(socket_->StartTls("localhost"));
        EXPECT_EQ(socket_->state(), buzz::AsyncSocket::STATE_OPEN);
        EXPECT_TRUE(socket_->Close());
        EXPECT_EQ(socket_->state(), buzz::AsyncSocket::STATE_CLOSED);
        EXPECT_EQ(events_.closed, 1);
        EXPECT_FALSE(socket_->Close());
    });
    ASSERT_TRUE(server.waitForScriptsDone(1, 30s));
}

// The peer going away is not passed on: the client would learn nothing (the ping finds it).
TEST_F(XmppSocketTest, PeerCloseIsNotPassedOn)
{
    ScriptedServer server([](ScriptedServer::Connection& c) { c.close(); });
    connect(server.port(), buzz::TLS_ENABLED);
    ASSERT_EQ(events_.closeEvent.get_future().wait_for(20s), std::future_status::ready);
    runOnThread(thread_, [&] {
        EXPECT_EQ(socket_->state(), buzz::AsyncSocket::STATE_OPEN);
        EXPECT_EQ(events_.closed, 0);
    });
}

// TCP_NODELAY of this process's socket connected to 127.0.0.1:port, read
// from outside the socket class; -1 when there is none.
int noDelayOfSocketTo(uint16_t port)
{
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int result = -1;
    while (dirent* e = readdir(dir)) {
        const int fd = std::atoi(e->d_name);
        sockaddr_in peer {};
        socklen_t len = sizeof(peer);
        if (fd <= 2 || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET
            || ntohs(peer.sin_port) != port)
            continue;
        int value = 0;
        socklen_t vlen = sizeof(value);
        if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &vlen) == 0)
            result = value;
    }
    closedir(dir);
    return result;
}

// Small signalling records go out at once, not after the last one's acknowledgement.
TEST_F(XmppSocketTest, NagleIsOffOnTheXmppConnection)
{
    ScriptedServer server([](ScriptedServer::Connection& c) { c.drain(20s); });
    connect(server.port(), buzz::TLS_ENABLED);
    EXPECT_EQ(noDelayOfSocketTo(server.port()), 1);
}

} // namespace
