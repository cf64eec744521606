// Fuzzes what a VNC server can send after its ServerInit: the RFB parser reads
// the stream whole and again in pieces whose sizes the input chooses. Checks
// that both runs forward the same bytes, that what is forwarded is the start
// of the stream unchanged, and that both leave the same mirror; the
// sanitizers watch every write into it.
//
// Input: 24 bytes of ServerInit (the size taken modulo 129 in each direction,
// the pixel size chosen from 8, 16 and 32 bits), one byte that seeds the piece
// sizes, then the server's stream.
//
// Run: rfb_parser_fuzzer -max_total_time=60 fuzz/corpus/rfb_parser
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QLoggingCategory>
#include <QtEndian>

#include "DataConsumer.h"
#include "FrameBuffer.h"
#include "FrameBufferUpdater.h"

namespace {

class Recorder : public FrameBufferUpdater {
 public:
  QByteArray forwarded;

 protected:
  void didPassThrough(const char* bytes, int length) override { forwarded.append(bytes, length); }
};

struct Run {
  QByteArray forwarded;
  QByteArray mirror;
  int state;
};

Run Parse(const rfbServerInitMsg& sim, const QByteArray& stream, unsigned seed) {
  FrameBuffer fb(QStringLiteral("fuzz"), sim);
  DataConsumer::setFrameBuffer(&fb);
  Run run;
  {
    Recorder updater;
    if (seed == 0) {
      updater.receiveData(stream);
    } else {
      unsigned x = seed;
      for (qsizetype at = 0; at < stream.size();) {
        x = x * 1103515245u + 12345u;
        const qsizetype n = std::min<qsizetype>(stream.size() - at, 1 + (x >> 16) % 97);
        updater.receiveBytes(stream.constData() + at, int(n));
        at += n;
      }
    }
    run.forwarded = updater.forwarded;
    run.state = updater.state();
  }
  run.mirror = fb.buffer();
  DataConsumer::setFrameBuffer(nullptr);
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    QLoggingCategory::setFilterRules(QStringLiteral("corvane.rfb.parser.debug=false"));
    return true;
  }();
  (void)quiet;
  if (size < rfbServerInitMsg::kWireSize + 1) return 0;
  const char* bytes = reinterpret_cast<const char*>(data);
  rfbServerInitMsg sim = rfbServerInitMsg::fromWire(bytes);
  sim.framebufferWidth %= 129;
  sim.framebufferHeight %= 129;
  static const uint8_t kBits[] = {8, 16, 32};
  sim.format.bitsPerPixel = kBits[sim.format.bitsPerPixel % 3];
  const unsigned seed = 1 + static_cast<uint8_t>(bytes[rfbServerInitMsg::kWireSize]);
  const QByteArray stream(bytes + rfbServerInitMsg::kWireSize + 1,
                          qsizetype(size) - rfbServerInitMsg::kWireSize - 1);

  const Run whole = Parse(sim, stream, 0);
  const Run pieces = Parse(sim, stream, seed);
  if (!stream.startsWith(whole.forwarded)) std::abort();
  if (whole.forwarded != pieces.forwarded) std::abort();
  if (whole.mirror != pieces.mirror) std::abort();
  if (whole.state != pieces.state) std::abort();
  return 0;
}
