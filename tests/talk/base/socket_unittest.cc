#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "talk/base/asyncsocket.h"
#include "talk/base/bytebuffer.h"
#include "talk/base/network.h"
#include "talk/base/socketserver.h"
#include "talk/base/socketstream.h"
#include "talk/base/stream.h"
#include "talk/base/thread.h"
#include "talk_test_util.h"

namespace {

using talk_base::AsyncSocket;
using talk_base::SocketAddress;
using talk_base::Thread;

// Counts a socket's events and keeps what it read.
struct Events : sigslot::has_slots<> {
  explicit Events(AsyncSocket* s) : socket(s) {
    s->SignalConnectEvent.connect(this, &Events::OnConnect);
    s->SignalReadEvent.connect(this, &Events::OnRead);
    s->SignalWriteEvent.connect(this, &Events::OnWrite);
    s->SignalCloseEvent.connect(this, &Events::OnClose);
  }
  void OnConnect(AsyncSocket*) { ++connects; }
  void OnRead(AsyncSocket*) {
    ++reads;
    if (!drain) return;
    char buf[4096];
    int n;
    while ((n = socket->Recv(buf, sizeof(buf))) > 0) data.append(buf, static_cast<size_t>(n));
  }
  void OnWrite(AsyncSocket*) { ++writes; }
  void OnClose(AsyncSocket*, int err) {
    ++closes;
    close_error = err;
  }
  AsyncSocket* socket;
  bool drain = true;
  int connects = 0, reads = 0, writes = 0, closes = 0, close_error = -1;
  std::string data;
};

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    self_ = talk_base::ThreadManager::WrapCurrentThread();
    ss_ = self_->socketserver();
  }
  void TearDown() override { talk_base::ThreadManager::UnwrapCurrentThread(); }

  // A listener on 127.0.0.1 with a system-chosen port.
  std::unique_ptr<AsyncSocket> Listen() {
    std::unique_ptr<AsyncSocket> l(ss_->CreateAsyncSocket(SOCK_STREAM));
    EXPECT_EQ(l->Bind(SocketAddress("127.0.0.1", 0)), 0);
    EXPECT_EQ(l->Listen(5), 0);
    return l;
  }
  std::unique_ptr<AsyncSocket> AcceptOne(AsyncSocket* listener) {
    Events ev(listener);
    ev.drain = false;
    EXPECT_TRUE(talk_test::PumpUntil(self_, [&] { return ev.reads > 0; }));
    return std::unique_ptr<AsyncSocket>(listener->Accept(nullptr));
  }
  bool Pump(const std::function<bool()>& pred) { return talk_test::PumpUntil(self_, pred); }
  // A connected client and its accepted server side on loopback.
  bool ConnectedPair(std::unique_ptr<AsyncSocket>* client, std::unique_ptr<AsyncSocket>* server) {
    auto listener = Listen();
    client->reset(ss_->CreateAsyncSocket(SOCK_STREAM));
    Events ev(client->get());
    (*client)->Connect(listener->GetLocalAddress());
    *server = AcceptOne(listener.get());
    return *server && Pump([&] { return ev.connects == 1; });
  }

  Thread* self_ = nullptr;
  talk_base::SocketServer* ss_ = nullptr;
};

TEST_F(SocketTest, ConnectsByAddressOrNameEchoesAndReportsThePeersCloseOnce) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto listener = Listen();
    int port = listener->GetLocalAddress().port();
    std::unique_ptr<AsyncSocket> client(ss_->CreateAsyncSocket(SOCK_STREAM));
    Events cev(client.get());
    int r = client->Connect(SocketAddress(host, port));
    EXPECT_TRUE(r == 0 || client->IsBlocking());
    EXPECT_EQ(cev.connects, 0);  // never from inside Connect
    auto server = AcceptOne(listener.get());
    ASSERT_NE(server, nullptr);
    Events sev(server.get());
    ASSERT_TRUE(Pump([&] { return cev.connects == 1; }));
    EXPECT_EQ(client->GetState(), talk_base::Socket::CS_CONNECTED);
    EXPECT_EQ(client->GetRemoteAddress().port(), port);
    EXPECT_TRUE(client->GetLocalAddress().IsLoopbackIP());

    ASSERT_EQ(client->Send("hello", 5), 5);
    ASSERT_TRUE(Pump([&] { return sev.data == "hello"; }));
    char zero;
    EXPECT_EQ(server->Recv(&zero, 0), 0);  // a zero-length read is no event
    ASSERT_EQ(server->Send(sev.data.data(), sev.data.size()), 5);
    ASSERT_TRUE(Pump([&] { return cev.data == "hello"; }));

    client->Close();
    ASSERT_TRUE(Pump([&] { return sev.closes == 1; }));
    EXPECT_EQ(sev.close_error, 0);
    EXPECT_EQ(server->GetState(), talk_base::Socket::CS_CLOSED);
    // Let the loop turn: a closed socket stays quiet.
    self_->ProcessMessages(50);
    EXPECT_EQ(sev.closes, 1);
    EXPECT_EQ(cev.closes, 0);  // our own Close emits nothing
  }
}

