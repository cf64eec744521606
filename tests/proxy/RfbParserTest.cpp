// The RFB server-message parser on hand-built streams: its states, every split
// of the stream over reads, the untrusted-input cases, and the consumer hook of
// a real connection with and without the tunnel cipher.
#include "ProxyTestSupport.h"
#include "RfbTestSupport.h"

#include "DataConsumer.h"
#include "RawReader.h"
#include "ZlibReader.h"

#include <gtest/gtest.h>

using namespace rfbtest;
using namespace proxytest;

namespace {

// A 4x4 mirror at 32 bpp, set as the class-wide frame buffer for the test.
struct Mirror {
    explicit Mirror(const QByteArray& init = serverInit(4, 4))
        : fb(QStringLiteral("test"), sim(init))
    {
        DataConsumer::setFrameBuffer(&fb);
    }
    ~Mirror() { DataConsumer::setFrameBuffer(nullptr); }
    bool untouched() const { return fb.buffer().count('\0') == fb.buffer().size(); }
    FrameBuffer fb;
};

QByteArray pixels2x2()
{
    // Little-endian 32-bit pixels, as a server with the big-endian flag off sends them.
    return QByteArray::fromHex("11223300" "44556600" "77889900" "aabbcc00");
}

// One message of each kind the table knows, in a row.
struct Message {
    const char* name;
    QByteArray bytes;
};

std::vector<Message> validMessages()
{
    return {
        {"empty update", updateHeader(0)},
        {"bell", QByteArray(1, '\x02')},
        {"empty cut text", cutText({})},
        {"cut text", cutText("hello")},
        {"2x2 raw", updateHeader(1) + rectHeader(1, 1, 2, 2, 0) + pixels2x2()},
        {"colour map", QByteArray("\x01\x00", 2) + be16(0) + be16(2) + QByteArray::fromHex("1200340056007800" "9a00bc00")},
        {"pointer position", updateHeader(1) + rectHeader(3, 3, 0, 0, -232)},
        {"empty raw", updateHeader(2) + rectHeader(0, 0, 0, 4, 0) + rectHeader(4, 0, 0, 0, 0)},
    };
}

void expectParsedMirror(const Mirror& m)
{
    EXPECT_EQ(pixel32(m.fb, 1, 1), 0x00332211u);
    EXPECT_EQ(pixel32(m.fb, 2, 1), 0x00665544u);
    EXPECT_EQ(pixel32(m.fb, 1, 2), 0x00998877u);
    EXPECT_EQ(pixel32(m.fb, 2, 2), 0x00ccbbaau);
    EXPECT_EQ(pixel32(m.fb, 0, 0), 0u);
    EXPECT_EQ(pixel32(m.fb, 3, 3), 0u);
    // High bytes of each component, packed with 8 bits per component.
    EXPECT_EQ(m.fb.colorMapTable()[0], 0x123456u);
    EXPECT_EQ(m.fb.colorMapTable()[1], 0x789abcu);
}

} // namespace

TEST(RfbParser, StartsExpectingOneMessageTypeByte)
{
    Mirror m;
    FrameBufferUpdater updater;
    EXPECT_EQ(updater.state(), 0);
    EXPECT_EQ(updater.expectedLength(), 1);
}

// Each type byte asks for its header, re-handed with the type byte in it.
TEST(RfbParser, TypeByteChoosesTheHeaderState)
{
    struct Case {
        char type;
        int state;
        int expected;
    };
    for (Case c : {Case{0, 1, 4}, Case{1, 6, 6}, Case{3, 4, 8}, Case{2, 0, 1}}) {
        Mirror m;
        RecordingUpdater updater;
        updater.receiveBytes(&c.type, 1);
        EXPECT_EQ(updater.state(), c.state) << int(c.type);
        EXPECT_EQ(updater.expectedLength(), c.expected) << int(c.type);
        // Only a Bell is complete in one byte, and only then forwarded.
        EXPECT_EQ(updater.forwarded.size(), c.type == 2 ? 1 : 0) << int(c.type);
    }
}

TEST(RfbParser, EveryMessageForwardsWhole)
{
    for (const Message& message : validMessages()) {
        SCOPED_TRACE(message.name);
        Mirror m;
        RecordingUpdater updater;
        updater.receiveData(message.bytes);
        EXPECT_EQ(updater.forwarded, message.bytes);
        EXPECT_EQ(updater.state(), 0);
        EXPECT_EQ(updater.expectedLength(), 1);
        EXPECT_TRUE(updater.lastError().isEmpty()) << updater.lastError().toStdString();
    }
}

