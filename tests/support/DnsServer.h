// dnsmasq on 127.0.0.1:53 of the calling thread's network namespace (one the test made),
// answering for TestCA::serviceDomain and nothing else: the domain itself and the targets
// "xmpp1" and "xmpp2" under it are 127.0.0.1, every other name under it does not exist
// (NXDOMAIN). The SRV records are dnsmasq options ("--srv-host=..."). A process whose
// /etc/resolv.conf is resolvConf() asks it (glibc reads the file once per process, so bind
// it over /etc/resolv.conf in a mount namespace before the process starts).
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace corvane::test {

class ChildProcess;

// The command line that runs argv with resolvConf as its /etc/resolv.conf, in a mount
// namespace of its own (only syscalls and exec before argv starts).
std::vector<std::string> commandWithResolvConf(const std::string& resolvConf, const std::vector<std::string>& argv);

class DnsServer {
public:
    // Throws std::runtime_error when dnsmasq cannot start or does not serve.
    explicit DnsServer(const std::vector<std::string>& records);
    ~DnsServer();
    DnsServer(const DnsServer&) = delete;
    DnsServer& operator=(const DnsServer&) = delete;

    std::string resolvConf() const { return dir_ + "/resolv.conf"; }
    std::string logText() const;
    // commandWithResolvConf with resolvConf().
    std::vector<std::string> withResolvConf(const std::vector<std::string>& argv) const;

private:
    std::string dir_;
    std::unique_ptr<ChildProcess> process_;
};

} // namespace corvane::test
