/*
 * Drives the server-to-client RFB parse as a state machine over consumeBytes(), forwarding each
 * piece through passThrough() once it is accepted. State 0 reads one type byte and, by returning
 * false, leaves it in place while raising expectedLength, so the next header state sees the whole
 * header including that byte. Rectangle data goes to the RectReader chosen by encoding. The
 * updater mirrors that reader's expectedLength until it reaches kStateRectDone, and rectDone()
 * then moves on to the next header or back to state 0. A stream error, including one raised by a
 * reader, stops the updater for good.
 */
#include "FrameBufferUpdater.h"

#include "FrameBuffer.h"
#include "RawReader.h"
#include "ZlibReader.h"

#include <QtEndian>

namespace {
// RFC 6143 7.6 server message types.
constexpr quint8 kFramebufferUpdate = 0;
constexpr quint8 kSetColourMapEntries = 1;
constexpr quint8 kBell = 2;
constexpr quint8 kServerCutText = 3;

// RFC 6143 7.7 encodings.
constexpr qint32 kRaw = 0;
constexpr qint32 kCopyRect = 1;
constexpr qint32 kRRE = 2;
constexpr qint32 kHextile = 5;
constexpr qint32 kZlib = 6;
constexpr qint32 kTight = 7;
constexpr qint32 kZlibHex = 8;
constexpr qint32 kZRLE = 16;
constexpr qint32 kXCursor = -240;
constexpr qint32 kRichCursor = -239;
// Pseudo-rectangles that carry no data.
constexpr qint32 kPointerPos = -232;
constexpr qint32 kNoDataPseudo = -208;
} // namespace

// Only the Raw and zlib slots are filled; the other reader pointers stay null, which
// handleRectHeader() turns into an error.
FrameBufferUpdater::FrameBufferUpdater()
    : rawReader(std::make_unique<RawReader>())
    , zlibReader(std::make_unique<ZlibReader>())
{
    _expectedLength = 1;
    _state = 0;
}

FrameBufferUpdater::~FrameBufferUpdater() = default;

bool FrameBufferUpdater::consumeBytes(const char* bytes, int length)
{
    switch (_state) {
    case 0:
        return handleMessageType(bytes);
    case 1:
        // bytes[0] is the type byte left in place by handleMessageType(), so all four header bytes
        // are forwarded together.
        fbum.type = quint8(bytes[0]);
        fbum.pad = quint8(bytes[1]);
        fbum.nRects = qFromBigEndian<quint16>(bytes + 2);
        _rectsLeft = fbum.nRects;
        passThrough(bytes, 4);
        // An update with zero rectangles counts as completed here but, unlike rectDone(), does not
        // set _gotFirstUpdate.
        if (_rectsLeft == 0) {
            ++_updatesCompleted;
            _state = 0;
            _expectedLength = 1;
        } else {
            _state = 2;
            _expectedLength = rfbFramebufferUpdateRectHeader::kWireSize;
        }
        return true;
    case 2:
        return handleRectHeader(bytes);
    case 3:
        return handleRectData(bytes, length);
    case 4: {
        // The length follows the type byte and three pad bytes; the 64 MiB cap keeps the int32
        // cast below non-negative.
        const quint32 textLength = qFromBigEndian<quint32>(bytes + 4);
        if (textLength > kMaxCutTextLength) {
            streamError(QStringLiteral("Cut text too long"));
            return false;
        }
        passThrough(bytes, 8);
        _state = 5;
        _expectedLength = std::int32_t(textLength);
        return true;
    }
    case 5:
        passThrough(bytes, length);
        _state = 0;
        _expectedLength = 1;
        return true;
    case 6:
        cme.type = quint8(bytes[0]);
        cme.pad = quint8(bytes[1]);
        cme.firstColour = qFromBigEndian<quint16>(bytes + 2);
        cme.nColours = qFromBigEndian<quint16>(bytes + 4);
        // The table has 256 entries; an index past 255 is no 8-bit colour.
        if (int(cme.firstColour) + int(cme.nColours) > 256) {
            // 250 + 10 = 260 lands here, while 246 + 10 = 256 ends at index 255 and passes.
            streamError(QStringLiteral("Colour map index past 255"));
            return false;
        }
        passThrough(bytes, 6);
        _state = 7;
        // Each entry is three 16-bit components, so 256 colours need 1536 bytes.
        _expectedLength = 6 * std::int32_t(cme.nColours);
        return true;
    case 7:
        // Entries are decoded before forwarding; with no frame buffer the decode does nothing, but
        // the bytes still go to the client.
        handleColorMapEntryData(bytes, length);
        passThrough(bytes, length);
        _state = 0;
        _expectedLength = 1;
        return true;
    default:
        streamError(QStringLiteral("Bad parser state"));
        return false;
    }
}

