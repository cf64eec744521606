#pragma once

#include "RectReader.h"

#include <QByteArray>

#include <zlib.h>

// RFC 6143 7.7.2 zlib: a 4-byte length, then that many bytes of one zlib
// stream that runs across every zlib rectangle of the connection (each
// rectangle's part ends in a sync flush), inflating to Raw pixels.
//
// A length beyond what the rectangle can take compressed, or data that
// inflates to more than the rectangle, stops the reader with streamError().
class ZlibReader : public RectReader {
public:
    ZlibReader();
    ~ZlibReader() override;

    void initReader(const rfbFramebufferUpdateRectHeader& header) override;
    bool consumeBytes(const char* bytes, int length) override;

    // The largest compressed length accepted for a rectangle of need raw bytes:
    // deflate's worst case (stored blocks) plus the stream header and flush
    // markers, with room to spare.
    static qint64 maxCompressedLength(qint64 need) { return need + need / 8 + 4096; }
    int capacity() const { return _capacity; }

private:
    bool inflateRect(const char* bytes, int length, qint64 need);

    z_stream stream{};
    bool initialized = false;
    bool initTried = false;
    QByteArray newbuffer;
    int _capacity = 0;
    int serverBPP = 0;
};