TEST_F(SocketTest, WorksOverIpv6Loopback) {
  std::unique_ptr<AsyncSocket> listener(ss_->CreateAsyncSocket(AF_INET6, SOCK_STREAM));
  if (listener->Bind(SocketAddress("::1", 0)) != 0) GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_EQ(listener->Listen(5), 0);
  std::unique_ptr<AsyncSocket> client(ss_->CreateAsyncSocket(SOCK_STREAM));
  Events cev(client.get());
  client->Connect(listener->GetLocalAddress());
  auto server = AcceptOne(listener.get());
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(Pump([&] { return cev.connects == 1; }));
  EXPECT_EQ(client->GetLocalAddress().family(), AF_INET6);
  EXPECT_EQ(client->GetRemoteAddress(), listener->GetLocalAddress());
  Events sev(server.get());
  ASSERT_EQ(client->Send("v6", 2), 2);
  ASSERT_TRUE(Pump([&] { return sev.data == "v6"; }));
}

TEST_F(SocketTest, FailedConnectsArriveAsCloseEventsNeverAsHangs) {
  int closed_port;
  {
    auto l = Listen();
    closed_port = l->GetLocalAddress().port();
  }
  struct Case {
    SocketAddress target;
    int expected_error;  // 0: any non-zero error
  } cases[] = {
      {SocketAddress("127.0.0.1", closed_port), ECONNREFUSED},
      {SocketAddress("no-such-host.invalid", 5222), 0},
      {SocketAddress("XMPP.Example.INVALID.", 443), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.ToString());
    std::unique_ptr<AsyncSocket> s(ss_->CreateAsyncSocket(0, SOCK_STREAM));
    Events ev(s.get());
    int r = s->Connect(c.target);
    EXPECT_TRUE(r == 0 || s->IsBlocking());
    ASSERT_TRUE(Pump([&] { return ev.closes == 1; }));
    EXPECT_EQ(ev.connects, 0);
    if (c.expected_error)
      EXPECT_EQ(ev.close_error, c.expected_error);
    else
      EXPECT_NE(ev.close_error, 0);
    EXPECT_EQ(s->GetState(), talk_base::Socket::CS_CLOSED);
  }
}

TEST_F(SocketTest, APeersResetIsACloseEventWithTheError) {
  std::unique_ptr<AsyncSocket> client, server;
  ASSERT_TRUE(ConnectedPair(&client, &server));
  Events cev(client.get());
  // Unread data at close makes the kernel send a reset.
  ASSERT_EQ(client->Send("unread", 6), 6);
  Events sev(server.get());
  sev.drain = false;
  ASSERT_TRUE(Pump([&] { return sev.reads == 1; }));
  server->Close();
  ASSERT_TRUE(Pump([&] { return cev.closes == 1; }));
  EXPECT_EQ(cev.close_error, ECONNRESET);
}

TEST_F(SocketTest, ASlotMayDeleteTheSocketThatIsSignalling) {
  std::unique_ptr<AsyncSocket> client, server;
  ASSERT_TRUE(ConnectedPair(&client, &server));
  struct Deleter : sigslot::has_slots<> {
    std::unique_ptr<AsyncSocket> victim;
    int events = 0;
    void OnRead(AsyncSocket*) {
      ++events;
      victim.reset();
    }
    void OnClose(AsyncSocket*, int) {
      ++events;
      victim.reset();
    }
  } deleter;
  AsyncSocket* raw = server.get();
  deleter.victim = std::move(server);
  raw->SignalReadEvent.connect(&deleter, &Deleter::OnRead);
  raw->SignalCloseEvent.connect(&deleter, &Deleter::OnClose);
  // Data and the end of the stream in one go: both are ready in one poll.
  ASSERT_EQ(client->Send("bye", 3), 3);
  client->Close();
  ASSERT_TRUE(Pump([&] { return deleter.events > 0; }));
  self_->ProcessMessages(50);
  EXPECT_EQ(deleter.events, 1);
  EXPECT_EQ(deleter.victim, nullptr);
}

