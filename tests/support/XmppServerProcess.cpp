#include "XmppServerProcess.h"

#include "FixtureFiles.h"
#include "Wait.h"

#include <csignal>
#include <filesystem>
#include <stdexcept>

namespace corvane::test {

using namespace std::chrono_literals;

XmppServerProcess::XmppServerProcess(std::string fixture, std::string program)
    : fixture_(std::move(fixture))
    , program_(std::move(program))
{
}

XmppServerProcess::~XmppServerProcess() = default;

void XmppServerProcess::setFiles(std::string config, std::string logFile)
{
    config_ = std::move(config);
    logFile_ = std::move(logFile);
}

bool XmppServerProcess::launch(const Launch& launch, bool mayRetry)
{
    // Only what this run logs counts: the file keeps earlier runs' lines.
    std::error_code ec;
    const auto logStart = std::filesystem::exists(logFile_) ? std::filesystem::file_size(logFile_, ec) : 0;
    process_ = std::make_unique<ChildProcess>(launch.argv, launch.env);
    try {
        process_->start();
    } catch (const std::exception& e) {
        process_.reset();
        throw std::runtime_error(fixture_ + ": " + e.what() + " (" + launch.installHint + ")");
    }

    std::string problem;
    const bool ready = waitUntil(
        [&] {
            std::string log = readFile(logFile_);
            log.erase(0, std::min<std::size_t>(logStart, log.size()));
            if (launch.logProblem) {
                problem = launch.logProblem(log);
                if (!problem.empty())
                    return true;
            }
            if (!process_->running()) {
                problem = launch.exitProblem(log, process_->outputText());
                return true;
            }
            for (const auto& line : launch.readyLines)
                if (log.find(line) == std::string::npos)
                    return false;
            return true;
        },
        launch.deadline);
    if (ready && problem.empty()) {
        bool open = true;
        for (const auto port : launch.ports)
            if (!(open = waitForTcpPort("127.0.0.1", port, launch.deadline)))
                break;
        if (open)
            return true;
        problem = "its ports do not accept connections";
    } else if (problem.empty()) {
        problem = "it did not open its ports in time";
    }
    const std::string message = failure(program_ + " failed to start: " + problem);
    stop();
    if (mayRetry && problem == kPortInUse)
        return false;
    throw std::runtime_error(message);
}

std::string XmppServerProcess::failure(const std::string& what) const
{
    std::string out = process_ ? process_->outputText() : lastOutput_;
    return fixture_ + ": " + what + " (config " + config_ + ")\n--- log tail ---\n"
        + tailLines(readFile(logFile_), 30) + "\n--- output tail ---\n" + tailLines(out, 15);
}

void XmppServerProcess::stop()
{
    if (!process_)
        return;
    // SIGTERM lets the server shut down in order; the group goes with it.
    process_->terminate(30s);
    lastOutput_ = process_->outputText();
    process_.reset();
}

void XmppServerProcess::kill() { process_.reset(); }

void XmppServerProcess::pause()
{
    if (process_)
        process_->signalGroup(SIGSTOP);
}

void XmppServerProcess::resume()
{
    if (process_)
        process_->signalGroup(SIGCONT);
}

std::string XmppServerProcess::logText() const
{
    return readFile(logFile_) + "\n--- output ---\n" + (process_ ? process_->outputText() : lastOutput_);
}

} // namespace corvane::test
