// The process side of a test XMPP server fixture: runs the server in the foreground, waits
// until its log and its ports say it serves, stops, pauses and reports its log. The fixture
// (ProsodyServer, EjabberdServer) writes the config and picks the ports.
#pragma once

#include "ChildProcess.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvane::test {

class XmppServerProcess {
public:
    // What a launch found when a port was taken; the fixture may pick new ports and try again.
    static constexpr const char* kPortInUse = "a port is already in use";

    struct Launch {
        std::vector<std::string> argv;
        std::vector<std::string> env;
        std::string installHint; // e.g. "install the prosody package"
        // Lines that this run's log holds once the server serves.
        std::vector<std::string> readyLines;
        // Ports on 127.0.0.1 that accept connections once it serves.
        std::vector<uint16_t> ports;
        std::chrono::milliseconds deadline;
        // A fault this run's log shows while the server still runs; empty for none.
        std::function<std::string(const std::string& log)> logProblem;
        // Why the server exited, from this run's log and its output.
        std::function<std::string(const std::string& log, const std::string& output)> exitProblem;
    };

    // fixture names the messages ("ProsodyServer"), program the server in them ("prosody").
    XmppServerProcess(std::string fixture, std::string program);
    ~XmppServerProcess(); // kills the whole group

    void setFiles(std::string config, std::string logFile);

    // True once serving; false when a port was taken and mayRetry. Otherwise throws
    // std::runtime_error with the reason and the log's tail.
    bool launch(const Launch& launch, bool mayRetry);
    void stop();
    // Kills the group at once (before the fixture removes its folder).
    void kill();
    void pause();
    void resume();

    bool started() const { return process_ != nullptr; }
    pid_t pid() const { return process_ ? process_->pid() : 0; }
    // The log (every run so far), then what the server wrote to stdout and stderr.
    std::string logText() const;

private:
    std::string failure(const std::string& what) const;

    std::string fixture_;
    std::string program_;
    std::string config_;
    std::string logFile_;
    std::unique_ptr<ChildProcess> process_;
    std::string lastOutput_;
};

} // namespace corvane::test
