#include "DnsServer.h"

#include "ChildProcess.h"
#include "FixtureFiles.h"
#include "TestCA.h"
#include "Wait.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace corvane::test {

DnsServer::DnsServer(const std::vector<std::string>& records)
{
    const std::string domain = TestCA::serviceDomain;
    std::string pattern = tempPattern("dns");
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("DnsServer: mkdtemp failed");
    dir_ = pattern;
    std::ofstream(resolvConf()) << "nameserver 127.0.0.1\n";
    std::vector<std::string> argv{"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                  "--no-hosts", "--listen-address=127.0.0.1", "--bind-interfaces", "--port=53",
                                  "--user=root", "--pid-file=" + dir_ + "/dnsmasq.pid", "--log-facility=-",
                                  "--log-queries", "--local=/" + domain + "/",
                                  "--host-record=" + domain + ",127.0.0.1",
                                  "--host-record=xmpp1." + domain + ",127.0.0.1",
                                  "--host-record=xmpp2." + domain + ",127.0.0.1"};
    argv.insert(argv.end(), records.begin(), records.end());
    process_ = std::make_unique<ChildProcess>(argv);
    try {
        process_->start();
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("DnsServer: ") + e.what() + " (install dnsmasq-base)");
    }
    if (!waitForTcpPort("127.0.0.1", 53, std::chrono::seconds(30)))
        throw std::runtime_error("DnsServer: dnsmasq does not serve:\n" + process_->outputText());
}

DnsServer::~DnsServer()
{
    process_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string DnsServer::logText() const
{
    return process_->outputText();
}

std::vector<std::string> commandWithResolvConf(const std::string& resolvConf, const std::vector<std::string>& argv)
{
    std::vector<std::string> out{"unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
                                 "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"", resolvConf};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

std::vector<std::string> DnsServer::withResolvConf(const std::vector<std::string>& argv) const
{
    return commandWithResolvConf(resolvConf(), argv);
}

} // namespace corvane::test
