// The RFB parser against real VNC servers: TigerVNC's Xvnc for Raw, and x11vnc
// serving the same X display for zlib (Xvnc has no zlib encoder). Known
// content is drawn on the display; the parser's mirror must equal the screen
// read back from the X server, pixel for pixel, and the bytes it forwards must
// equal the bytes the server sent.
#include "ProxyTestSupport.h"
#include "RfbTestSupport.h"

#include "ChildProcess.h"
#include "DataConsumer.h"
#include "Wait.h"
#include "XvncServer.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>

using namespace proxytest;
using namespace rfbtest;
using corvane::test::ChildProcess;
using corvane::test::XvncServer;

namespace {

constexpr int kWidth = 320;
// Security None (Xlib defines None as a macro).
constexpr XvncServer::Security kSecurityNone{};
constexpr int kHeight = 240;

// Sits between the client and the server and keeps what the server sends.
class Tap : public QObject {
public:
    explicit Tap(quint16 serverPort)
    {
        QObject::connect(&listener, &QTcpServer::newConnection, this, [this, serverPort] {
            client = listener.nextPendingConnection();
            server = new QTcpSocket(this);
            QObject::connect(server, &QTcpSocket::readyRead, this, [this] {
                const QByteArray data = server->readAll();
                fromServer += data;
                client->write(data);
            });
            QObject::connect(client, &QTcpSocket::readyRead, this, [this] { server->write(client->readAll()); });
            server->connectToHost(QHostAddress::LocalHost, serverPort);
        });
        listener.listen(QHostAddress(QHostAddress::LocalHost), 0);
    }
    quint16 port() const { return listener.serverPort(); }

    QTcpServer listener;
    QTcpSocket* client = nullptr;
    QTcpSocket* server = nullptr;
    QByteArray fromServer;
};

class Gathering : public TCPConnectionDelegate {
public:
    void connectionDidReceiveData(TCPConnection*, const QByteArray& data) override { received += data; }
    QByteArray take(qsizetype n)
    {
        if (!waitFor([&] { return received.size() >= n; }))
            return {};
        const QByteArray out = received.left(n);
        received.remove(0, n);
        return out;
    }
    QByteArray received;
};

// Known content on an X display: a solid root and a window of a gradient.
class Drawing {
public:
    explicit Drawing(const std::string& display)
        : dpy(XOpenDisplay(display.c_str()))
    {
        if (!dpy)
            return;
        const Window root = DefaultRootWindow(dpy);
        XSetWindowBackground(dpy, root, 0x336699);
        XClearWindow(dpy, root);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = 0xff8800;
        window = XCreateWindow(dpy, root, 40, 30, 200, 150, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWBackPixel, &attributes);
        XMapRaised(dpy, window);
        XSync(dpy, False);
        XImage* image = XGetImage(dpy, window, 0, 0, 200, 150, AllPlanes, ZPixmap);
        for (int y = 0; y < 150; ++y)
            for (int x = 0; x < 200; ++x)
                XPutPixel(image, x, y, (quint32(x) << 16) | (quint32(y) << 8) | quint32((x * y) & 0xff));
        GC gc = XCreateGC(dpy, window, 0, nullptr);
        XPutImage(dpy, window, gc, image, 0, 0, 0, 0, 200, 150);
        XFreeGC(dpy, gc);
        XDestroyImage(image);
        XSync(dpy, False);
    }
    ~Drawing()
    {
        if (dpy)
            XCloseDisplay(dpy);
    }
    // Pixels of the screen that differ from the mirror, at most a few reported.
    int differences(const FrameBuffer& fb) const
    {
        XImage* screen = XGetImage(dpy, DefaultRootWindow(dpy), 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
        int bad = 0;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                const quint32 want = quint32(XGetPixel(screen, x, y)) & 0xffffff;
                const quint32 got = pixel32(fb, x, y) & 0xffffff;
                if (want != got && ++bad <= 5)
                    ADD_FAILURE() << "pixel " << x << "," << y << ": screen " << std::hex << want << " mirror " << got;
            }
        XDestroyImage(screen);
        return bad;
    }
    Display* dpy;
    Window window = 0;
};

// Zlib and Raw rectangles of the updates in a forwarded stream, read by a
// parser of the test's own (updates only, 32 bpp).
struct Census {
    int raw = 0;
    int zlib = 0;
    bool wellFormed = false;
};

Census census(const QByteArray& s)
{
    Census c;
    qsizetype at = 0;
    auto u16 = [&](qsizetype i) { return qFromBigEndian<quint16>(s.constData() + i); };
    while (at < s.size()) {
        if (s[at] != 0 || at + 4 > s.size())
            return c;
        int rects = u16(at + 2);
        at += 4;
        while (rects-- > 0) {
            if (at + 12 > s.size())
                return c;
            const int w = u16(at + 4), h = u16(at + 6);
            const qint32 encoding = qFromBigEndian<qint32>(s.constData() + at + 8);
            at += 12;
            if (encoding == 0) {
                ++c.raw;
                at += qsizetype(w) * h * 4;
            } else if (encoding == 6) {
                ++c.zlib;
                at += 4 + qFromBigEndian<quint32>(s.constData() + at);
            } else {
                return c;
            }
        }
    }
    c.wellFormed = at == s.size();
    return c;
}

// One client: security None through a tap, then the parser on the connection.
class ParsingClient {
public:
    explicit ParsingClient(quint16 serverPort)
        : tap(serverPort)
        , toServer(QStringLiteral("127.0.0.1"), tap.port())
        , toClient(QStringLiteral("127.0.0.1"), viewer.port())
    {
        toServer.setDelegate(&gathering);
    }
    ~ParsingClient()
    {
        toServer.setConsumer(nullptr);
        DataConsumer::setFrameBuffer(nullptr);
    }

