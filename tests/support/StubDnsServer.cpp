#include "StubDnsServer.h"

#include "DnsServer.h"
#include "FixtureFiles.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace corvane::test {

StubDnsServer::StubDnsServer(Answer answer, const std::string& options)
    : answer_(answer)
{
    std::string pattern = tempPattern("stubdns");
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("StubDnsServer: mkdtemp failed");
    dir_ = pattern;
    // Options "timeout:30" add the line "options timeout:30"; an empty string adds no options
    // line.
    std::ofstream(resolvConf()) << "nameserver 127.0.0.1\n" << (options.empty() ? "" : "options " + options + "\n");
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(53);
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::pipe2(stop_, O_CLOEXEC) != 0) {
        // errno is saved before close(), which can overwrite it.
        const std::string why = std::strerror(errno);
        close();
        throw std::runtime_error("StubDnsServer: cannot serve at 127.0.0.1:53: " + why);
    }
    // Started last, so serve() sees every member already set up.
    thread_ = std::thread([this] { serve(); });
}

StubDnsServer::~StubDnsServer()
{
    close();
}

void StubDnsServer::close()
{
    if (thread_.joinable()) {
        const char stop = 0;
        (void)!::write(stop_[1], &stop, 1);
        thread_.join();
    }
    // Closed only after the join, so serve() never polls a closed descriptor.
    for (int fd : {socket_, stop_[0], stop_[1]})
        if (fd >= 0)
            ::close(fd);
    // Reset to -1 so a repeated close() skips them.
    socket_ = stop_[0] = stop_[1] = -1;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> StubDnsServer::withResolvConf(const std::vector<std::string>& argv) const
{
    return commandWithResolvConf(resolvConf(), argv);
}

void StubDnsServer::serve()
{
    for (;;) {
        pollfd fds[2] = {{socket_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        unsigned char query[512];
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(socket_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        // A DNS header is 12 bytes, so anything shorter, or a failed read (negative n), is not
        // counted.
        if (n < 12)
            continue;
        // Counted before the mode check, so Never counts queries too.
        ++queries_;
        if (answer_ == Answer::Never)
            continue;
        // The query itself, made an answer: QR and RA set, RCODE 2 (SERVFAIL), the
        // question kept and no records.
        query[2] |= 0x80;
        query[3] = static_cast<unsigned char>((query[3] & 0x70) | 0x80 | 2);
        // Bytes 6 to 11 are the answer, authority and additional counts; the question count at 4
        // and 5 is kept, so the echoed question still matches.
        std::memset(query + 6, 0, 6);
        (void)::sendto(socket_, query, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
}

} // namespace corvane::test
