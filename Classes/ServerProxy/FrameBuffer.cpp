/*
 * Builds the client-side mirror of a VNC framebuffer from a parsed ServerInit message. fromWire()
 * unpacks the 24 wire bytes into host order. The constructor then picks the client pixel size and
 * component width from the server's pixel format and fills the 16-bit table for 8-bit true colour.
 * It allocates a zeroed buffer only when the format and size pass its checks; every early return
 * leaves isValid() false and the buffer empty.
 */
#include "FrameBuffer.h"

#include <QtEndian>

#include <algorithm>

// The caller must supply at least kWireSize bytes; no length is checked here. Both pad fields are
// kept as read.
rfbServerInitMsg rfbServerInitMsg::fromWire(const char* b)
{
    rfbServerInitMsg m;
    m.framebufferWidth = qFromBigEndian<quint16>(b);
    m.framebufferHeight = qFromBigEndian<quint16>(b + 2);
    m.format.bitsPerPixel = quint8(b[4]);
    m.format.depth = quint8(b[5]);
    m.format.bigEndian = quint8(b[6]);
    m.format.trueColour = quint8(b[7]);
    m.format.redMax = qFromBigEndian<quint16>(b + 8);
    m.format.greenMax = qFromBigEndian<quint16>(b + 10);
    m.format.blueMax = qFromBigEndian<quint16>(b + 12);
    m.format.redShift = quint8(b[14]);
    m.format.greenShift = quint8(b[15]);
    m.format.blueShift = quint8(b[16]);
    m.format.pad1 = quint8(b[17]);
    m.format.pad2 = qFromBigEndian<quint16>(b + 18);
    m.nameLength = qFromBigEndian<quint32>(b + 20);
    return m;
}

FrameBuffer::FrameBuffer(const QString& name, const rfbServerInitMsg& serverInit)
    : sim(serverInit)
    , _name(name)
{
    const int bpp = sim.format.bitsPerPixel;
    // Any other depth returns before _valid is set, so the frame buffer stays invalid with no
    // pixels.
    if (bpp != 8 && bpp != 16 && bpp != 32)
        return;
    // Component width follows the client pixel: 8 bits for 32-bit pixels and for colour-mapped
    // 8-bit (drawn as 32-bit), 5 bits for 16-bit and for 8-bit true colour (drawn as 16-bit).
    if (bpp == 32)
        _clientBitsPerComponent = 8;
    else if (bpp == 16)
        _clientBitsPerComponent = 5;
    else if (sim.format.trueColour)
        _clientBitsPerComponent = 5;
    else
        _clientBitsPerComponent = 8;
    if (bpp == 8 && sim.format.trueColour)
        initLowColorMap();
    // Worked in 64 bits: 65535 x 65535 x 4 is about 17.2 billion bytes, past both int and the 512
    // MiB cap, while 1920 x 1080 x 4 = 8294400 passes.
    const qint64 bytes = qint64(width()) * height() * clientBytesPerPixel();
    if (bytes > kMaxBufferBytes)
        return;
    _buffer = QByteArray(qsizetype(bytes), '\0');
    _valid = true;
}

int FrameBuffer::clientBytesPerPixel() const
{
    const int server = serverBytesPerPixel();
    if (server > 1)
        return server;
    return sim.format.trueColour ? 2 : 4;
}

void FrameBuffer::initLowColorMap()
{
    _lowColorMapTable.fill(0);
    const int bpc = _clientBitsPerComponent;
    // c is the top value of one client component, 31 when bpc is 5.
    const double c = double((1 << bpc) - 1);
    const int m = sim.format.redMax;
    if (m == 3) {
        // Two bits per component, red highest: the table index is the pixel.
        for (int r = 0; r <= 3; ++r)
            for (int g = 0; g <= 3; ++g)
                for (int b = 0; b <= 3; ++b) {
                    // For r = 2, g = 1, b = 3 with c = 31: rc = int(20.67) = 20, gc = 10, bc = 31,
                    // stored at index 32 + 4 + 3 = 39 as (20 << 10) | (10 << 5) | 31 = 20831.
                    const int rc = int(r / 3.0 * c), gc = int(g / 3.0 * c), bc = int(b / 3.0 * c);
                    _lowColorMapTable[size_t(r * 16 + g * 4 + b)] = quint16((rc << (2 * bpc)) | (gc << bpc) | bc);
                }
        return;
    }
    if (m == 1) {
        // One bit per component: a grey by the number of components lit.
        for (int r = 0; r <= 1; ++r)
            for (int g = 0; g <= 1; ++g)
                for (int b = 0; b <= 1; ++b) {
                    // r = 1, g = 0, b = 1 lights two of three, so v = int(2 / 3.0 * 31) = 20,
                    // stored at index 5.
                    const int v = int((r + g + b) / 3.0 * c);
                    _lowColorMapTable[size_t(r * 4 + g * 2 + b)] = quint16((v << (2 * bpc)) | (v << bpc) | v);
                }
        return;
    }
    // Any other 8-bit true-colour format (BGR233, for one): decode each pixel
    // byte with the format's own maxima and shifts, so every index is right.
    const rfbPixelFormat& f = sim.format;
    // A zero maximum yields a zero component instead of a division by zero.
    auto scale = [c](int value, int max) { return max > 0 ? int(double(value) / max * c) : 0; };
    for (int p = 0; p < 256; ++p) {
        // A shift of 8 or more would move the component out of the byte, so it reads as zero.
        const int r = f.redShift < 8 ? (p >> f.redShift) & f.redMax : 0;
        const int g = f.greenShift < 8 ? (p >> f.greenShift) & f.greenMax : 0;
        const int b = f.blueShift < 8 ? (p >> f.blueShift) & f.blueMax : 0;
        _lowColorMapTable[size_t(p)] = quint16((scale(std::min(r, int(f.redMax)), f.redMax) << (2 * bpc))
                                               | (scale(std::min(g, int(f.greenMax)), f.greenMax) << bpc)
                                               | scale(std::min(b, int(f.blueMax)), f.blueMax));
    }
}
