// One engine in a process of its own, for tests that must give it another
// view of the system than their own (a network or mount namespace): signs in
// and prints every state report and log line until SIGTERM or SIGINT.
//   corvane_signin_probe USER PASSWORD METHOD
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include "EngineTestSupport.h"
#include "JingleEngine.h"

namespace {

const char kUsage[] =
    "usage: %s USER PASSWORD METHOD\n"
    "Signs in as USER (a full account JID) with the connection method METHOD\n"
    "(\"JingleConnectionXMPP\", \"JingleConnectionHTTPS\" or \"JingleConnectionHTTP\")\n"
    "and prints \"state STATE ERROR\" for each report, \"signed in as JID\" once\n"
    "signed in, and the engine's log lines, until SIGTERM or SIGINT.\n"
    "  -h, --help   print this help and exit\n";

std::mutex outMu;

void printLine(const std::string& line)
{
    std::lock_guard<std::mutex> lock(outMu);
    std::cout << line << std::endl;
}

class PrintingDelegate : public corvane::test::RecordingDelegate {
public:
    void watch(JingleEngine* engine)
    {
        engine_ = engine;
        attach(engine);
    }
    void OnLoginStateChange() override
    {
        RecordingDelegate::OnLoginStateChange();
        printLine("state " + std::to_string(engine_->GetLoginState()) + " " + std::to_string(engine_->GetError()));
        if (engine_->GetLoginState() == JingleLoginStateSignedIn)
            printLine("signed in as " + engine_->GetJID().Str());
    }
    void OnLog(std::string text) override
    {
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        printLine("log " + text);
        RecordingDelegate::OnLog(std::move(text));
    }

private:
    JingleEngine* engine_ = nullptr;
};

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf(kUsage, argv[0]);
            return 0;
        }
        if (argv[i][0] == '-' && argv[i][1] != '\0') {
            std::fprintf(stderr, "%s: unknown option %s\n", argv[0], argv[i]);
            std::fprintf(stderr, kUsage, argv[0]);
            return 2;
        }
    }
    if (argc != 4) {
        std::fprintf(stderr, kUsage, argv[0]);
        return 2;
    }
    // Blocked before the engine thread starts, so that only sigwait takes them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    PrintingDelegate delegate; // outlives the engine
    {
        JingleEngine engine(&delegate);
        delegate.watch(&engine);
        corvane::test::configureEngine(engine, argv[1], argv[2], argv[3]);
        engine.SetLoginTarget(JingleLoginTargetStaySignedIn);
        int sig = 0;
        sigwait(&stop, &sig);
    }
    return 0;
}
