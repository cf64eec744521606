// A real ejabberd XMPP server on 127.0.0.1 with free ports, its own folder, Erlang node and
// accounts. Its interface follows ProsodyServer's, so a test can run the same case on both.
//
// The node runs without epmd: its distribution port is a free port on 127.0.0.1 that the
// fixture's control calls dial directly, with a random cookie kept in the fixture's private
// folder. Nothing outlives the fixture: no epmd, no node, no spool.
#pragma once

#include "XmppServerProcess.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::test {

struct EjabberdAccount {
    std::string user, password;
};

struct EjabberdOptions {
    // With tls: STARTTLS required on the c2s port, plus a direct TLS port, both with the
    // TestCA's "localhost" certificate. Without: plain c2s only, no STARTTLS offered.
    bool tls = true;
    std::string domain = "localhost";
    std::vector<EjabberdAccount> accounts;
    // YAML lines added at the top level of the config, for a test that needs one more option.
    std::string extraConfig;
};

class EjabberdServer {
public:
    explicit EjabberdServer(EjabberdOptions options = {});
    ~EjabberdServer(); // stops the node and removes its folder
    EjabberdServer(const EjabberdServer&) = delete;
    EjabberdServer& operator=(const EjabberdServer&) = delete;

    // Writes the config, starts the node in the foreground and registers the accounts; returns
    // once it serves every port. Throws std::runtime_error with the reason and the log's tail.
    // Takes a few seconds: start one per test program where the cases can share it.
    void start();
    void stop();
    // Stops and starts again on the same ports, with the same accounts and data.
    void restart();
    // SIGSTOP / SIGCONT: the server keeps its sockets but answers nothing while paused.
    void pause();
    void resume();

    // Registers one more account; only while running (ejabberd keeps accounts in its database).
    void addAccount(const EjabberdAccount& account);

    uint16_t c2sPort() const { return c2sPort_; }
    uint16_t directTlsPort() const { return options_.tls ? directTlsPort_ : 0; }
    const std::string& domain() const { return options_.domain; }
    pid_t pid() const; // 0 when not running
    const std::string& folder() const { return dir_; }
    // ejabberd's log (every run so far), then what the node wrote to stdout and stderr.
    std::string logText() const;

private:
    void prepare();
    void pickPorts();
    void writeConfig();
    // True once serving; false when a port was taken and mayRetry (the caller picks new ports).
    bool launch(bool mayRetry);
    // Runs one ejabberd control command against the node; throws with its output on failure.
    void control(const std::vector<std::string>& command, const std::string& what);
    std::vector<std::string> erlangEnv() const;

    EjabberdOptions options_;
    std::string dir_;
    std::string config_;
    std::string logFile_;
    std::string node_;
    uint16_t c2sPort_ = 0;
    uint16_t directTlsPort_ = 0;
    uint16_t distPort_ = 0;
    int controlCalls_ = 0;
    XmppServerProcess server_{"EjabberdServer", "ejabberd"};
};

} // namespace corvane::test
