#pragma once

#include "DataConsumer.h"

#include <cstdint>

// RFC 6143 7.6.1: one rectangle's header, in host byte order once read.
struct rfbFramebufferUpdateRectHeader {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t w = 0;
    std::uint16_t h = 0;
    std::int32_t encoding = 0;

    static constexpr int kWireSize = 12;
    static rfbFramebufferUpdateRectHeader fromWire(const char* bytes);
};

// Decodes the data of one rectangle. initReader() makes it fresh for the next
// rectangle and sets the bytes it needs; it ends at state kStateRectDone. A
// reader that cannot take the rectangle (outside the frame buffer, a size no
// buffer can hold) stops with streamError() in initReader().
class RectReader : public DataConsumer {
public:
    virtual void initReader(const rfbFramebufferUpdateRectHeader& header);
    // Nothing to decode: done at once.
    bool consumeBytes(const char* bytes, int length) override;

    const rfbFramebufferUpdateRectHeader& header() const { return fburh; }

    // Whether the rectangle lies inside the frame buffer's pixels.
    static bool rectFits(const FrameBuffer* frameBuffer, const rfbFramebufferUpdateRectHeader& rect);
    // Copies packed server pixels of rect (srcLength bytes at src) into the
    // mirror at the rectangle's place, through the colour tables for one-byte
    // pixels. false, with nothing written, when the rectangle does not fit or
    // the source is short.
    static bool getRectFromBuffer(const char* src, qint64 srcLength, FrameBuffer* frameBuffer,
                                  const rfbFramebufferUpdateRectHeader& rect);
    // Row by row: packed source rows to destination rows of fbWidth pixels.
    static void copyRect(const rfbFramebufferUpdateRectHeader& rect, const char* src, char* dst, int bpp,
                         int fbWidth);
    // One pixel value over the rectangle; false when it does not fit.
    static bool fillRect(const rfbFramebufferUpdateRectHeader& rect, std::uint32_t color, FrameBuffer* frameBuffer);
    static bool fillTrueColorRect(const rfbFramebufferUpdateRectHeader& rect, std::uint32_t color,
                                  FrameBuffer* frameBuffer);

protected:
    // The frame buffer checks every drawing reader makes; streamError() when they fail.
    bool checkDrawable();
    // width x height x server bytes per pixel, in 64 bits.
    qint64 pixelBytes() const;

    rfbFramebufferUpdateRectHeader fburh;
};
