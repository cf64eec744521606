// Parse-and-forward throughput of the RFB parser on a recorded stream of Raw
// and zlib framebuffer updates, beside a plain copy of the same bytes in the
// same pieces, with the ratio. Run by hand:
//   rfb_parser_bench [--megabytes N] [--rounds N]
#include "DataConsumer.h"
#include "FrameBuffer.h"
#include "FrameBufferUpdater.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QtEndian>

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// A 1920x1080 frame splits into 1920/64 = 30 tiles across and 1080/64 = 16 tiles down, since
// integer division drops the last 56 rows, so each update carries 480 rectangles.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kTile = 64;
// Both the parser and the plain copy get the stream in pieces of this size, so the two timings see
// the same pieces; the last piece may be shorter.
constexpr qsizetype kPiece = 64 * 1024;

// RFB writes its integers in network byte order; for example, 1920 comes out as the bytes 0x07
// 0x80.
QByteArray be16(quint16 v)
{
    QByteArray b(2, '\0');
    qToBigEndian(v, b.data());
    return b;
}

QByteArray be32(quint32 v)
{
    QByteArray b(4, '\0');
    qToBigEndian(v, b.data());
    return b;
}

// Builds the 24 bytes (2+2+4+6+6+4) that rfbServerInitMsg::fromWire reads: width, height, the
// pixel-format fields with three colour maxima of 255, and a name length of zero, so no name
// follows.
QByteArray serverInit()
{
    return be16(kWidth) + be16(kHeight) + QByteArray("\x20\x18\x00\x01", 4) + be16(255) + be16(255) + be16(255)
        + QByteArray("\x10\x08\x00\x00\x00\x00", 6) + be32(0);
}

// A desktop-like tile: flat areas, edges and some noise.
QByteArray tilePixels(int tx, int ty, int frame)
{
    // The tile holds 64*64 pixels at 4 bytes each, 16384 bytes, and every pixel is written below,
    // so the uninitialised allocation is fully filled.
    QByteArray p(kTile * kTile * 4, Qt::Uninitialized);
    // The seed mixes the tile position and the frame number, so the noise pattern moves between
    // tiles and between frames.
    quint32 noise = quint32(tx * 7919 + ty * 104729 + frame * 31);
    for (int y = 0; y < kTile; ++y)
        for (int x = 0; x < kTile; ++x) {
            // A linear congruential step, which wraps modulo 2^32 because the arithmetic is
            // unsigned.
            noise = noise * 1664525u + 1013904223u;
            // Tiles where the column plus the frame number is odd get one flat colour. The others
            // get a gradient, with x*4 and y*4 (at most 252) in the upper bytes and a per-tile low
            // byte. The same tile therefore swaps between flat and gradient from frame to frame.
            quint32 v = ((tx + frame) & 1) ? 0x336699 : quint32((x * 4) << 16 | (y * 4) << 8 | ((tx * ty) & 0xff));
            // The top four bits are zero about once in sixteen steps, so roughly one pixel in
            // sixteen gets its 24 colour bits XORed with noise.
            if ((noise >> 28) == 0)
                v ^= noise & 0xffffff;
            qToLittleEndian(v, p.data() + (y * kTile + x) * 4);
        }
    return p;
}

// Full-screen updates of 64x64 tiles, alternating Raw and zlib (one stream
// for the whole recording, a sync flush per rectangle), until about bytes long.
QByteArray record(qint64 bytes)
{
    // The zero-initialised z_stream leaves zalloc, zfree and opaque null, so zlib uses its default
    // allocator. One stream serves the whole recording, so the compressed data of later rectangles
    // can refer back to earlier ones.
    z_stream z{};
    deflateInit(&z, Z_DEFAULT_COMPRESSION);
    QByteArray stream;
    QByteArray out;
    const int tilesX = kWidth / kTile, tilesY = kHeight / kTile;
    // The stream grows one whole frame at a time until it reaches at least the requested size, so
    // it can overshoot by up to one frame.
    for (int frame = 0; stream.size() < bytes; ++frame) {
        const bool zlib = frame % 2 == 1;
        // The FramebufferUpdate header: message type 0, a padding byte, then the rectangle count
        // of 480.
        stream += QByteArray(2, '\0') + be16(quint16(tilesX * tilesY));
        for (int ty = 0; ty < tilesY; ++ty)
            for (int tx = 0; tx < tilesX; ++tx) {
                // Each rectangle header holds x, y, width and height, then the encoding: 6 for
                // zlib or 0 for Raw.
                stream += be16(quint16(tx * kTile)) + be16(quint16(ty * kTile)) + be16(kTile) + be16(kTile)
                    + be32(zlib ? 6 : 0);
                const QByteArray pixels = tilePixels(tx, ty, frame);
                if (!zlib) {
                    stream += pixels;
                    continue;
                }
                // deflateBound plus a margin sizes the buffer so that one deflate call with a sync
                // flush can hold the whole tile's output.
                out.resize(qsizetype(deflateBound(&z, uLong(pixels.size()))) + 64);
                z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(pixels.constData()));
                z.avail_in = uInt(pixels.size());
                z.next_out = reinterpret_cast<Bytef*>(out.data());
                z.avail_out = uInt(out.size());
                // Z_SYNC_FLUSH pushes out all pending output and ends on a byte boundary without
                // ending the stream, so each rectangle's bytes can be inflated on arrival by a
                // reader that keeps the stream state.
                deflate(&z, Z_SYNC_FLUSH);
                // The bytes produced are the buffer size minus the space deflate left unused.
                const qsizetype n = out.size() - qsizetype(z.avail_out);
                // A zlib rectangle carries its compressed length as 4 bytes ahead of the data.
                stream += be32(quint32(n)) + out.left(n);
            }
    }
    deflateEnd(&z);
    return stream;
}

