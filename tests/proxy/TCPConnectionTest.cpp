// One stream connection against real loopback peers.
#include "ProxyTestSupport.h"
#include "Service.h"
#include "TCPServer.h"

#include <gtest/gtest.h>

#include <functional>

using namespace proxytest;

namespace {

// Each test first calls ensureApp and ends with drainDeferredDeletes, so objects one test queued
// for later deletion are handled before the next test starts.
class TCPConnectionTest : public ::testing::Test {
protected:
    void SetUp() override { ensureApp(); }
    void TearDown() override { drainDeferredDeletes(); }

    // A port where nothing listens: our own listener's, after it stopped.
    static quint16 closedPort()
    {
        // Port 0 lets the system choose a free port. Starting and then stopping the listener gives
        // a port that was free a moment ago and now has nobody listening, so connecting there is
        // refused.
        TCPServer server(0);
        EXPECT_TRUE(server.startUsingRunLoop());
        const quint16 port = server.localPort();
        server.stop();
        return port;
    }
};

} // namespace

// A connection to a port with no listener reports exactly one event, failOpening, with no open and
// no close. Afterwards isValid is false and sendData refuses.
TEST_F(TCPConnectionTest, NothingListeningFailsOpeningOnly)
{
    RecordingConnectionDelegate delegate;
    TCPConnection connection(QStringLiteral("127.0.0.1"), closedPort());
    connection.setDelegate(&delegate);
    // The delegate is attached only after the constructor has returned, yet it still hears the
    // failure. So the failure is reported later from the event loop, not from inside the
    // constructor.
    ASSERT_TRUE(waitFor([&] { return !delegate.events.empty(); }));
    EXPECT_EQ(delegate.events, std::vector<std::string>{"failOpening"});
    EXPECT_FALSE(connection.isValid());
    EXPECT_FALSE(connection.sendData("x"));
}

TEST_F(TCPConnectionTest, OpensBeforeDeliveringEarlyBytesAndClosesOnce)
{
    // The peer writes its text as soon as it accepts. The expected event list shows that open is
    // still reported before those early bytes arrive as data.
    LoopbackPeer peer(false, "hello before open");
    RecordingConnectionDelegate delegate;
    TCPConnection connection(QStringLiteral("127.0.0.1"), peer.port());
    connection.setDelegate(&delegate);
    ASSERT_TRUE(waitFor([&] { return delegate.received == "hello before open"; }));
    EXPECT_EQ(delegate.events, (std::vector<std::string>{"open", "data"}));
    EXPECT_TRUE(connection.isValid());
    EXPECT_EQ(connection.remotePort(), peer.port());
    EXPECT_NE(connection.localPort(), 0);
    // remoteIPv4Address is compared with htonl(INADDR_LOOPBACK), so it is in network byte order.
    EXPECT_EQ(connection.remoteIPv4Address(), htonl(INADDR_LOOPBACK));

    connection.invalidate();
    // The second invalidate must do nothing. The close count of 1 below proves the delegate is not
    // told twice.
    connection.invalidate();
    EXPECT_EQ(delegate.count("close"), 1);
    EXPECT_FALSE(connection.isValid());
    ASSERT_TRUE(waitFor([&] { return peer.closed == 1; }));
}

TEST_F(TCPConnectionTest, PeerEndOfStreamDeliversTheLastBytesThenCloses)
{
    LoopbackPeer peer;
    RecordingConnectionDelegate delegate;
    TCPConnection connection(QStringLiteral("127.0.0.1"), peer.port());
    connection.setDelegate(&delegate);
    ASSERT_TRUE(waitFor([&] { return peer.socket && connection.isValid(); }));

    // The peer writes 300 KiB and disconnects at once. The test checks that end of stream is
    // reported only after every buffered byte has been delivered, and that the close is reported
    // exactly once.
    const QByteArray last = patternBytes(300 * 1024, 1);
    peer.socket->write(last);
    peer.socket->disconnectFromHost();
    ASSERT_TRUE(waitFor([&] { return delegate.count("close") == 1; }));
    EXPECT_EQ(delegate.received, last);
    // Once closed by the peer, the connection refuses further sends.
    EXPECT_FALSE(connection.sendData("late"));
}

