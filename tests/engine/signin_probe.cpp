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

// The help text is also the contract for what the probe prints: state reports, the signed-in JID,
// connection failures and log lines, one per output line.
const char kUsage[] =
    "usage: %s USER PASSWORD METHOD\n"
    "Signs in as USER (a full account JID) with the connection method METHOD\n"
    "(\"JingleConnectionXMPP\", \"JingleConnectionHTTPS\" or \"JingleConnectionHTTP\")\n"
    "and prints \"state STATE ERROR\" for each report, \"signed in as JID\" once\n"
    "signed in, \"failure KIND HOST port PORT address ADDRESS STARTTLS\" for each\n"
    "connection failure (STARTTLS: \"starttls-only\" when the domain has SRV records\n"
    "for STARTTLS only, else \"-\"), and the engine's log lines, until SIGTERM or\n"
    "SIGINT.\n"
    "  -h, --help   print this help and exit\n";

std::mutex outMu;

// The whole line and its flush happen under outMu, so lines from different callers never
// interleave on stdout.
void printLine(const std::string& line)
{
    std::lock_guard<std::mutex> lock(outMu);
    // std::endl flushes at once, so a test reading the probe's output through a pipe sees each
    // line as soon as it is printed.
    std::cout << line << std::endl;
}

// Gives a fixed text for each failure kind for the "failure" line; a value outside the listed
// cases prints "?".
const char* kindName(ServerFailure::Kind kind)
{
    switch (kind) {
    case ServerFailure::kNone: return "none";
    case ServerFailure::kNameNotFound: return "name-not-found";
    case ServerFailure::kNameLookupFailed: return "name-lookup-failed";
    case ServerFailure::kNoService: return "no-service";
    case ServerFailure::kRefused: return "refused";
    case ServerFailure::kTimedOut: return "timed-out";
    case ServerFailure::kNoAnswer: return "no-answer";
    case ServerFailure::kConnectFailed: return "connect-failed";
    case ServerFailure::kClosed: return "closed";
    case ServerFailure::kNotTls: return "not-tls";
    case ServerFailure::kTlsFailed: return "tls-failed";
    case ServerFailure::kUntrustedCertificate: return "untrusted-certificate";
    case ServerFailure::kCertificateForAnotherName: return "certificate-for-another-name";
    case ServerFailure::kCertificateRejected: return "certificate-rejected";
    case ServerFailure::kXmpp: return "xmpp";
    }
    return "?";
}

// Prints each event in the format the usage text gives, then passes it on to RecordingDelegate so
// its own handling still runs.
class PrintingDelegate : public corvane::test::RecordingDelegate {
public:
    // main calls this before configureEngine and SetLoginTarget; OnLoginStateChange reads engine_
    // to get the state and error it prints.
    void watch(JingleEngine* engine)
    {
        engine_ = engine;
        attach(engine);
    }
    void OnLoginStateChange() override
    {
        RecordingDelegate::OnLoginStateChange();
        // State and error are printed as their numeric values, as "state STATE ERROR".
        printLine("state " + std::to_string(engine_->GetLoginState()) + " " + std::to_string(engine_->GetError()));
        if (engine_->GetLoginState() == JingleLoginStateSignedIn)
            printLine("signed in as " + engine_->GetJID().Str());
    }
    void OnServerFailure(ServerFailure f) override
    {
        // All fields are printed before f is moved into the base-class handler below.
        printLine(std::string("failure ") + kindName(f.kind) + " " + f.host + " port " + std::to_string(f.port) +
                  " address " + f.address + " " + (f.only_starttls_records ? "starttls-only" : "-"));
        RecordingDelegate::OnServerFailure(std::move(f));
    }
    void OnLog(std::string text) override
    {
        // Trailing newlines are removed so each log message ends its "log" line without a blank
        // line after it.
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
    // A code of 0 or more means the program should exit now with that code (help printed, or wrong
    // arguments); the 3 matches USER, PASSWORD and METHOD.
    if (int code = corvane::test::checkProgramArguments(argc, argv, kUsage, 3); code >= 0)
        return code;
    // The stop signals are blocked before the engine exists, so sigwait below can take SIGTERM or
    // SIGINT.
    sigset_t stop = corvane::test::blockStopSignals();

    // Declared outside the inner block, so the engine is destroyed first and never calls into a
    // destroyed delegate.
    PrintingDelegate delegate; // outlives the engine
    {
        JingleEngine engine(&delegate);
        delegate.watch(&engine);
        corvane::test::configureEngine(engine, argv[1], argv[2], argv[3]);
        engine.SetLoginTarget(JingleLoginTargetStaySignedIn);
        int sig = 0;
        // Any stop signal ends the wait; leaving the block destroys the engine, and main returns
        // 0.
        sigwait(&stop, &sig);
    }
    return 0;
}
