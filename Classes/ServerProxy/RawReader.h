#pragma once

#include "RectReader.h"

// RFC 6143 7.7.1 Raw: width x height server pixels, copied into the mirror.
class RawReader : public RectReader {
public:
    void initReader(const rfbFramebufferUpdateRectHeader& header) override;
    bool consumeBytes(const char* bytes, int length) override;
};