TEST_F(TCPConnectionTest, ReadBufferStartsAt128KiBAndGrows)
{
    LoopbackPeer peer;
    RecordingConnectionDelegate delegate;
    TCPConnection connection(QStringLiteral("127.0.0.1"), peer.port());
    connection.setDelegate(&delegate);
    ASSERT_TRUE(waitFor([&] { return peer.socket && connection.isValid(); }));

    // Held back while the peer writes, so that all of it is there at one read.
    connection.setReadPaused(true);
    const QByteArray big = patternBytes(3 * 1024 * 1024, 2);
    peer.socket->write(big);
    // bytesToWrite() == 0 means the peer's socket has handed all 3 MiB to the kernel, so the data
    // is waiting when reading resumes.
    ASSERT_TRUE(waitFor([&] { return peer.socket->bytesToWrite() == 0; }));
    connection.setReadPaused(false);
    ASSERT_TRUE(waitFor([&] { return delegate.received.size() == big.size(); }));
    EXPECT_EQ(delegate.received, big);
    ASSERT_FALSE(delegate.chunks.empty());
    // The first read is capped at kStartReadLength and no read exceeds kMaxReadLength. At least
    // one chunk being larger than the start length proves the buffer grew. Without growth, 3 MiB
    // at 128 KiB per read would take 24 equal reads.
    EXPECT_LE(delegate.chunks.front(), TCPConnection::kStartReadLength);
    for (qsizetype chunk : delegate.chunks)
        EXPECT_LE(chunk, TCPConnection::kMaxReadLength);
    EXPECT_GT(*std::max_element(delegate.chunks.begin(), delegate.chunks.end()), TCPConnection::kStartReadLength);
}

TEST_F(TCPConnectionTest, WritesNeverBlockAndArriveInOrder)
{
    LoopbackPeer peer;
    TCPConnection connection(QStringLiteral("127.0.0.1"), peer.port());
    ASSERT_TRUE(waitFor([&] { return peer.socket && connection.isValid(); }));

    // Far more than the kernel buffers hold: sendData queues and returns.
    QByteArray all;
    // There are 64 pieces of 256 KiB + i bytes, 16 MiB + 2016 bytes in all. The pieces differ in
    // length and in the second argument to patternBytes, so any lost, repeated or reordered piece
    // breaks the comparison.
    for (int i = 0; i < 64; ++i) {
        const QByteArray piece = patternBytes(256 * 1024 + i, quint32(i));
        all += piece;
        ASSERT_TRUE(connection.sendData(piece));
    }
    // Bytes still queued right after the loop show that sendData returned without waiting for its
    // data to leave.
    EXPECT_GT(connection.bytesToWrite(), 0);
    ASSERT_TRUE(waitFor([&] { return peer.received.size() == all.size(); }));
    EXPECT_EQ(peer.received, all);
    // An empty send on an open connection counts as success.
    EXPECT_TRUE(connection.sendData(QByteArray()));
}

TEST_F(TCPConnectionTest, InvalidatingInsideDataCallbackStopsDelivery)
{
    LoopbackPeer peer;
    RecordingConnectionDelegate delegate;
    // The delegate invalidates the connection from inside its own data callback.
    delegate.invalidateOnData = true;
    TCPConnection connection(QStringLiteral("127.0.0.1"), peer.port());
    connection.setDelegate(&delegate);
    ASSERT_TRUE(waitFor([&] { return peer.socket && connection.isValid(); }));
    connection.setReadPaused(true);
    // 1 MiB is waiting when reading resumes, enough for several reads. Exactly one delivered chunk
    // and one close show that the read loop stops as soon as the connection is invalidated.
    peer.socket->write(patternBytes(1024 * 1024, 3));
    ASSERT_TRUE(waitFor([&] { return peer.socket->bytesToWrite() == 0; }));
    connection.setReadPaused(false);
    ASSERT_TRUE(waitFor([&] { return delegate.count("close") == 1; }));
    EXPECT_EQ(delegate.chunks.size(), 1u);
}

TEST_F(TCPConnectionTest, EncryptionAppliesToTheWireOnly)
{
    LoopbackPeer peer;
    RecordingConnectionDelegate delegate;
    TCPConnection connection(QStringLiteral("127.0.0.1"), peer.port());
    connection.setDelegate(&delegate);
    // Encryption is switched on before the connection has opened, and it applies from the first
    // byte on the wire.
    connection.setUseEncryption(true);
    ASSERT_TRUE(waitFor([&] { return peer.socket && connection.isValid(); }));

    const QByteArray key = AESStreamEncryptor::tunnelStreamKey();
    // The two cipher states start from the same key at the start of the key stream, one per
    // direction. This shows that each direction keeps its own position in the key stream.
    IndependentCtr peerReceive(key);
    IndependentCtr peerSend(key);

    // An empty send writes nothing and leaves the key stream where it was.
    EXPECT_TRUE(connection.sendData(QByteArray()));
    const QByteArray out = patternBytes(70000, 4);
    // The send is split at 17 bytes and 69983 bytes. A single apply over all the received bytes
    // recovers the plaintext, so the key stream continues across sendData calls instead of
    // restarting.
    ASSERT_TRUE(connection.sendData(out.left(17)));
    ASSERT_TRUE(connection.sendData(out.mid(17)));
    ASSERT_TRUE(waitFor([&] { return peer.received.size() == out.size(); }));
    // The wire bytes differ from the plaintext, so nothing went out in clear.
    EXPECT_NE(peer.received, out);
    EXPECT_EQ(peerReceive.apply(peer.received), out);

    const QByteArray in = patternBytes(50000, 5);
    peer.socket->write(peerSend.apply(in));
    ASSERT_TRUE(waitFor([&] { return delegate.received.size() == in.size(); }));
    EXPECT_EQ(delegate.received, in);

    // Switched off: clear text both ways from here on.
    connection.setUseEncryption(false);
    peer.received.clear();
    // After encryption is switched off, "plain" arrives as its five clear bytes.
    ASSERT_TRUE(connection.sendData("plain"));
    ASSERT_TRUE(waitFor([&] { return peer.received.size() == 5; }));
    EXPECT_EQ(peer.received, "plain");
}