// However the stream is cut into reads, the same bytes are forwarded in order
// and the same mirror results.
TEST(RfbParser, SplitAtEveryByteBoundary)
{
    QByteArray stream;
    for (const Message& message : validMessages())
        stream += message.bytes;

    for (qsizetype cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        Mirror m;
        RecordingUpdater updater;
        updater.receiveData(stream.left(cut));
        EXPECT_EQ(updater.forwarded, stream.left(updater.forwarded.size()));
        updater.receiveData(stream.mid(cut));
        ASSERT_EQ(updater.forwarded, stream);
        EXPECT_EQ(updater.state(), 0);
        expectParsedMirror(m);
    }

    // One byte at a time: at each message boundary everything up to it has gone.
    Mirror m;
    RecordingUpdater updater;
    qsizetype boundary = 0;
    for (const Message& message : validMessages()) {
        for (char c : message.bytes)
            updater.receiveBytes(&c, 1);
        boundary += message.bytes.size();
        EXPECT_EQ(updater.forwarded, stream.left(boundary)) << message.name;
        EXPECT_EQ(updater.state(), 0) << message.name;
        EXPECT_EQ(updater.expectedLength(), 1) << message.name;
    }
    expectParsedMirror(m);
    EXPECT_TRUE(updater.gotFirstUpdate());
}

// Parsed bytes go out as soon as they are parsed: a rectangle's header before
// its pixels have arrived.
TEST(RfbParser, ForwardsEachPieceWhenParsed)
{
    Mirror m;
    RecordingUpdater updater;
    const QByteArray head = updateHeader(1) + rectHeader(0, 0, 2, 2, 0);
    updater.receiveData(head + pixels2x2().left(15));
    EXPECT_EQ(updater.forwarded, head);
    EXPECT_EQ(updater.state(), 3);
    EXPECT_EQ(updater.expectedLength(), 16);
    updater.receiveData(pixels2x2().right(1));
    EXPECT_EQ(updater.forwarded, head + pixels2x2());
}

// Two zlib rectangles in a row inflate with one stream: the second only makes
// sense with the first's history.
TEST(RfbParser, ZlibRectanglesShareOneInflateStream)
{
    Deflater deflater;
    const QByteArray first = deflater.compress(pixels2x2());
    const QByteArray second = deflater.compress(pixels2x2());
    const QByteArray stream = updateHeader(2) + zlibRect(0, 0, 2, 2, first) + zlibRect(2, 2, 2, 2, second);
    for (qsizetype cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        Mirror m;
        RecordingUpdater updater;
        updater.receiveData(stream.left(cut));
        updater.receiveData(stream.mid(cut));
        ASSERT_EQ(updater.forwarded, stream);
        EXPECT_EQ(updater.state(), 0);
        EXPECT_EQ(pixel32(m.fb, 0, 0), 0x00332211u);
        EXPECT_EQ(pixel32(m.fb, 3, 3), 0x00ccbbaau);
        EXPECT_EQ(pixel32(m.fb, 2, 2), 0x00332211u);
    }

    // The second rectangle alone, on a fresh stream, does not give the pixels.
    Mirror m;
    RecordingUpdater updater;
    updater.receiveData(updateHeader(1) + zlibRect(2, 2, 2, 2, second));
    EXPECT_EQ(pixel32(m.fb, 2, 2), 0u);
}