    // RFC 6143 7.1 to 7.3, then the parser takes over.
    void handshake()
    {
        ASSERT_EQ(gathering.take(12), "RFB 003.008\n");
        ASSERT_TRUE(toServer.sendData("RFB 003.008\n"));
        const QByteArray count = gathering.take(1);
        ASSERT_EQ(count.size(), 1);
        ASSERT_TRUE(gathering.take(count[0]).contains('\x01'));
        ASSERT_TRUE(toServer.sendData(QByteArray(1, '\x01')));
        ASSERT_EQ(gathering.take(4), be32(0));
        ASSERT_TRUE(toServer.sendData(QByteArray(1, '\x01')));
        const QByteArray init = gathering.take(rfbServerInitMsg::kWireSize);
        ASSERT_EQ(init.size(), rfbServerInitMsg::kWireSize);
        const rfbServerInitMsg msg = rfbServerInitMsg::fromWire(init.constData());
        ASSERT_EQ(msg.format.bitsPerPixel, 32);
        ASSERT_NE(msg.format.trueColour, 0);
        ASSERT_EQ(msg.format.bigEndian, 0); // the mirror keeps the server's byte order
        ASSERT_EQ(msg.format.redShift, 16);
        const QByteArray name = gathering.take(msg.nameLength);
        handshakeBytes = 12 + 1 + count[0] + 4 + init.size() + name.size();

        fb = std::make_unique<FrameBuffer>(QString::fromUtf8(name), msg);
        ASSERT_TRUE(fb->isValid());
        ASSERT_EQ(fb->width(), kWidth);
        DataConsumer::setFrameBuffer(fb.get());
        updater = std::make_unique<FrameBufferUpdater>();
        updater->setClient(&toClient);
        toServer.setDelegate(nullptr);
        toServer.setConsumer(updater.get());
        updater->receiveData(gathering.received);
        gathering.received.clear();
    }

    void setEncodings(qint32 encoding)
    {
        toServer.sendData(QByteArray("\x02\x00", 2) + be16(1) + be32(quint32(encoding)));
    }

    // A full (not incremental) update of the whole screen, parsed to its end.
    bool fullUpdate()
    {
        const int before = updater->updatesCompleted();
        toServer.sendData(QByteArray("\x03\x00", 2) + be16(0) + be16(0) + be16(kWidth) + be16(kHeight));
        return waitFor([&] { return updater->updatesCompleted() > before || updater->state() == DataConsumer::kStateStopped; })
            && updater->state() != DataConsumer::kStateStopped;
    }

    // Everything the server sent after the handshake has reached the viewer, unchanged.
    bool forwardedEqualsReceived()
    {
        waitFor([&] { return viewer.received.size() >= tap.fromServer.size() - handshakeBytes; });
        return viewer.received == tap.fromServer.mid(handshakeBytes);
    }