// The further ways to make a connection: a socket address, an IPv4 address
// and port, and a discovered service that already has its address. Each opens
// to the same peer; an address of no usable family fails opening, reported
// from the event loop after the delegate is set.
TEST_F(TCPConnectionTest, OpensFromAddressIPv4AndResolvedService)
{
    using Make = std::function<std::unique_ptr<TCPConnection>(quint16 port)>;
    // Each maker builds a connection to the given port in a different way. The loop below runs the
    // same open-then-data check on each one.
    const std::vector<Make> makers = {
        [](quint16 port) {
            sockaddr_in in{};
            in.sin_family = AF_INET;
            in.sin_port = htons(port);
            in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            return std::make_unique<TCPConnection>(reinterpret_cast<const sockaddr*>(&in));
        },
        [](quint16 port) { return std::make_unique<TCPConnection>(quint32(htonl(INADDR_LOOPBACK)), port); },
        [](quint16 port) {
            Service resolved;
            resolved.setName(QStringLiteral("Screen"));
            resolved.setIp(QStringLiteral("127.0.0.1"));
            resolved.setPort(port);
            return std::make_unique<TCPConnection>(resolved, 0);
        },
    };
    for (const Make& make : makers) {
        LoopbackPeer peer(false, "hi");
        RecordingConnectionDelegate delegate;
        std::unique_ptr<TCPConnection> connection = make(peer.port());
        connection->setDelegate(&delegate);
        ASSERT_TRUE(waitFor([&] { return delegate.received == "hi"; }));
        EXPECT_EQ(delegate.events, (std::vector<std::string>{"open", "data"}));
        EXPECT_EQ(connection->remotePort(), peer.port());
        // The delegate is detached before the connection, delegate and peer go out of scope at the
        // end of the iteration.
        connection->setDelegate(nullptr);
    }

    using MakeFailing = std::function<std::unique_ptr<TCPConnection>()>;
    // These are a null address, an address of the AF_UNIX family, and a service that has a name
    // but no address or port.
    const std::vector<MakeFailing> failing = {
        [] { return std::make_unique<TCPConnection>(static_cast<const sockaddr*>(nullptr)); },
        [] {
            sockaddr unix{};
            unix.sa_family = AF_UNIX;
            return std::make_unique<TCPConnection>(&unix);
        },
        // Not resolved, and no time to resolve it.
        [] {
            Service unresolved;
            unresolved.setName(QStringLiteral("Screen"));
            return std::make_unique<TCPConnection>(unresolved, 0);
        },
    };
    for (const MakeFailing& make : failing) {
        RecordingConnectionDelegate delegate;
        std::unique_ptr<TCPConnection> connection = make();
        connection->setDelegate(&delegate);
        // Even though the input is unusable from the start, failOpening arrives only after
        // setDelegate, from the event loop.
        ASSERT_TRUE(waitFor([&] { return !delegate.events.empty(); }));
        EXPECT_EQ(delegate.events, std::vector<std::string>{"failOpening"});
        EXPECT_FALSE(connection->isValid());
    }
}

// The thread serving the connection, while it lives.
TEST_F(TCPConnectionTest, RunLoopIsTheConnectionsThreadUntilInvalidated)
{
    LoopbackPeer peer;
    TCPConnection connection(QStringLiteral("127.0.0.1"), peer.port());
    // While valid, runLoop is the thread that made the connection. After invalidate it is null.
    EXPECT_EQ(connection.runLoop(), QThread::currentThread());
    connection.invalidate();
    EXPECT_EQ(connection.runLoop(), nullptr);
}

