#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>

// RFC 6143 7.4: PIXEL_FORMAT, in host byte order once read.
struct rfbPixelFormat {
    std::uint8_t bitsPerPixel = 0;
    std::uint8_t depth = 0;
    std::uint8_t bigEndian = 0;
    std::uint8_t trueColour = 0;
    std::uint16_t redMax = 0;
    std::uint16_t greenMax = 0;
    std::uint16_t blueMax = 0;
    std::uint8_t redShift = 0;
    std::uint8_t greenShift = 0;
    std::uint8_t blueShift = 0;
    std::uint8_t pad1 = 0;
    std::uint16_t pad2 = 0;
};

// RFC 6143 7.3.2: ServerInit without the name, in host byte order once read.
struct rfbServerInitMsg {
    std::uint16_t framebufferWidth = 0;
    std::uint16_t framebufferHeight = 0;
    rfbPixelFormat format;
    std::uint32_t nameLength = 0;

    static constexpr int kWireSize = 24;
    // Reads the 24 big-endian bytes of the message.
    static rfbServerInitMsg fromWire(const char* bytes);
};

// The mirror of a VNC server's framebuffer: width x height pixels of the
// client's size (the server's when above one byte, else 16-bit for true colour
// and 32-bit for colour-mapped), zero at creation, with the tables that turn
// one-byte server pixels into client pixels.
//
// A ServerInit whose buffer would exceed kMaxBufferBytes, or whose bits per
// pixel are not 8, 16 or 32, gives an invalid frame buffer (no pixels); the
// parser stops at the first rectangle drawn into it.
class FrameBuffer {
public:
    static constexpr qint64 kMaxBufferBytes = 512LL * 1024 * 1024;

    FrameBuffer(const QString& name, const rfbServerInitMsg& sim);

    bool isValid() const { return _valid; }
    int serverBytesPerPixel() const { return (sim.format.bitsPerPixel + 7) / 8; }
    int clientBytesPerPixel() const;
    int clientBitsPerPixel() const { return 8 * clientBytesPerPixel(); }
    int width() const { return sim.framebufferWidth; }
    int height() const { return sim.framebufferHeight; }

    QByteArray& buffer() { return _buffer; }
    const QByteArray& buffer() const { return _buffer; }
    const rfbServerInitMsg& serverInit() const { return sim; }
    const QString& name() const { return _name; }
    int clientBitsPerComponent() const { return _clientBitsPerComponent; }
    std::array<std::uint32_t, 256>& colorMapTable() { return _colorMapTable; }
    const std::array<std::uint32_t, 256>& colorMapTable() const { return _colorMapTable; }
    const std::array<std::uint16_t, 256>& lowColorMapTable() const { return _lowColorMapTable; }

    // 8-bit true colour to 16-bit client pixels; see the source for the formats.
    void initLowColorMap();

private:
    QByteArray _buffer;
    rfbServerInitMsg sim;
    QString _name;
    int _clientBitsPerComponent = 8;
    std::array<std::uint32_t, 256> _colorMapTable{};
    // Indexed by the server's pixel byte, so every byte value has an entry.
    std::array<std::uint16_t, 256> _lowColorMapTable{};
    bool _valid = false;
};
