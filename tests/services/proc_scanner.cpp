// Reads every process's command line and environment that it may read, over
// and over as fast as it can, looking for byte strings: what any local user
// can do to learn a secret that a program carries in its arguments (and, for
// its own processes or as root, in its environment).
//
//   corvane_proc_scanner UID
//
// The strings come on standard input, one a line in hex, then an empty line
// (never on the command line, where the scan would find them). It becomes UID
// (no other groups), says "ready", and scans until standard input brings
// anything more or ends. Then it says how many passes it made over /proc and,
// once for each string, process and file where it saw one:
//   passes N
//   found INDEX PID cmdline|environ COMM
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <unistd.h>

namespace {

std::string fromHex(const std::string& hex)
{
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The file's first bytes (a command line or environment is seldom longer).
std::string readFile(const std::string& path)
{
    std::string contents;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return contents;
    char buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0)
        contents.assign(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return contents;
}

bool inputWaits()
{
    pollfd p{STDIN_FILENO, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: corvane_proc_scanner UID < NEEDLES\n";
        return 2;
    }
    const uid_t uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
    std::vector<std::string> needles;
    for (std::string line; std::getline(std::cin, line) && !line.empty();)
        needles.push_back(fromHex(line));
    if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) {
        std::cerr << "corvane_proc_scanner: cannot become uid " << uid << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    std::cout << "ready" << std::endl;

    const std::string self = std::to_string(::getpid());
    std::set<std::tuple<std::size_t, std::string, std::string>> found;
    long passes = 0;
    std::vector<std::string> sightings;
    while (!inputWaits()) {
        DIR* proc = ::opendir("/proc");
        if (!proc)
            return 1;
        while (const dirent* entry = ::readdir(proc)) {
            const std::string pid = entry->d_name;
            if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self)
                continue;
            for (const char* file : {"cmdline", "environ"}) {
                const std::string contents = readFile("/proc/" + pid + "/" + file);
                for (std::size_t i = 0; i < needles.size(); ++i) {
                    if (contents.find(needles[i]) == std::string::npos || !found.emplace(i, pid, file).second)
                        continue;
                    std::string comm = readFile("/proc/" + pid + "/comm");
                    if (!comm.empty() && comm.back() == '\n')
                        comm.pop_back();
                    sightings.push_back("found " + std::to_string(i) + " " + pid + " " + file + " " + comm);
                }
            }
        }
        ::closedir(proc);
        ++passes;
    }
    std::cout << "passes " << passes << "\n";
    for (const std::string& sighting : sightings)
        std::cout << sighting << "\n";
    return 0;
}
