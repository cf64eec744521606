/*
 * Decodes one zlib rectangle in two steps. The caller first hands over the 4-byte big-endian
 * length, then that many compressed bytes, which are inflated into newbuffer and copied into the
 * frame buffer. The z_stream is initialized once and kept for later rectangles, because the stream
 * carries on between them. _state goes from 0 (length) to 1 (data) to kStateRectDone.
 */
#include "ZlibReader.h"

#include "FrameBuffer.h"
#include "Logger.h"

#include <QtEndian>


ZlibReader::ZlibReader() = default;

ZlibReader::~ZlibReader()
{
    if (initialized && inflateEnd(&stream) != Z_OK)
        Logger::sharedLogger()->error(QStringLiteral("zlib inflate bad"));
}

void ZlibReader::initReader(const rfbFramebufferUpdateRectHeader& header)
{
    RectReader::initReader(header);
    if (!checkDrawable())
        return;
    // State 0 with 4 expected bytes asks the caller for the length word first.
    _state = 0;
    _expectedLength = 4;
    serverBPP = _frameBuffer->serverBytesPerPixel();
    // initTried keeps a failed inflateInit from being retried for each rectangle.
    if (!initTried) {
        initTried = true;
        if (inflateInit(&stream) != Z_OK) {
            Logger::sharedLogger()->error(QStringLiteral("error initializing zlib stream"));
        } else {
            _capacity = 131072;
            newbuffer = QByteArray(_capacity, '\0');
            initialized = true;
        }
    }
    // Inflating into a stream that never came up would touch freed state.
    if (!initialized)
        streamError(QStringLiteral("No zlib stream"));
}

bool ZlibReader::consumeBytes(const char* bytes, int length)
{
    // For example, 64x32 pixels at 4 bytes each need 8192 bytes, so at most 8192 + 1024 + 4096 =
    // 13312 compressed bytes are accepted.
    const qint64 need = qint64(fburh.w) * fburh.h * serverBPP;
    if (_state == 0) {
        const quint32 compressed = qFromBigEndian<quint32>(bytes);
        // The check comes before the length is handed back as _expectedLength, so the caller never
        // buffers an oversized payload.
        if (qint64(compressed) > maxCompressedLength(need)) {
            streamError(QStringLiteral("zlib length too large for the rectangle"));
            return false;
        }
        _state = 1;
        _expectedLength = std::int32_t(compressed);
        return true;
    }
    // The capacity doubles until it fits: a need of 300000 grows 131072 to 262144, then to 524288.
    // Old contents are dropped.
    while (_capacity < need) {
        _capacity *= 2;
        newbuffer = QByteArray(_capacity, '\0');
    }
    if (!inflateRect(bytes, length, need))
        return false;
    getRectFromBuffer(newbuffer.constData(), need, _frameBuffer, fburh);
    _state = kStateRectDone;
    _expectedLength = 0;
    return true;
}

bool ZlibReader::inflateRect(const char* bytes, int length, qint64 need)
{
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes));
    stream.avail_in = uInt(length);
    // Room for the rectangle and no more, so that extra output shows.
    stream.next_out = reinterpret_cast<Bytef*>(newbuffer.data());
    stream.avail_out = uInt(need);
    // Inflate is skipped when there is neither input nor output. Z_BUF_ERROR with all input used
    // only means no progress was possible.
    const int rc = length > 0 || need > 0 ? inflate(&stream, Z_SYNC_FLUSH) : Z_OK;
    if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && stream.avail_in == 0))
        Logger::sharedLogger()->error(QStringLiteral("zlib inflate bad!"));
    bool more = stream.avail_out == 0 && stream.avail_in > 0;
    // The output is exactly full. A one-byte probe that zlib still fills shows data beyond the
    // rectangle.
    if (!more && stream.avail_out == 0 && rc == Z_OK) {
        // The rectangle is full; anything zlib still holds is output beyond it.
        Bytef probe;
        stream.next_out = &probe;
        stream.avail_out = 1;
        inflate(&stream, Z_SYNC_FLUSH);
        more = stream.avail_out == 0;
    }
    // Clearing the input keeps the stream from holding a pointer to the caller's bytes.
    stream.next_in = nullptr;
    stream.avail_in = 0;
    if (more) {
        streamError(QStringLiteral("zlib data inflates beyond the rectangle"));
        return false;
    }
    return true;
}
