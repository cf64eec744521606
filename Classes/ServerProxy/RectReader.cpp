/*
 * Holds the drawing helpers that rectangle readers share, plus the base reader's reset and no-data
 * behaviour. initReader() clears buffered data, state and the wait flag before storing the header,
 * so one reader object can serve rectangle after rectangle. The static drawing helpers check
 * rectFits() first and write nothing when it fails. They place pixels at ((y + row) x frame buffer
 * width + x + col) x pixel size, in host byte order.
 */
#include "RectReader.h"

#include "FrameBuffer.h"

#include <QtEndian>

#include <cstring>

// Needs kWireSize bytes; encoding is read signed, so pseudo-encodings such as the cursor types
// come out negative.
rfbFramebufferUpdateRectHeader rfbFramebufferUpdateRectHeader::fromWire(const char* b)
{
    rfbFramebufferUpdateRectHeader h;
    h.x = qFromBigEndian<quint16>(b);
    h.y = qFromBigEndian<quint16>(b + 2);
    h.w = qFromBigEndian<quint16>(b + 4);
    h.h = qFromBigEndian<quint16>(b + 6);
    h.encoding = qFromBigEndian<qint32>(b + 8);
    return h;
}

void RectReader::initReader(const rfbFramebufferUpdateRectHeader& header)
{
    // Without the reset, bytes, state or a wait left from the previous rectangle would carry into
    // this one.
    resetData();
    setState(0);
    setNeedToWaitForUserInput(false);
    fburh = header;
}

bool RectReader::consumeBytes(const char*, int)
{
    _state = kStateRectDone;
    _expectedLength = 0;
    return true;
}

qint64 RectReader::pixelBytes() const
{
    // With no frame buffer the result is 0.
    const int bpp = _frameBuffer ? _frameBuffer->serverBytesPerPixel() : 0;
    return qint64(fburh.w) * fburh.h * bpp;
}

bool RectReader::rectFits(const FrameBuffer* fb, const rfbFramebufferUpdateRectHeader& r)
{
    // Sums in int, so x = 65000 with w = 1000 gives 66000 and fails instead of wrapping in 16
    // bits.
    return fb && fb->isValid() && int(r.x) + int(r.w) <= fb->width() && int(r.y) + int(r.h) <= fb->height();
}

bool RectReader::checkDrawable()
{
    if (!_frameBuffer || !_frameBuffer->isValid()) {
        streamError(QStringLiteral("No frame buffer to draw into"));
        return false;
    }
    if (!rectFits(_frameBuffer, fburh)) {
        streamError(QStringLiteral("Rectangle outside the framebuffer"));
        return false;
    }
    return true;
}

void RectReader::copyRect(const rfbFramebufferUpdateRectHeader& rect, const char* src, char* dst, int bpp,
                          int fbWidth)
{
    const size_t rowBytes = size_t(rect.w) * size_t(bpp);
    // For x = 10, y = 2, fbWidth = 100, bpp = 4, row 0 lands at (200 + 10) x 4 = 840 bytes.
    for (int row = 0; row < rect.h; ++row)
        std::memcpy(dst + ((size_t(rect.y) + size_t(row)) * size_t(fbWidth) + rect.x) * size_t(bpp),
                    src + size_t(row) * rowBytes, rowBytes);
}

bool RectReader::getRectFromBuffer(const char* src, qint64 srcLength, FrameBuffer* fb,
                                   const rfbFramebufferUpdateRectHeader& rect)
{
    if (!rectFits(fb, rect))
        return false;
    const int serverBpp = fb->serverBytesPerPixel();
    // The source is measured in server pixels; a 10 x 10 rectangle at 2 bytes each needs 200
    // bytes.
    if (srcLength < qint64(rect.w) * rect.h * serverBpp)
        return false;
    char* dst = fb->buffer().data();
    // Above one byte the client pixel equals the server pixel, so rows copy unchanged.
    if (serverBpp > 1) {
        copyRect(rect, src, dst, serverBpp, fb->width());
        return true;
    }
    const auto* pixels = reinterpret_cast<const quint8*>(src);
    const bool trueColour = fb->serverInit().format.trueColour;
    for (int row = 0; row < rect.h; ++row) {
        for (int col = 0; col < rect.w; ++col) {
            const quint8 p = pixels[size_t(row) * rect.w + size_t(col)];
            const size_t at = (size_t(rect.y) + size_t(row)) * size_t(fb->width()) + rect.x + size_t(col);
            // One-byte pixels widen: true colour goes through the 16-bit table into 2-byte slots,
            // colour-mapped through the 32-bit table into 4-byte slots.
            if (trueColour) {
                const quint16 v = fb->lowColorMapTable()[p];
                std::memcpy(dst + at * 2, &v, 2);
            } else {
                const quint32 v = fb->colorMapTable()[p];
                std::memcpy(dst + at * 4, &v, 4);
            }
        }
    }
    return true;
}

bool RectReader::fillRect(const rfbFramebufferUpdateRectHeader& rect, std::uint32_t color, FrameBuffer* fb)
{
    if (!rectFits(fb, rect))
        return false;
    // For one-byte servers, only the low byte of color indexes the table.
    if (fb->serverBytesPerPixel() == 1)
        color = fb->serverInit().format.trueColour ? fb->lowColorMapTable()[color & 0xff]
                                                   : fb->colorMapTable()[color & 0xff];
    return fillTrueColorRect(rect, color, fb);
}

bool RectReader::fillTrueColorRect(const rfbFramebufferUpdateRectHeader& rect, std::uint32_t color, FrameBuffer* fb)
{
    if (!rectFits(fb, rect))
        return false;
    const int bpp = fb->clientBytesPerPixel();
    char* dst = fb->buffer().data();
    for (int row = 0; row < rect.h; ++row)
        for (int col = 0; col < rect.w; ++col) {
            const size_t at = ((size_t(rect.y) + size_t(row)) * size_t(fb->width()) + rect.x + size_t(col)) * size_t(bpp);
            // Two-byte client pixels keep the low 16 bits of color.
            if (bpp == 2) {
                const quint16 v = quint16(color);
                std::memcpy(dst + at, &v, 2);
            } else if (bpp == 4) {
                std::memcpy(dst + at, &color, 4);
            } else {
                std::memcpy(dst + at, &color, size_t(bpp));
            }
        }
    return true;
}
