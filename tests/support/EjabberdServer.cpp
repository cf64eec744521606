#include "EjabberdServer.h"

#include "FixtureFiles.h"
#include "TestCA.h"
#include "Wait.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace corvane::test {

namespace {

using namespace std::chrono_literals;

// ejabberd needs a second or two, a loaded CI machine with sanitizers much more.
constexpr auto kStartDeadline = 90s;

// A YAML double-quoted scalar.
std::string yaml(const std::string& s)
{
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out + "\"";
}

std::string randomToken(std::size_t length)
{
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device rd;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(kAlphabet) - 2);
    std::string out;
    for (std::size_t i = 0; i < length; ++i)
        out += kAlphabet[pick(rd)];
    return out;
}

// The folder holding ejabberd's Erlang applications; Debian keeps them outside Erlang's own
// library folder, under the multiarch one (what ejabberdctl passes as ERL_LIBS).
std::string ejabberdLibs()
{
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/usr/lib/erlang/lib", ec))
        if (entry.path().filename().string().rfind("ejabberd-", 0) == 0)
            return "/usr/lib/erlang/lib";
    for (const auto& arch : fs::directory_iterator("/usr/lib", ec)) {
        if (!arch.is_directory(ec))
            continue;
        std::error_code inner;
        for (const auto& entry : fs::directory_iterator(arch.path(), inner))
            if (entry.path().filename().string().rfind("ejabberd-", 0) == 0
                && fs::exists(entry.path() / "ebin" / "ejabberd.app", inner))
                return arch.path().string();
    }
    throw std::runtime_error("EjabberdServer: ejabberd's Erlang applications not found (install the ejabberd package)");
}

// Erlang runtime flags for the node and its control calls. Idle schedulers normally spin a
// while before they sleep; on a loaded machine with few cores that spinning eats the time slices
// the other threads wait for, and a boot that takes a second took most of a minute. One
// scheduler of each kind is plenty for a test server.
const std::vector<std::string>& vmFlags()
{
    static const std::vector<std::string> flags{"+S", "1:1", "+SDcpu", "1:1", "+SDio", "1", "+A", "1",
                                                "+sbwt", "none", "+sbwtdcpu", "none", "+sbwtdio", "none"};
    return flags;
}

} // namespace

EjabberdServer::EjabberdServer(EjabberdOptions options)
    : options_(std::move(options))
{
}

EjabberdServer::~EjabberdServer()
{
    server_.kill();
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

void EjabberdServer::prepare()
{
    std::string pattern = tempPattern("ejabberd");
    if (!::mkdtemp(pattern.data())) // 0700: the cookie inside is the node's only guard
        throw std::runtime_error("EjabberdServer: mkdtemp failed");
    dir_ = pattern;
    std::filesystem::create_directory(dir_ + "/spool");
    config_ = dir_ + "/ejabberd.yml";
    logFile_ = dir_ + "/ejabberd.log";
    server_.setFiles(config_, logFile_);
    // Each fixture its own node, so parallel test programs never meet; the name is tied to
    // the spool's schema, so it stays for restarts.
    node_ = "corvane" + randomToken(10) + "@localhost";

    // Erlang reads the cookie from $HOME, which the node and the control calls get as dir_.
    const std::string cookie = dir_ + "/.erlang.cookie";
    {
        std::ofstream out(cookie, std::ios::trunc);
        out << randomToken(32);
        if (!out.flush())
            throw std::runtime_error("EjabberdServer: cannot write " + cookie);
    }
    ::chmod(cookie.c_str(), 0400);
    // Only loopback names, resolved from this file: the node never asks a DNS server.
    std::ofstream inetrc(dir_ + "/inetrc", std::ios::trunc);
    inetrc << "{lookup, [file]}.\n{host, {127,0,0,1}, [\"localhost\"]}.\n";
    if (!inetrc.flush())
        throw std::runtime_error("EjabberdServer: cannot write the inetrc");
    pickPorts();
    writeConfig();
}

void EjabberdServer::pickPorts()
{
    c2sPort_ = freeTcpPort();
    do
        directTlsPort_ = freeTcpPort();
    while (directTlsPort_ == c2sPort_);
    do
        distPort_ = freeTcpPort();
    while (distPort_ == c2sPort_ || distPort_ == directTlsPort_);
}

void EjabberdServer::writeConfig()
{
    std::ostringstream cfg;
    cfg << "# Written by the test fixture; everything stays inside " << dir_ << "\n"
        << "hosts:\n  - " << yaml(options_.domain) << "\n"
        << "loglevel: info\n"
        << "log_rotate_count: 0\n"
        << "auth_method: internal\n"
        << "auth_password_format: scram\n"
        // Nothing reaches other servers, nothing fetches certificates.
        << "s2s_access: none\n"
        << "acme:\n  auto: false\n"
        << "acl:\n  local:\n    user_regexp: \"\"\n"
        << "access_rules:\n  c2s:\n    allow: all\n  local:\n    allow: local\n"
        << "modules:\n  mod_disco: {}\n  mod_ping: {}\n  mod_roster: {}\n";
    if (options_.tls) {
        const auto& ca = TestCA::instance();
        cfg << "certfiles:\n  - " << yaml(ca.serverCert) << "\n  - " << yaml(ca.serverKey) << "\n"
            << "ca_file: " << yaml(ca.caCert) << "\n";
    }
    cfg << "listen:\n"
        << "  - port: " << c2sPort_ << "\n"
        << "    ip: \"127.0.0.1\"\n"
        << "    module: ejabberd_c2s\n"
        << "    max_stanza_size: 262144\n";
    if (options_.tls) {
        cfg << "    starttls_required: true\n"
            << "  - port: " << directTlsPort_ << "\n"
            << "    ip: \"127.0.0.1\"\n"
            << "    module: ejabberd_c2s\n"
            << "    max_stanza_size: 262144\n"
            << "    tls: true\n";
    } else {
        cfg << "    starttls: false\n";
    }
    // Last, so that it can add what is missing above.
    if (!options_.extraConfig.empty())
        cfg << options_.extraConfig << "\n";
    std::ofstream out(config_, std::ios::trunc);
    out << cfg.str();
    if (!out.flush())
        throw std::runtime_error("EjabberdServer: cannot write " + config_);
}

std::vector<std::string> EjabberdServer::erlangEnv() const
{
    return {"HOME=" + dir_,
            "XDG_CONFIG_HOME=" + dir_,
            "EJABBERD_CONFIG_PATH=" + config_,
            "EJABBERD_LOG_PATH=" + logFile_,
            "ERL_LIBS=" + ejabberdLibs(),
            "ERL_INETRC=" + dir_ + "/inetrc",
            "ERL_CRASH_DUMP=" + dir_ + "/erl_crash.dump",
            "ERL_CRASH_DUMP_BYTES=0"};
}

void EjabberdServer::control(const std::vector<std::string>& command, const std::string& what)
{
    // A hidden node that does not listen, dialling the server's distribution port directly;
    // the same module ejabberdctl runs, without the wrapper's switch to the ejabberd user.
    std::vector<std::string> argv{"erl"};
    argv.insert(argv.end(), vmFlags().begin(), vmFlags().end());
    argv.insert(argv.end(), {"-sname",
                                  "corvanectl" + std::to_string(::getpid()) + "x" + std::to_string(++controlCalls_)
                                      + "@localhost",
                                  "-erl_epmd_port",
                                  std::to_string(distPort_),
                                  "-start_epmd",
                                  "false",
                                  "-dist_listen",
                                  "false",
                                  "-hidden",
                                  "-noinput",
                                  "-s",
                                  "ejabberd_ctl",
                                  "-extra",
                                  node_});
    argv.insert(argv.end(), command.begin(), command.end());
    ChildProcess p(std::move(argv), erlangEnv());
    try {
        p.start();
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("EjabberdServer: ") + e.what() + " (install the ejabberd package)");
    }
    const auto code = p.wait(kStartDeadline);
    if (code != 0)
        throw std::runtime_error("EjabberdServer: " + what + " failed:\n" + tailLines(p.outputText(), 20));
}