    Tap tap;
    LoopbackPeer viewer;
    Gathering gathering;
    TCPConnection toServer;
    TCPConnection toClient;
    std::unique_ptr<FrameBuffer> fb;
    std::unique_ptr<FrameBufferUpdater> updater;
    qsizetype handshakeBytes = 0;
};

class XvncRfbParserTest : public ::testing::Test {
protected:
    void SetUp() override { ensureApp(); }
    void TearDown() override { drainDeferredDeletes(); }
};

} // namespace

TEST_F(XvncRfbParserTest, RawUpdatesMirrorTheScreen)
{
    XvncServer xvnc(kSecurityNone, {}, "rfb-parser", kWidth, kHeight);
    ASSERT_NO_THROW(xvnc.start());
    Drawing drawing(xvnc.displayName());
    ASSERT_NE(drawing.dpy, nullptr);

    ParsingClient client(xvnc.rfbPort());
    ASSERT_NO_FATAL_FAILURE(client.handshake());
    client.setEncodings(0);
    ASSERT_TRUE(client.fullUpdate()) << client.updater->lastError().toStdString();
    EXPECT_EQ(drawing.differences(*client.fb), 0);

    // The window moves: a second full update follows the screen.
    XMoveWindow(drawing.dpy, drawing.window, 100, 60);
    XSync(drawing.dpy, False);
    ASSERT_TRUE(client.fullUpdate()) << client.updater->lastError().toStdString();
    EXPECT_EQ(drawing.differences(*client.fb), 0);

    EXPECT_TRUE(client.forwardedEqualsReceived());
    const Census c = census(client.viewer.received);
    EXPECT_TRUE(c.wellFormed);
    EXPECT_GT(c.raw, 0);
    EXPECT_EQ(c.zlib, 0);
}

TEST_F(XvncRfbParserTest, ZlibUpdatesFromX11vncShareOneInflateStream)
{
    XvncServer xvnc(kSecurityNone, {}, "rfb-parser", kWidth, kHeight);
    ASSERT_NO_THROW(xvnc.start());
    Drawing drawing(xvnc.displayName());
    ASSERT_NE(drawing.dpy, nullptr);

    // The port was free when chosen; another test's server may have taken it since. x11vnc would
    // then listen on ::1 alone (-noipv6 makes it end instead), and a connect to 127.0.0.1 would reach
    // that other server: wait for x11vnc's own word that it listens, and start again elsewhere when
    // it ends.
    quint16 port = 0;
    std::unique_ptr<ChildProcess> x11vnc;
    for (int attempt = 0; attempt < 3 && !x11vnc; ++attempt) {
        port = corvane::test::freeTcpPort();
        const std::string listening = "PORT=" + std::to_string(port) + "\n";
        auto p = std::make_unique<ChildProcess>(std::vector<std::string>{
            "x11vnc", "-display", xvnc.displayName(), "-rfbport", std::to_string(port), "-localhost", "-noipv6",
            "-nopw", "-forever", "-shared", "-norc", "-noxdamage", "-nowf", "-noscr", "-nocursor", "-nosel",
            "-noxrecord", "-nobell"});
        p->start();
        ASSERT_TRUE(corvane::test::waitUntil(
            [&] { return p->outputText().find(listening) != std::string::npos || !p->running(); },
            std::chrono::seconds(60)))
            << p->outputText();
        if (p->outputText().find(listening) != std::string::npos)
            x11vnc = std::move(p);
    }
    ASSERT_TRUE(x11vnc) << "x11vnc found no free port";

    ParsingClient client(port);
    ASSERT_NO_FATAL_FAILURE(client.handshake());
    client.setEncodings(6);
    ASSERT_TRUE(client.fullUpdate()) << client.updater->lastError().toStdString();
    EXPECT_EQ(drawing.differences(*client.fb), 0);
    ASSERT_TRUE(client.fullUpdate()) << client.updater->lastError().toStdString();
    EXPECT_EQ(drawing.differences(*client.fb), 0);

    EXPECT_TRUE(client.forwardedEqualsReceived());
    const Census c = census(client.viewer.received);
    EXPECT_TRUE(c.wellFormed);
    // Several zlib rectangles in a row, decoded on one stream.
    EXPECT_GE(c.zlib, 2);
    EXPECT_EQ(c.raw, 0);
}
