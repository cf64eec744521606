#pragma once

#include "ProxyConsumer.h"
#include "RectReader.h"

#include <cstdint>
#include <memory>

class RawReader;
class ZlibReader;

// RFC 6143 7.6.1: FramebufferUpdate header.
struct rfbFramebufferUpdateMsg {
    std::uint8_t type = 0;
    std::uint8_t pad = 0;
    std::uint16_t nRects = 0;
};

// RFC 6143 7.6.2: SetColourMapEntries header.
struct rfbSetColourMapEntriesMsg {
    std::uint8_t type = 0;
    std::uint8_t pad = 0;
    std::uint16_t firstColour = 0;
    std::uint16_t nColours = 0;
};

// Parses the server-to-client half of an RFB connection after ServerInit,
// forwards each message's bytes to the client as soon as they are parsed, and
// draws Raw and zlib rectangles into the frame buffer.
//
// Only Raw and zlib have readers. Any other encoding that carries data
// (CopyRect, RRE, Hextile, Tight, ZlibHex, ZRLE, the cursor shapes) stops the
// parser with streamError() at its header: with no reader its data could not
// be skipped, and everything after it would be read as messages. A client
// that uses this parser asks for Raw and zlib only.
//
// States: 0 message type, 1 update header, 2 rectangle header, 3 rectangle
// data, 4 cut text header, 5 cut text, 6 colour map header, 7 colour map entries.
class FrameBufferUpdater : public ProxyConsumer {
public:
    // Longer cut text than this stops the parser rather than being gathered.
    static constexpr std::uint32_t kMaxCutTextLength = 64 * 1024 * 1024;

    FrameBufferUpdater();
    ~FrameBufferUpdater() override;

    bool consumeBytes(const char* bytes, int length) override;
    void handleColorMapEntryData(const char* bytes, int length);
    void reportReceivedBytes(int count) override;

    std::uint32_t type() const { return _type; }
    int rectsLeft() const { return _rectsLeft; }
    bool gotFirstUpdate() const { return _gotFirstUpdate; }
    const rfbFramebufferUpdateRectHeader& rectHeader() const { return fburh; }
    RectReader* rectReader() const { return _rectReader; }
    // Updates that ended, for tests and tools.
    int updatesCompleted() const { return _updatesCompleted; }

private:
    bool handleMessageType(const char* bytes);
    bool handleRectHeader(const char* bytes);
    bool handleRectData(const char* bytes, int length);
    void rectDone();

    rfbFramebufferUpdateMsg fbum;
    std::uint32_t _type = 0;
    int _rectsLeft = 0;
    rfbFramebufferUpdateRectHeader fburh;
    bool _gotFirstUpdate = false;
    int _updatesCompleted = 0;
    RectReader* _rectReader = nullptr;
    std::unique_ptr<RectReader> rawReader;
    std::unique_ptr<RectReader> zlibReader;
    std::unique_ptr<RectReader> richReader;
    std::unique_ptr<RectReader> hextileReader;
    std::unique_ptr<RectReader> rreReader;
    std::unique_ptr<RectReader> zlibHexReader;
    std::unique_ptr<RectReader> zrleReader;
    std::unique_ptr<RectReader> copyRectReader;
    std::unique_ptr<RectReader> tightReader;
    rfbSetColourMapEntriesMsg cme;
};
