#include "ProsodyServer.h"

#include "FixtureFiles.h"
#include "TestCA.h"
#include "Wait.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace corvane::test {

namespace {

using namespace std::chrono_literals;

// Generous: prosody needs well under a second, a loaded CI machine with sanitizers much more.
constexpr auto kStartDeadline = 60s;

// A Lua string literal: the domain and paths end up in a config file that prosody runs as Lua.
std::string lua(const std::string& s)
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

void runPlainly(std::vector<std::string> argv, const std::string& what)
{
    ChildProcess p(std::move(argv));
    try {
        p.start();
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("ProsodyServer: ") + e.what() + " (install the prosody package)");
    }
    const auto code = p.wait(kStartDeadline);
    if (code != 0)
        throw std::runtime_error("ProsodyServer: " + what + " failed:\n" + tailLines(p.outputText(), 20));
}

} // namespace

ProsodyServer::ProsodyServer(ProsodyOptions options)
    : options_(std::move(options))
{
}

ProsodyServer::~ProsodyServer()
{
    server_.kill();
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

void ProsodyServer::prepare()
{
    std::string pattern = tempPattern("prosody");
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("ProsodyServer: mkdtemp failed");
    dir_ = pattern;
    std::filesystem::create_directory(dir_ + "/data");
    std::filesystem::create_directory(dir_ + "/certs"); // empty: keeps prosody away from /etc/prosody/certs
    config_ = dir_ + "/prosody.cfg.lua";
    logFile_ = dir_ + "/prosody.log";
    server_.setFiles(config_, logFile_);
    writeConfig();
    for (const auto& account : options_.accounts)
        addAccount(account);
}

void ProsodyServer::writeConfig()
{
    c2sPort_ = options_.c2sPort ? options_.c2sPort : freeTcpPort();
    directTlsPort_ = options_.directTlsPort;
    while (!directTlsPort_ || directTlsPort_ == c2sPort_)
        directTlsPort_ = freeTcpPort();

    std::ostringstream cfg;
    cfg << "-- Written by the test fixture; everything stays inside " << dir_ << "\n"
        << "run_as_root = true\n"
        << "daemonize = false\n"
        << "pidfile = " << lua(dir_ + "/prosody.pid") << "\n"
        << "data_path = " << lua(dir_ + "/data") << "\n"
        << "certificates = " << lua(dir_ + "/certs") << "\n"
        << "log = { { levels = { min = \"debug\" }, to = \"file\", filename = " << lua(logFile_) << " } }\n"
        << "interfaces = { \"127.0.0.1\" }\n"
        << "local_interfaces = { \"127.0.0.1\" }\n"
        << "c2s_ports = { " << c2sPort_ << " }\n"
        // Nothing but c2s listens, and nothing reaches other servers.
        << "s2s_ports = { }\n"
        << "component_ports = { }\n"
        << "http_ports = { }\n"
        << "https_ports = { }\n"
        << "legacy_ssl_ports = { }\n"
        << "modules_disabled = { \"s2s\", \"s2s_auth_certs\", \"offline\" }\n"
        << "authentication = \"internal_hashed\"\n"
        << "allow_registration = false\n";
    std::string ssl;
    if (options_.tls) {
        const auto& ca = TestCA::instance();
        const std::string& certificate = options_.certificate.empty() ? ca.serverCert : options_.certificate;
        const std::string& key = options_.key.empty() ? ca.serverKey : options_.key;
        ssl = "{ certificate = " + lua(certificate) + ", key = " + lua(key) + " }";
        cfg << "modules_enabled = { \"roster\", \"saslauth\", \"tls\", \"disco\", \"ping\" }\n"
            << "c2s_direct_tls_ports = { " << directTlsPort_ << " }\n"
            << "c2s_require_encryption = true\n"
            << "ssl = " << ssl << "\n";
    } else {
        cfg << "modules_enabled = { \"roster\", \"saslauth\", \"disco\", \"ping\" }\n"
            << "c2s_direct_tls_ports = { }\n"
            << "c2s_require_encryption = false\n"
            << "allow_unencrypted_plain_auth = true\n";
    }
    // Last in the global section, so that it overrides what is above.
    if (!options_.extraConfig.empty())
        cfg << options_.extraConfig << "\n";
    cfg << "VirtualHost " << lua(options_.domain) << "\n";
    if (options_.tls)
        cfg << "  ssl = " << ssl << "\n";
    std::ofstream out(config_, std::ios::trunc);
    out << cfg.str();
    if (!out.flush())
        throw std::runtime_error("ProsodyServer: cannot write " + config_);
}

void ProsodyServer::addAccount(const ProsodyAccount& account)
{
    if (config_.empty())
        throw std::runtime_error("ProsodyServer: addAccount before start");
    runPlainly({"prosodyctl", "--config", config_, "register", account.user, options_.domain, account.password},
               "registering " + account.user + "@" + options_.domain);
}

void ProsodyServer::start()
{
    if (server_.started())
        throw std::runtime_error("ProsodyServer: already running");
    if (dir_.empty())
        prepare();
    // The ports were free when chosen; another test may have taken one since.
    for (int attempt = 1; !launch(attempt < 3); ++attempt)
        writeConfig();
}

bool ProsodyServer::launch(bool mayRetry)
{
    XmppServerProcess::Launch launch;
    launch.argv = {"prosody", "--config", config_, "-F"};
    launch.installHint = "install the prosody package";
    // A port that another process took in the meantime shows up as a failed activation in the
    // log while prosody keeps running, so wait for the log to confirm each of our ports.
    launch.readyLines = {"Activated service 'c2s' on [127.0.0.1]:" + std::to_string(c2sPort_)};
    launch.ports = {c2sPort_};
    if (options_.tls) {
        launch.readyLines.push_back("Activated service 'c2s_direct_tls' on [127.0.0.1]:"
                                    + std::to_string(directTlsPort_));
        launch.ports.push_back(directTlsPort_);
    }
    launch.deadline = kStartDeadline;
    launch.logProblem = [](const std::string& log) {
        return log.find("Failed to open server port") != std::string::npos ? XmppServerProcess::kPortInUse
                                                                             : "";
    };
    launch.exitProblem = [](const std::string&, const std::string&) { return "prosody exited"; };
    return server_.launch(launch, mayRetry);
}

void ProsodyServer::stop() { server_.stop(); }

void ProsodyServer::restart()
{
    if (dir_.empty())
        throw std::runtime_error("ProsodyServer: restart before start");
    stop();
    launch(false);
}

void ProsodyServer::pause() { server_.pause(); }

void ProsodyServer::resume() { server_.resume(); }

pid_t ProsodyServer::pid() const { return server_.pid(); }

std::string ProsodyServer::logText() const { return server_.logText(); }

} // namespace corvane::test