// One-byte server pixels go through the colour tables.
TEST(RfbParser, EightBitPixelsUseTheColourTables)
{
    {
        SCOPED_TRACE("colour-mapped");
        Mirror m(serverInit(2, 1, 8, false));
        RecordingUpdater updater;
        updater.receiveData(QByteArray("\x01\x00", 2) + be16(5) + be16(1) + QByteArray::fromHex("12ff34ff56ff"));
        updater.receiveData(updateHeader(1) + rectHeader(1, 0, 1, 1, 0) + QByteArray(1, 5));
        EXPECT_EQ(m.fb.clientBytesPerPixel(), 4);
        EXPECT_EQ(pixel32(m.fb, 1, 0), 0x123456u);
    }
    struct Case {
        const char* name;
        QByteArray init;
        quint8 pixel;
        quint16 expected;
    };
    // 5 bits per client component: 3 of 3 is 31, 1 of 3 is 10, 2 of 3 is 20.
    const Case cases[] = {
        {"rgb222", serverInit(1, 1, 8, true, 3, 4, 2, 0), 0x36, quint16((31 << 10) | (10 << 5) | 20)},
        {"rgb111", serverInit(1, 1, 8, true, 1, 2, 1, 0), 0x05, quint16((20 << 10) | (20 << 5) | 20)},
        // Red and green max 7, blue max 3: indices beyond a 128-entry table.
        {"bgr233", serverInit(1, 1, 8, true, 7, 0, 3, 6, 7, 3), 0xff, quint16((31 << 10) | (31 << 5) | 31)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mirror m(c.init);
        RecordingUpdater updater;
        updater.receiveData(updateHeader(1) + rectHeader(0, 0, 1, 1, 0) + QByteArray(1, char(c.pixel)));
        EXPECT_EQ(m.fb.clientBytesPerPixel(), 2);
        EXPECT_EQ(qFromLittleEndian<quint16>(m.fb.buffer().constData()), c.expected);
    }
}

// What a hostile or broken server can send: each stops the parser with a
// stream error, writes nothing outside the mirror, allocates nothing the size
// of a length field, and forwards nothing after the stop.
TEST(RfbParser, UntrustedInputStopsWithAStreamError)
{
    Deflater deflater;
    const QByteArray tooMuch = deflater.compress(QByteArray(64, 'x'));
    struct Case {
        const char* name;
        QByteArray stream;
        const char* error;
    };
    const Case cases[] = {
        {"rectangle right of the mirror", updateHeader(1) + rectHeader(3, 0, 2, 1, 0), "Rectangle outside the framebuffer"},
        {"rectangle below the mirror", updateHeader(1) + rectHeader(0, 4, 1, 1, 6), "Rectangle outside the framebuffer"},
        {"x + width past 65535", updateHeader(1) + rectHeader(65535, 0, 65535, 1, 0), "Rectangle outside the framebuffer"},
        {"width x height x 4 past 32 bits", updateHeader(1) + rectHeader(0, 0, 65535, 65535, 0),
         "Rectangle outside the framebuffer"},
        {"cut text of 4 GiB", cutText({}).left(4) + be32(0xffffffffu), "Cut text too long"},
        {"zlib length of 4 GiB", updateHeader(1) + rectHeader(0, 0, 2, 2, 6) + be32(0xffffffffu),
         "zlib length too large for the rectangle"},
        {"colour map index past 255", QByteArray("\x01\x00", 2) + be16(250) + be16(7), "Colour map index past 255"},
        {"zlib inflating past the rectangle", updateHeader(1) + zlibRect(0, 0, 2, 2, tooMuch),
         "zlib data inflates beyond the rectangle"},
        {"unknown message type", QByteArray(1, '\x7f'), "Unknown server message"},
        {"unknown encoding", updateHeader(1) + rectHeader(0, 0, 1, 1, 0x1234), "Unknown encoding"},
        {"CopyRect (no reader)", updateHeader(1) + rectHeader(0, 0, 1, 1, 1), "Unsupported encoding"},
        {"Hextile (no reader)", updateHeader(1) + rectHeader(0, 0, 1, 1, 5), "Unsupported encoding"},
        {"ZRLE (no reader)", updateHeader(1) + rectHeader(0, 0, 1, 1, 16), "Unsupported encoding"},
        {"cursor shape (no reader)", updateHeader(1) + rectHeader(0, 0, 1, 1, -239), "Unsupported encoding"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mirror m;
        RecordingUpdater updater;
        updater.receiveData(c.stream);
        EXPECT_EQ(updater.state(), DataConsumer::kStateStopped);
        EXPECT_EQ(updater.lastError(), QString::fromLatin1(c.error));
        EXPECT_TRUE(updater.needToWaitForUserInput());
        EXPECT_TRUE(m.untouched());
        EXPECT_LE(updater.data().size(), c.stream.size());
        const qsizetype forwarded = updater.forwarded.size();
        EXPECT_EQ(updater.forwarded, c.stream.left(forwarded));
        updater.receiveData(QByteArray(1, '\x02'));
        EXPECT_EQ(updater.forwarded.size(), forwarded);
    }
}

// A server whose ServerInit asks for a mirror no one should allocate, or a
// pixel size RFB does not have, gets no pixels; its first rectangle stops it.
TEST(RfbParser, ImplausibleServerInitGivesNoMirror)
{
    for (const QByteArray& init : {serverInit(65535, 65535), serverInit(4, 4, 24), serverInit(4, 4, 0)}) {
        Mirror m(init);
        EXPECT_FALSE(m.fb.isValid());
        EXPECT_TRUE(m.fb.buffer().isEmpty());
        RecordingUpdater updater;
        updater.receiveData(updateHeader(1) + rectHeader(0, 0, 1, 1, 0) + be32(0));
        EXPECT_EQ(updater.state(), DataConsumer::kStateStopped);
    }
}

namespace {

// The consumer hook on a real connection: a loopback "server" writes the
// stream (encrypted or not); the parser forwards to a second connection whose
// peer keeps what it receives.
void runThroughTheHook(bool encrypted)
{
    ensureApp();
    const int w = 256, h = 256;
    Mirror m(serverInit(w, h));
    QByteArray pixels(w * h * 4, Qt::Uninitialized);
    for (int i = 0; i < w * h; ++i)
        qToLittleEndian<quint32>(quint32(i * 2654435761u) & 0xffffff, pixels.data() + i * 4);
    Deflater deflater;
    const QByteArray first = deflater.compress(QByteArray(16 * 16 * 4, '\x7f'));
    const QByteArray second = deflater.compress(QByteArray(16 * 16 * 4, '\x7f'));
    const QByteArray stream = updateHeader(1) + rectHeader(0, 0, quint16(w), quint16(h), 0) + pixels + cutText("clip")
        + updateHeader(2) + zlibRect(0, 0, 16, 16, first) + zlibRect(16, 0, 16, 16, second) + QByteArray(1, '\x02');

    LoopbackPeer server;
    LoopbackPeer client;
    FrameBufferUpdater updater;
    TCPConnection toServer(QStringLiteral("127.0.0.1"), server.port());
    TCPConnection toClient(QStringLiteral("127.0.0.1"), client.port());
    updater.setClient(&toClient);
    toServer.setConsumer(&updater);
    EXPECT_EQ(toServer.consumer(), &updater);
    if (encrypted)
        toServer.setUseEncryption(true);
    ASSERT_TRUE(waitFor([&] { return server.socket && client.socket && toServer.isValid() && toClient.isValid(); }));

    IndependentCtr cipher(AESStreamEncryptor::tunnelStreamKey());
    const QByteArray wire = encrypted ? cipher.apply(stream) : stream;
    // In uneven pieces, so that reads end everywhere.
    for (qsizetype at = 0; at < wire.size();) {
        const qsizetype n = std::min<qsizetype>(wire.size() - at, 1 + (at * 7919) % 70001);
        server.socket->write(wire.mid(at, n));
        at += n;
    }
    ASSERT_TRUE(waitFor([&] { return client.received.size() >= stream.size(); }));
    EXPECT_EQ(client.received, stream);
    EXPECT_EQ(updater.state(), 0);
    EXPECT_EQ(updater.updatesCompleted(), 2);
    EXPECT_EQ(m.fb.buffer().mid(16 * 4 * w, 64 * w), pixels.mid(16 * 4 * w, 64 * w));
    EXPECT_EQ(pixel32(m.fb, 0, 0), 0x7f7f7f7fu);
    EXPECT_EQ(pixel32(m.fb, 31, 15), 0x7f7f7f7fu);
    EXPECT_EQ(pixel32(m.fb, 32, 15), qFromLittleEndian<quint32>(pixels.constData() + (15 * w + 32) * 4));

    // A stopped parser leaves the server's further bytes unread, and the
    // connection stays open.
    server.socket->write(encrypted ? cipher.apply(QByteArray("\x7f\x02\x02", 3)) : QByteArray("\x7f\x02\x02", 3));
    ASSERT_TRUE(waitFor([&] { return updater.state() == DataConsumer::kStateStopped; }));
    EXPECT_TRUE(toServer.isValid());
    ASSERT_TRUE(waitFor([&] { return client.received.size() == stream.size() + 1; }));
    toServer.setConsumer(nullptr);
}

} // namespace

TEST(RfbParserHook, ClearConnectionFeedsTheParser)
{
    runThroughTheHook(false);
    drainDeferredDeletes();
}

TEST(RfbParserHook, EncryptedConnectionDecryptsBeforeParsing)
{
    runThroughTheHook(true);
    drainDeferredDeletes();
}