void EjabberdServer::addAccount(const EjabberdAccount& account)
{
    if (!server_.started())
        throw std::runtime_error("EjabberdServer: addAccount while not running");
    control({"register", account.user, options_.domain, account.password},
            "registering " + account.user + "@" + options_.domain);
}

void EjabberdServer::start()
{
    if (server_.started())
        throw std::runtime_error("EjabberdServer: already running");
    const bool fresh = dir_.empty();
    if (fresh)
        prepare();
    // The ports were free when chosen; another test may have taken one since.
    for (int attempt = 1; !launch(attempt < 3); ++attempt) {
        pickPorts();
        writeConfig();
    }
    if (fresh)
        for (const auto& account : options_.accounts)
            addAccount(account);
}

bool EjabberdServer::launch(bool mayRetry)
{
    XmppServerProcess::Launch launch;
    launch.argv = {"erl"};
    launch.argv.insert(launch.argv.end(), vmFlags().begin(), vmFlags().end());
    launch.argv.insert(launch.argv.end(),
                       {"-sname", node_,
                        // No epmd: the node listens for its peers on this port alone, on loopback.
                        "-erl_epmd_port", std::to_string(distPort_), "-start_epmd", "false",
                        "-kernel", "inet_dist_use_interface", "{127,0,0,1}",
                        "-noinput", "-mnesia", "dir", "\"" + dir_ + "/spool\"", "-s", "ejabberd"});
    launch.env = erlangEnv();
    launch.installHint = "install the erlang and ejabberd packages";
    launch.readyLines = {"is started in the node",
                         "Start accepting TCP connections at 127.0.0.1:" + std::to_string(c2sPort_) + " "};
    launch.ports = {c2sPort_};
    if (options_.tls) {
        launch.readyLines.push_back("Start accepting TLS connections at 127.0.0.1:" + std::to_string(directTlsPort_)
                                    + " ");
        launch.ports.push_back(directTlsPort_);
    }
    launch.deadline = kStartDeadline;
    launch.exitProblem = [](const std::string& log, const std::string& output) {
        return output.find("eaddrinuse") != std::string::npos || log.find("eaddrinuse") != std::string::npos
            ? XmppServerProcess::kPortInUse
            : "the node exited";
    };
    return server_.launch(launch, mayRetry);
}

// SIGTERM makes the Erlang runtime stop its applications in order; the group goes with it.
void EjabberdServer::stop() { server_.stop(); }

void EjabberdServer::restart()
{
    if (dir_.empty())
        throw std::runtime_error("EjabberdServer: restart before start");
    stop();
    launch(false);
}

void EjabberdServer::pause() { server_.pause(); }

void EjabberdServer::resume() { server_.resume(); }

pid_t EjabberdServer::pid() const { return server_.pid(); }

std::string EjabberdServer::logText() const { return server_.logText(); }

} // namespace corvane::test
