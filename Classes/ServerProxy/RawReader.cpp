#include "RawReader.h"

void RawReader::initReader(const rfbFramebufferUpdateRectHeader& header)
{
    RectReader::initReader(header);
    if (!checkDrawable())
        return;
    // Inside the frame buffer, so no larger than its pixels: fits 32 bits.
    _expectedLength = std::int32_t(pixelBytes());
}

bool RawReader::consumeBytes(const char* bytes, int length)
{
    getRectFromBuffer(bytes, length, _frameBuffer, fburh);
    _state = kStateRectDone;
    _expectedLength = 0;
    return true;
}
