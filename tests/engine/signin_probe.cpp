// One engine in a process of its own, for tests that must give it another
// view of the system than their own (a network or mount namespace): signs in
// and prints every state report and log line until SIGTERM or SIGINT.
//   corvane_signin_probe USER PASSWORD METHOD
#include <csignal>
#include <iostream>
#include <mutex>
#include <string>

#include "EngineTestSupport.h"
#include "JingleEngine.h"
#include "TestProgram.h"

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
    if (int code = corvane::test::checkProgramArguments(argc, argv, kUsage, 3); code >= 0)
        return code;
    sigset_t stop = corvane::test::blockStopSignals();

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
