// A real TigerVNC Xvnc: an X display of its own and an RFB server on 127.0.0.1.
#pragma once

#include "ChildProcess.h"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvane::test {

class XvncServer {
public:
    enum class Security {
        None,    // RFB security type 1
        VncAuth, // type 2, with the given password (VNC uses its first 8 characters)
    };

    explicit XvncServer(Security sec = Security::None, std::string password = {},
                        std::string desktopName = "corvane-test", int width = 1024, int height = 768);
    ~XvncServer(); // stops the server and removes its folder
    XvncServer(const XvncServer&) = delete;
    XvncServer& operator=(const XvncServer&) = delete;

    // Starts Xvnc on a free display and a free port; returns once the RFB port greets.
    // Throws std::runtime_error with the reason and Xvnc's output.
    void start();
    void stop();
    // The RFB port of the next start: a fixed one (a test in a network namespace
    // of its own may take a well-known port), or 0 for a free one (the default).
    void setRfbPort(uint16_t port) { fixedPort_ = port; }
    // Xvnc parameters of the next start beyond the fixture's own ("-BlacklistTimeout", "60").
    void addArguments(const std::vector<std::string>& arguments)
    {
        extraArguments_.insert(extraArguments_.end(), arguments.begin(), arguments.end());
    }

    uint16_t rfbPort() const { return rfbPort_; }
    int display() const { return display_; }
    std::string displayName() const { return ":" + std::to_string(display_); }
    const std::string& desktopName() const { return desktopName_; }
    pid_t pid() const { return process_ ? process_->pid() : 0; }
    std::string outputText() const;

private:
    // True once serving; false (the reason added to failures) when a fresh start may succeed and mayRetry.
    bool launch(bool mayRetry, std::string& failures);

    Security security_;
    std::string password_;
    std::string desktopName_;
    int width_;
    int height_;
    std::string dir_;
    uint16_t rfbPort_ = 0;
    uint16_t fixedPort_ = 0;
    std::vector<std::string> extraArguments_;
    int display_ = -1;
    std::unique_ptr<ChildProcess> process_;
    std::string lastOutput_;
};

} // namespace corvane::test