// The forwarding end: what the client connection would be handed.
class Forwarder : public FrameBufferUpdater {
public:
    // Only a reference to the sink is held, so the caller's QByteArray must outlive the Forwarder.
    explicit Forwarder(QByteArray& sink)
        : _sink(sink)
    {
    }
    qsizetype forwarded = 0;

protected:
    // Each forwarded piece is copied to the front of the sink, capped at the sink's size, so
    // forwarding costs a memcpy much as the plain copy does. The full length is added to forwarded
    // for the completeness check in main.
    void didPassThrough(const char* bytes, int length) override
    {
        std::memcpy(_sink.data(), bytes, size_t(std::min<qsizetype>(length, _sink.size())));
        forwarded += length;
    }

private:
    QByteArray& _sink;
};

double seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void usage(FILE* to)
{
    std::fprintf(to,
                 "usage: rfb_parser_bench [--megabytes N] [--rounds N]\n"
                 "  Parse-and-forward throughput of the RFB parser on a recorded stream of\n"
                 "  Raw and zlib updates (1920x1080, 32 bpp), beside a plain copy.\n"
                 "  --megabytes N  length of the recorded stream (default 256)\n"
                 "  --rounds N     passes over it; the best is reported (default 3)\n");
}

} // namespace

int main(int argc, char** argv)
{
    qint64 megabytes = 256;
    int rounds = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        }
        // A known option given as the last argument, with no value after it, falls through to the
        // unknown-argument error.
        if ((arg == "--megabytes" || arg == "--rounds") && i + 1 < argc) {
            // strtol returns 0 for text that is not a number, and the check below rejects it;
            // anything after the leading digits is ignored.
            const long value = std::strtol(argv[++i], nullptr, 10);
            if (value <= 0) {
                std::fprintf(stderr, "rfb_parser_bench: %s needs a positive number\n", arg.c_str());
                return 2;
            }
            if (arg == "--rounds")
                rounds = int(value);
            else
                megabytes = value;
            continue;
        }
        std::fprintf(stderr, "rfb_parser_bench: unknown argument %s\n", arg.c_str());
        usage(stderr);
        return 2;
    }
    // Turns off the parser's debug logging so that logging does not weigh on the timing.
    QLoggingCategory::setFilterRules(QStringLiteral("corvane.rfb.parser.debug=false"));

    const QByteArray stream = record(megabytes * 1024 * 1024);
    // Throughput divides by 10^6 bytes, while the requested length is counted in units of 2^20.
    const double mb = double(stream.size()) / 1e6;
    QByteArray sink(kWidth * kHeight * 4, '\0');
    double bestParse = 0, bestCopy = 0;
    for (int round = 0; round < rounds; ++round) {
        // Each round gets a fresh FrameBuffer, registered through DataConsumer before the updater
        // is made and unregistered after parsing. The registration therefore does not outlive fb
        // at the end of the loop body.
        FrameBuffer fb(QStringLiteral("bench"), rfbServerInitMsg::fromWire(serverInit().constData()));
        DataConsumer::setFrameBuffer(&fb);
        Forwarder updater(sink);
        Clock::time_point start = Clock::now();
        for (qsizetype at = 0; at < stream.size(); at += kPiece)
            updater.receiveBytes(stream.constData() + at, int(std::min(kPiece, stream.size() - at)));
        const double parse = seconds(start);
        DataConsumer::setFrameBuffer(nullptr);
        // A round counts only if every byte was forwarded and the parser is back in state 0;
        // otherwise its timing would not cover the full stream, and the benchmark stops with exit
        // code 1.
        if (updater.forwarded != stream.size() || updater.state() != 0) {
            std::fprintf(stderr, "rfb_parser_bench: the parser forwarded %lld of %lld bytes (%s)\n",
                         static_cast<long long>(updater.forwarded), static_cast<long long>(stream.size()),
                         qPrintable(updater.lastError()));
            return 1;
        }

        start = Clock::now();
        for (qsizetype at = 0; at < stream.size(); at += kPiece) {
            const qsizetype n = std::min(kPiece, stream.size() - at);
            // The copy offset wraps within the sink so that each 64 KiB write stays inside it. For
            // example, 8294400 - 65536 = 8228864, and an offset below that plus at most 65536
            // fits.
            std::memcpy(sink.data() + (at % (sink.size() - kPiece)), stream.constData() + at, size_t(n));
        }
        const double copy = seconds(start);
        // The best round is the highest throughput, so a slow outlier round does not count.
        bestParse = std::max(bestParse, mb / parse);
        bestCopy = std::max(bestCopy, mb / copy);
    }
    std::printf("recorded stream: %.1f MB of Raw and zlib updates, pieces of %lld bytes\n", mb,
                static_cast<long long>(kPiece));
    std::printf("parse and forward: %10.1f MB/s\n", bestParse);
    std::printf("plain copy:        %10.1f MB/s\n", bestCopy);
    // A ratio below 1 means parsing and forwarding run slower than the plain copy.
    std::printf("ratio (parse / copy): %.3f\n", bestParse / bestCopy);
    return 0;
}
