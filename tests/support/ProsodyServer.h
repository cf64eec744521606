// A real prosody XMPP server on 127.0.0.1 with free ports, its own folder and its accounts.
#pragma once

#include "XmppServerProcess.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::test {

struct ProsodyAccount {
    std::string user, password;
};

struct ProsodyOptions {
    // With tls: STARTTLS required on the c2s port, plus a direct TLS port, both with the
    // TestCA's "localhost" certificate. Without: plain c2s only, no STARTTLS offered, and
    // PLAIN allowed over the unencrypted stream.
    bool tls = true;
    // The certificate and key both ports present; empty: the TestCA's "localhost" ones.
    std::string certificate;
    std::string key;
    std::string domain = "localhost";
    std::vector<ProsodyAccount> accounts;
    // Lua lines added to the global section, for a test that needs one more module or option
    // (for example "modules_enabled = { ... }" replaces the list, so name the defaults too).
    std::string extraConfig;
    // Fixed ports (5222, 443...) instead of free ones, for a server in a network namespace of the
    // test's own; 0: a free port.
    uint16_t c2sPort = 0;
    uint16_t directTlsPort = 0;
};

class ProsodyServer {
public:
    explicit ProsodyServer(ProsodyOptions options = {});
    ~ProsodyServer(); // stops the server and removes its folder
    ProsodyServer(const ProsodyServer&) = delete;
    ProsodyServer& operator=(const ProsodyServer&) = delete;

    // Writes the config, registers the accounts and starts prosody in the foreground; returns
    // once it serves every port. Throws std::runtime_error with the reason and the log's tail.
    void start();
    void stop();
    // Stops and starts again on the same ports, with the same accounts and data.
    void restart();
    // SIGSTOP / SIGCONT: the server keeps its sockets but answers nothing while paused.
    void pause();
    void resume();

    // Registers one more account (also while running).
    void addAccount(const ProsodyAccount& account);

    uint16_t c2sPort() const { return c2sPort_; }
    uint16_t directTlsPort() const { return options_.tls ? directTlsPort_ : 0; }
    const std::string& domain() const { return options_.domain; }
    pid_t pid() const; // 0 when not running
    const std::string& folder() const { return dir_; }
    // prosody's log (every run so far), then what it wrote to stdout and stderr.
    std::string logText() const;

private:
    void prepare();
    void writeConfig();
    // True once serving; false when a port was taken and mayRetry (the caller picks new ports).
    bool launch(bool mayRetry);

    ProsodyOptions options_;
    std::string dir_;
    std::string config_;
    std::string logFile_;
    uint16_t c2sPort_ = 0;
    uint16_t directTlsPort_ = 0;
    XmppServerProcess server_{"ProsodyServer", "prosody"};
};

} // namespace corvane::test
