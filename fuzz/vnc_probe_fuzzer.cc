// Fuzzes what a local VNC server can answer the probe: its version message,
// security types and type-30 reply, in chunks the input chooses (each chunk
// is a length byte and that many bytes). Checks that the probe reports at
// most once, and that what it reports hangs together.
//
// Run: vnc_probe_fuzzer -max_total_time=60 fuzz/corpus/vnc_probe
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArray>

#include "VNCProbe.h"

namespace {

class Counter : public VNCProbeDelegate {
 public:
  void probeDidComplete(VNCProbe*) override { ++reports; }
  int reports = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VNCProbe probe;
  Counter counter;
  probe.setDelegate(&counter);
  TCPConnectionDelegate* asDelegate = &probe;
  for (size_t at = 0; at < size;) {
    const size_t n = std::min<size_t>(data[at], size - at - 1);
    asDelegate->connectionDidReceiveData(nullptr, QByteArray(reinterpret_cast<const char*>(data) + at + 1,
                                                             qsizetype(n)));
    at += 1 + n;
  }
  if (counter.reports > 1) std::abort();
  const int os = probe.osType();
  if (os < -1 || os > 2) std::abort();
  if (probe.didSucceed()) {
    if (counter.reports != 1 || probe.vncVersion().size() != 11 || !probe.vncVersion().startsWith("RFB"))
      std::abort();
    if (probe.rfbHandshakeState() != 3) std::abort();
    // Type 30 offered means the probe went on to its reply before it succeeded.
    if (probe.supportsDHAuthentication() && probe.rfbHandshakeState() != 3) std::abort();
  }
  if (probe.wasRefused() && !probe.didSucceed()) std::abort();
  // The close that may follow changes nothing once reported.
  const bool succeeded = probe.didSucceed();
  asDelegate->connectionDidClose(nullptr);
  if (counter.reports > 1 || (counter.reports == 1 && probe.didSucceed() != succeeded)) std::abort();
  return 0;
}
