// A DNS server on 127.0.0.1:53 (UDP) of the calling thread's network namespace (one the
// test made) that answers no question usefully: Never reads each query and never replies,
// as a dead resolver or a captive network does; ServerFailure answers each at once with
// SERVFAIL. A process run through withResolvConf() asks it (see DnsServer).
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace corvane::test {

class StubDnsServer {
public:
    enum class Answer { Never, ServerFailure };

    // options: a resolv.conf "options" line's values ("timeout:30"), "" for none.
    // Throws std::runtime_error when port 53 cannot be bound.
    explicit StubDnsServer(Answer answer, const std::string& options = std::string());
    ~StubDnsServer();
    StubDnsServer(const StubDnsServer&) = delete;
    StubDnsServer& operator=(const StubDnsServer&) = delete;

    std::string resolvConf() const { return dir_ + "/resolv.conf"; }
    std::vector<std::string> withResolvConf(const std::vector<std::string>& argv) const;
    // The queries read so far.
    int queries() const { return queries_.load(); }

private:
    void serve();
    void close();

    const Answer answer_;
    std::string dir_;
    int socket_ = -1;
    int stop_[2] = {-1, -1};
    std::atomic<int> queries_{0};
    std::thread thread_;
};

} // namespace corvane::test