TEST_F(SocketTest, ABlockedSendIsFollowedByAWriteEvent) {
  std::unique_ptr<AsyncSocket> client, server;
  ASSERT_TRUE(ConnectedPair(&client, &server));
  Events cev(client.get());
  Events sev(server.get());
  sev.drain = false;
  std::string chunk(65536, 'x');
  size_t sent = 0;
  int n;
  while ((n = client->Send(chunk.data(), chunk.size())) > 0) sent += static_cast<size_t>(n);
  ASSERT_TRUE(client->IsBlocking());
  EXPECT_EQ(cev.writes, 0);
  // The reader drains; room comes back and is announced.
  sev.drain = true;
  sev.OnRead(server.get());
  ASSERT_TRUE(Pump([&] { return cev.writes == 1; }));
  ASSERT_TRUE(Pump([&] { return sev.data.size() == sent; }));
}

// Records stream events with their source.
struct StreamEvents : sigslot::has_slots<> {
  void On(talk_base::StreamInterface* s, int events, int err) {
    source = s;
    all |= events;
    if (events & talk_base::SE_READ) ++reads;
    if (events & talk_base::SE_CLOSE) {
      ++closes;
      error = err;
    }
  }
  talk_base::StreamInterface* source = nullptr;
  int all = 0, reads = 0, closes = 0, error = -1;
};

TEST_F(SocketTest, StreamAdapterPassesDataAndEventsOfASocketStream) {
  auto listener = Listen();
  auto* raw = ss_->CreateAsyncSocket(SOCK_STREAM);
  talk_base::StreamAdapterInterface adapter(new talk_base::SocketStream(raw));
  StreamEvents ev;
  adapter.SignalEvent.connect(&ev, &StreamEvents::On);
  ASSERT_EQ(adapter.GetState(), talk_base::SS_CLOSED);
  raw->Connect(listener->GetLocalAddress());
  EXPECT_EQ(adapter.GetState(), talk_base::SS_OPENING);
  auto server = AcceptOne(listener.get());
  ASSERT_TRUE(Pump([&] { return ev.all & talk_base::SE_OPEN; }));
  EXPECT_EQ(ev.all, talk_base::SE_OPEN | talk_base::SE_READ | talk_base::SE_WRITE);
  EXPECT_EQ(ev.source, &adapter);
  EXPECT_EQ(adapter.GetState(), talk_base::SS_OPEN);

  char buf[16];
  size_t got = 0;
  int err = 0;
  EXPECT_EQ(adapter.Read(buf, sizeof(buf), &got, &err), talk_base::SR_BLOCK);
  size_t written = 0;
  EXPECT_EQ(adapter.WriteAll("ping", 4, &written, &err), talk_base::SR_SUCCESS);
  EXPECT_EQ(written, 4u);
  Events sev(server.get());
  ASSERT_TRUE(Pump([&] { return sev.data == "ping"; }));
  server->Send("pong", 4);
  ASSERT_TRUE(Pump([&] { return ev.reads > 0; }));
  ASSERT_EQ(adapter.Read(buf, sizeof(buf), &got, &err), talk_base::SR_SUCCESS);
  EXPECT_EQ(std::string(buf, got), "pong");

  server->Close();
  ASSERT_TRUE(Pump([&] { return ev.closes == 1; }));
  EXPECT_EQ(ev.error, 0);
  EXPECT_EQ(adapter.GetState(), talk_base::SS_CLOSED);
}

