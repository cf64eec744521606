#pragma once

#include "RectReader.h"

// The cursor-shape pseudo-rectangle (-239): width x height server pixels and a
// bit mask of height rows of (width + 7) / 8 bytes. Read and dropped.
class RichCursorReader : public RectReader {
public:
    // A cursor larger than this is no cursor; the reader stops instead.
    static constexpr qint64 kMaxCursorBytes = 16 * 1024 * 1024;

    void initReader(const rfbFramebufferUpdateRectHeader& header) override;
    bool consumeBytes(const char* bytes, int length) override;
};
