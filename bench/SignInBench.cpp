// How long a sign-in takes: from setting the target 2 to the report of state 1,
// against a local prosody, for STARTTLS and direct TLS. The median of 20 each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "JingleEngine.h"
#include "ProsodyServer.h"
#include "TestCA.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace corvane::test;

// The run count is even, so report takes the median as the mean of the two middle sorted values,
// the 10th and 11th of 20.
constexpr int kRuns = 20;
const char kPassword[] = "bench-pw-4Kq";

// Milliseconds of each sign-in; empty when one failed.
std::vector<double> measure(JingleEngine& engine, RecordingDelegate& rec, const char* method, uint16_t port)
{
    ::setenv("CORVANE_XMPP_PORT", std::to_string(port).c_str(), 1);
    // The connection type is set once per method, before the loop, and the port comes from the
    // environment variable set just above.
    engine.SetValueForKey(method, "JingleKVConnectionType");
    std::vector<double> ms;
    for (int i = 0; i < kRuns; ++i) {
        // The report count is taken before the target changes, so waitForState only looks at
        // reports that come after it, not an earlier state 1.
        size_t from = rec.reports().size();
        auto start = Clock::now();
        engine.SetLoginTarget(JingleLoginTargetStaySignedIn);
        // A sign-in that fails to reach state 1 within 30 seconds discards every timing for this
        // method, and report prints "failed".
        if (!rec.waitForState(JingleLoginStateSignedIn, 0, 30s, from))
            return {};
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // Sign-out is not timed but is awaited, so each sign-in starts from the signed-out state.
        from = rec.reports().size();
        engine.SetLoginTarget(JingleLoginTargetSignedOut);
        if (!rec.waitForState(JingleLoginStateSignedOut, -1, 30s, from))
            return {};
    }
    return ms;
}

void report(const char* method, std::vector<double> ms)
{
    if (ms.empty()) {
        std::printf("%-24s failed\n", method);
        return;
    }
    std::sort(ms.begin(), ms.end());
    // The mean of the two middle elements; with fewer than two timings the index would underflow,
    // but measure returns either all 20 timings or none.
    double median = (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
    std::printf("%-24s median %7.1f ms   min %7.1f ms   max %7.1f ms   (%zu sign-ins)\n", method, median, ms.front(),
                ms.back(), ms.size());
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("usage: %s [--help]\n"
                        "Starts a private prosody on 127.0.0.1 and prints the median, minimum and maximum of\n"
                        "%d sign-ins (target 2 to state 1) with STARTTLS and with direct TLS.\n",
                        argv[0], kRuns);
            return 0;
        }
        std::fprintf(stderr, "%s: unknown argument '%s' (try --help)\n", argv[0], argv[i]);
        return 2;
    }
    TestCA::instance();
    ProsodyOptions options;
    options.accounts = {{"bench", kPassword}};
    ProsodyServer server(options);
    server.start();
    ::setenv("CORVANE_XMPP_HOST", "127.0.0.1", 1);

    RecordingDelegate rec;
    JingleEngine engine(&rec);
    rec.attach(&engine);
    configureEngine(engine, "bench@localhost", kPassword, "JingleConnectionXMPP");

    std::printf("Sign-in time, target 2 to state 1, against prosody on 127.0.0.1:\n");
    // STARTTLS goes to prosody's c2s port and direct TLS to its direct-TLS port, each measured
    // over 20 sign-ins.
    report("JingleConnectionXMPP", measure(engine, rec, "JingleConnectionXMPP", server.c2sPort()));
    report("JingleConnectionHTTPS", measure(engine, rec, "JingleConnectionHTTPS", server.directTlsPort()));
    return 0;
}