TEST(ByteBufferTest, WritesAtTheBackReadsAndShiftsFromTheFront) {
  talk_base::ByteBuffer buf;
  buf.WriteUInt16(0x0102);
  buf.WriteUInt32(0x03040506);
  buf.WriteString("abc");
  ASSERT_EQ(buf.Length(), 9u);
  EXPECT_EQ(std::string(buf.Data(), 2), std::string("\x01\x02", 2));
  uint16_t v16;
  ASSERT_TRUE(buf.ReadUInt16(&v16));
  EXPECT_EQ(v16, 0x0102);
  buf.Shift(4);
  std::string s;
  EXPECT_FALSE(buf.ReadString(&s, 4));
  ASSERT_TRUE(buf.ReadString(&s, 3));
  EXPECT_EQ(s, "abc");
  EXPECT_EQ(buf.Length(), 0u);
  // Many small writes and shifts keep the order and do not grow the store.
  for (int i = 0; i < 10000; ++i) {
    buf.WriteBytes("xyz", 3);
    buf.Shift(2);
  }
  EXPECT_EQ(buf.Length(), 10000u);
  EXPECT_LT(buf.Capacity(), 100000u);
  buf.Shift(100000);
  EXPECT_EQ(buf.Length(), 0u);
}

TEST(SocketAddressTest, ParsesLiteralsNamesAndPorts) {
  SocketAddress v4("10.1.2.3", 5222);
  EXPECT_EQ(v4.family(), AF_INET);
  EXPECT_EQ(v4.ip(), 0x0A010203u);
  EXPECT_EQ(v4.ToString(), "10.1.2.3:5222");
  SocketAddress v6("::1", 80);
  EXPECT_EQ(v6.family(), AF_INET6);
  EXPECT_TRUE(v6.IsLoopbackIP());
  EXPECT_EQ(v6.ToString(), "[::1]:80");
  SocketAddress name("talk.example.com", 443);
  EXPECT_EQ(name.family(), 0);
  EXPECT_TRUE(name.IsUnresolved());
  EXPECT_EQ(name.ToString(), "talk.example.com:443");
  SocketAddress parsed;
  ASSERT_TRUE(parsed.FromString("[::1]:80"));
  EXPECT_EQ(parsed, v6);
  EXPECT_FALSE(parsed.FromString("127.0.0.1"));
  EXPECT_FALSE(parsed.FromString("127.0.0.1:99999"));
  EXPECT_TRUE(SocketAddress().IsNil());
}

}  // namespace

namespace {

TEST(NetworkManagerTest, ListsInterfaceAddressesAndLeavesLoopbackOutByDefault) {
  talk_base::BasicNetworkManager manager;
  std::vector<talk_base::Network*> networks;
  ASSERT_TRUE(manager.GetNetworks(&networks));
  for (auto* n : networks) EXPECT_FALSE(n->ip().IsLoopbackIP()) << n->ToString();
  manager.set_ignore_loopback(false);
  ASSERT_TRUE(manager.GetNetworks(&networks));
  bool loopback = false;
  for (auto* n : networks) {
    EXPECT_EQ(n->ip().port(), 0);
    if (n->ip() == SocketAddress("127.0.0.1", 0)) loopback = true;
  }
  EXPECT_TRUE(loopback);
}

}  // namespace

namespace {

TEST(StreamTest, PostedEventsArriveLaterOnTheThreadAndNeverAfterTheStreamIsGone) {
  Thread* self = talk_base::ThreadManager::WrapCurrentThread();
  StreamEvents ev;
  auto stream = std::make_unique<talk_base::NullStream>();
  stream->SignalEvent.connect(&ev, &StreamEvents::On);
  stream->PostEvent(talk_base::SE_OPEN | talk_base::SE_WRITE, 0);
  EXPECT_EQ(ev.all, 0);  // not from inside the call
  ASSERT_TRUE(talk_test::PumpUntil(self, [&] { return ev.all != 0; }));
  EXPECT_EQ(ev.all, talk_base::SE_OPEN | talk_base::SE_WRITE);
  EXPECT_EQ(ev.source, stream.get());

  stream->PostEvent(self, talk_base::SE_CLOSE, 5);
  stream.reset();
  talk_base::NullStream marker;
  bool marker_seen = false;
  struct Flag : sigslot::has_slots<> {
    bool* seen;
    void On(talk_base::StreamInterface*, int, int) { *seen = true; }
  } flag;
  flag.seen = &marker_seen;
  marker.SignalEvent.connect(&flag, &Flag::On);
  marker.PostEvent(talk_base::SE_READ, 0);
  ASSERT_TRUE(talk_test::PumpUntil(self, [&] { return marker_seen; }));
  EXPECT_EQ(ev.closes, 0);
  talk_base::ThreadManager::UnwrapCurrentThread();
}

}  // namespace