bool FrameBufferUpdater::handleMessageType(const char* bytes)
{
    _type = quint8(bytes[0]);
    switch (_type) {
    case kFramebufferUpdate:
        _state = 1;
        _expectedLength = 4;
        return false;
    case kSetColourMapEntries:
        _state = 6;
        _expectedLength = 6;
        return false;
    case kServerCutText:
        _state = 4;
        _expectedLength = 8;
        return false;
    // Bell has no body: its one byte is forwarded and taken, and the parser stays in state 0.
    case kBell:
        passThrough(bytes, 1);
        _expectedLength = 1;
        return true;
    default:
        // The unknown byte is forwarded before the parser stops.
        passThrough(bytes, 1);
        streamError(QStringLiteral("Unknown server message"));
        return false;
    }
}

bool FrameBufferUpdater::handleRectHeader(const char* bytes)
{
    fburh = rfbFramebufferUpdateRectHeader::fromWire(bytes);
    std::unique_ptr<RectReader>* slot = nullptr;
    switch (fburh.encoding) {
    case kRaw: slot = &rawReader; break;
    case kZlib: slot = &zlibReader; break;
    // These pseudo-rectangles leave slot null, so reader is null, expectedLength becomes 0 and
    // handleRectData() ends the rectangle with no data.
    case kPointerPos:
    case kNoDataPseudo: break;
    case kCopyRect: slot = &copyRectReader; break;
    case kRRE: slot = &rreReader; break;
    case kHextile: slot = &hextileReader; break;
    case kTight: slot = &tightReader; break;
    case kZlibHex: slot = &zlibHexReader; break;
    case kZRLE: slot = &zrleReader; break;
    case kXCursor:
    case kRichCursor: slot = &richReader; break;
    default:
        streamError(QStringLiteral("Unknown encoding"));
        return false;
    }
    if (slot && !*slot) {
        // No reader to measure its data: going on would read pixels as messages.
        streamError(QStringLiteral("Unsupported encoding"));
        return false;
    }
    RectReader* reader = slot ? slot->get() : nullptr;
    if (reader) {
        // Readers are reused across rectangles. initReader() resets them and may stop them itself,
        // for a rectangle outside the frame buffer for one, and the updater then adopts the
        // reader's error text.
        reader->initReader(fburh);
        if (reader->state() == kStateStopped) {
            streamError(reader->lastError());
            return false;
        }
    }
    // The header reaches the client only after a reader has accepted it, so a rejected rectangle
    // forwards nothing of itself.
    passThrough(bytes, rfbFramebufferUpdateRectHeader::kWireSize);
    _rectReader = reader;
    _state = 3;
    _expectedLength = reader ? reader->expectedLength() : 0;
    return true;
}

bool FrameBufferUpdater::handleRectData(const char* bytes, int length)
{
    if (!_rectReader) {
        rectDone();
        return true;
    }
    // The reader decodes straight from the updater's gathered bytes.
    const bool took = _rectReader->consumeBytes(bytes, length);
    if (_rectReader->state() == kStateStopped) {
        streamError(_rectReader->lastError());
        return false;
    }
    // A reader asking for more has raised its expectedLength; the updater copies it and returns
    // false, so the bytes stay until that many have arrived.
    if (!took) {
        _expectedLength = _rectReader->expectedLength();
        return false;
    }
    // Only taken bytes are forwarded, so the client sees each chunk once.
    passThrough(bytes, length);
    if (_rectReader->state() == kStateRectDone)
        rectDone();
    else
        _expectedLength = _rectReader->expectedLength();
    return true;
}

void FrameBufferUpdater::rectDone()
{
    _rectReader = nullptr;
    // With nRects = 3, the third call here brings _rectsLeft to 0 and ends the update.
    if (--_rectsLeft > 0) {
        _state = 2;
        _expectedLength = rfbFramebufferUpdateRectHeader::kWireSize;
        return;
    }
    _gotFirstUpdate = true;
    ++_updatesCompleted;
    _state = 0;
    _expectedLength = 1;
}

void FrameBufferUpdater::handleColorMapEntryData(const char* bytes, int length)
{
    if (!_frameBuffer)
        return;
    const int b = _frameBuffer->clientBitsPerComponent();
    auto& table = _frameBuffer->colorMapTable();
    // 6 * i + 5 < length keeps every read inside a whole entry, so a short buffer ends the loop
    // rather than reading past it.
    for (int i = 0; i < cme.nColours && 6 * i + 5 < length; ++i) {
        const size_t index = size_t(cme.firstColour) + size_t(i);
        if (index >= table.size())
            break;
        // The high byte of each 16-bit component.
        const quint32 red = quint8(bytes[6 * i]);
        const quint32 green = quint8(bytes[6 * i + 2]);
        const quint32 blue = quint8(bytes[6 * i + 4]);
        // With b = 8, high bytes 255, 128, 0 pack as (255 << 16) | (128 << 8) | 0 = 16744448.
        table[index] = (red << (2 * b)) | (green << b) | blue;
    }
}

// The received count is ignored.
void FrameBufferUpdater::reportReceivedBytes(int) {}
