/*
 * Sizes the cursor pseudo-rectangle's payload from its header, as pixel bytes plus one bit-mask
 * row of (w + 7) / 8 bytes per line, refusing oversized ones.
 */
#include "RichCursorReader.h"

void RichCursorReader::initReader(const rfbFramebufferUpdateRectHeader& header)
{
    RectReader::initReader(header);
    const qint64 need = pixelBytes() + qint64(fburh.h) * ((fburh.w + 7) / 8);
    if (need > kMaxCursorBytes) {
        streamError(QStringLiteral("Cursor too large"));
        return;
    }
    _expectedLength = std::int32_t(need);
}

bool RichCursorReader::consumeBytes(const char*, int)
{
    _state = kStateRectDone;
    _expectedLength = 0;
    return true;
}
