#pragma once
// Hand-built RFB server messages (RFC 6143, 7.6) and a zlib deflater for the
// parser tests, the fuzz seeds and the benchmark.

#include "FrameBuffer.h"
#include "FrameBufferUpdater.h"

#include <QByteArray>
#include <QtEndian>

#include <zlib.h>

namespace rfbtest {

inline QByteArray be16(quint16 v)
{
    QByteArray b(2, '\0');
    qToBigEndian(v, b.data());
    return b;
}

inline QByteArray be32(quint32 v)
{
    QByteArray b(4, '\0');
    qToBigEndian(v, b.data());
    return b;
}

// ServerInit without the name: 32 bpp true colour, red at 16, green 8, blue 0.
inline QByteArray serverInit(quint16 w, quint16 h, quint8 bpp = 32, bool trueColour = true, quint16 max = 255,
                             quint8 rs = 16, quint8 gs = 8, quint8 bs = 0, quint16 gmax = 0, quint16 bmax = 0)
{
    QByteArray b = be16(w) + be16(h);
    b += char(bpp);
    b += char(bpp == 32 ? 24 : bpp);
    b += char(0);
    b += char(trueColour ? 1 : 0);
    b += be16(max) + be16(gmax ? gmax : max) + be16(bmax ? bmax : max);
    b += char(rs);
    b += char(gs);
    b += char(bs);
    b += QByteArray(3, '\0');
    b += be32(0);
    return b;
}

inline rfbServerInitMsg sim(const QByteArray& wire)
{
    return rfbServerInitMsg::fromWire(wire.constData());
}

inline QByteArray updateHeader(quint16 rects)
{
    return QByteArray(2, '\0') + be16(rects);
}

inline QByteArray rectHeader(quint16 x, quint16 y, quint16 w, quint16 h, qint32 encoding)
{
    return be16(x) + be16(y) + be16(w) + be16(h) + be32(quint32(encoding));
}

inline QByteArray cutText(const QByteArray& text)
{
    return QByteArray("\x03\x00\x00\x00", 4) + be32(quint32(text.size())) + text;
}

// One zlib stream, each piece ending in a sync flush, as a server writes it.
class Deflater {
public:
    Deflater() { deflateInit(&_z, Z_DEFAULT_COMPRESSION); }
    ~Deflater() { deflateEnd(&_z); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    QByteArray compress(const QByteArray& in)
    {
        QByteArray out(int(deflateBound(&_z, uLong(in.size()))) + 64, '\0');
        _z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.constData()));
        _z.avail_in = uInt(in.size());
        _z.next_out = reinterpret_cast<Bytef*>(out.data());
        _z.avail_out = uInt(out.size());
        deflate(&_z, Z_SYNC_FLUSH);
        out.resize(out.size() - qsizetype(_z.avail_out));
        return out;
    }

private:
    z_stream _z{};
};

inline QByteArray zlibRect(quint16 x, quint16 y, quint16 w, quint16 h, const QByteArray& compressed)
{
    return rectHeader(x, y, w, h, 6) + be32(quint32(compressed.size())) + compressed;
}

// Keeps every byte the parser forwards.
class RecordingUpdater : public FrameBufferUpdater {
public:
    QByteArray forwarded;

protected:
    void didPassThrough(const char* bytes, int length) override { forwarded.append(bytes, length); }
};

inline quint32 pixel32(const FrameBuffer& fb, int x, int y)
{
    return qFromLittleEndian<quint32>(fb.buffer().constData() + (qsizetype(y) * fb.width() + x) * 4);
}

} // namespace rfbtest