// dontRead leaves the bytes to a polling reader: the delegate hears an empty
// chunk per arrival, and the polling calls read them, decrypted or not.
TEST_F(TCPConnectionTest, DontReadLeavesBytesToPollingReads)
{
    // The same polling checks run once over clear text and once with encryption on.
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "clear");
        LoopbackPeer peer;
        RecordingConnectionDelegate delegate;
        TCPConnection connection(QStringLiteral("127.0.0.1"), peer.port());
        connection.setDelegate(&delegate);
        // dontRead is set before the connection opens, so the connection never reads on its own.
        connection.setDontRead(true);
        EXPECT_TRUE(connection.dontRead());
        connection.setUseEncryption(encrypted);
        EXPECT_FALSE(connection.hasDataAvailable());
        // Before opening there is nothing to poll, and receiveData returns nullopt. Compare this
        // with the empty QByteArray it returns later, when the connection is open and no bytes are
        // waiting.
        EXPECT_EQ(connection.receiveData(), std::nullopt);
        ASSERT_TRUE(waitFor([&] { return peer.socket && connection.isValid(); }));

        IndependentCtr cipher(AESStreamEncryptor::tunnelStreamKey());
        const QByteArray plain = "polled bytes";
        // "polled bytes" is 12 bytes long. left(6) is "polled" and mid(6) is " bytes", each sent
        // in its own write.
        const QByteArray wire = encrypted ? cipher.apply(plain) : plain;
        peer.socket->write(wire.left(6));
        ASSERT_TRUE(waitFor([&] { return connection.hasDataAvailable(); }));
        ASSERT_TRUE(waitFor([&] { return delegate.count("data") > 0; }));
        // Data events do arrive, but they carry no bytes.
        EXPECT_TRUE(delegate.received.isEmpty());

        const std::optional<QByteArray> first = connection.receiveData();
        ASSERT_TRUE(first.has_value());
        // receiveData decrypts when encryption is on, so the first six wire bytes come back as
        // "polled" in both runs.
        EXPECT_EQ(*first, plain.left(6));
        // Nothing waiting is no error.
        EXPECT_EQ(connection.receiveData(), QByteArray());
        EXPECT_TRUE(connection.isValid());

        // The raw read takes the wire's bytes as they are.
        peer.socket->write(wire.mid(6));
        ASSERT_TRUE(waitFor([&] { return connection.hasDataAvailable(); }));
        char buffer[64];
        qint64 n = 0;
        ASSERT_TRUE(waitFor([&] {
            // readDataToBuffer can return fewer bytes than are waiting, or a negative value.
            // Negative results count as zero and the loop keeps reading until six bytes are in.
            // The expected result is the wire bytes, which are ciphertext in the encrypted run.
            const qint64 got = connection.readDataToBuffer(buffer + n, qint64(sizeof buffer) - n);
            n += std::max<qint64>(got, 0);
            return n >= 6;
        }));
        EXPECT_EQ(QByteArray(buffer, int(n)), wire.mid(6));
        EXPECT_TRUE(delegate.received.isEmpty());
    }
}

// A failed cipher on the read path closes the connection; nothing leaves a
// socket callback as an exception and nothing undecrypted is delivered.
TEST_F(TCPConnectionTest, FailedDecryptionClosesTheConnection)
{
    LoopbackPeer peer;
    RecordingConnectionDelegate delegate;
    TCPConnection connection(QStringLiteral("127.0.0.1"), peer.port());
    connection.setDelegate(&delegate);
    ASSERT_TRUE(waitFor([&] { return peer.socket && connection.isValid(); }));
    connection.setUseEncryption(true);
    // The encryptor is built from the nine bytes "short key" and is swapped in after the
    // connection has opened. The test expects it to fail the first time it is used.
    connection.setStreamEncryptor(std::make_unique<AESStreamEncryptor>(QByteArray("short key")));
    peer.socket->write("ciphertext");
    // A failed decryption ends in exactly one close. No data callback delivers the undecrypted
    // bytes, and the peer sees the connection closed.
    ASSERT_TRUE(waitFor([&] { return delegate.count("close") == 1; }));
    EXPECT_TRUE(delegate.received.isEmpty());
    ASSERT_TRUE(waitFor([&] { return peer.closed == 1; }));
}

// The same on the write path: the send fails and closes, nothing goes out in clear.
TEST_F(TCPConnectionTest, FailedEncryptionClosesTheConnection)
{
    LoopbackPeer peer;
    RecordingConnectionDelegate delegate;
    TCPConnection connection(QStringLiteral("127.0.0.1"), peer.port());
    connection.setDelegate(&delegate);
    ASSERT_TRUE(waitFor([&] { return peer.socket && connection.isValid(); }));
    connection.setUseEncryption(true);
    connection.setStreamEncryptor(std::make_unique<AESStreamEncryptor>(QByteArray("short key")));
    // The close is reported before sendData returns, since it is checked without waiting. The peer
    // receives no bytes at all.
    EXPECT_FALSE(connection.sendData("secret"));
    EXPECT_EQ(delegate.count("close"), 1);
    ASSERT_TRUE(waitFor([&] { return peer.closed == 1; }));
    EXPECT_TRUE(peer.received.isEmpty());
}
