// What a running process costs, read from /proc: its memory split into its own
// pages (anonymous: heap, stacks, copied-on-write data) and the pages of the
// files it maps (libraries, fonts, locale data), its proportional share, and
// the CPU time and context switches of all its threads.
#pragma once

#include <dirent.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

struct MappedFile {
    std::string path;
    uint64_t rssKb = 0;  // resident pages of the mapping, file-backed or not
    uint64_t anonKb = 0; // of those, pages the process owns (written copies)
    uint64_t fileKb() const { return rssKb - anonKb; }
};

struct MemoryFigures {
    uint64_t rssKb = 0;
    uint64_t pssKb = 0;
    uint64_t anonKb = 0;   // the process's own pages
    uint64_t heapKb = 0;   // [heap], the main arena's part of anonKb
    uint64_t swapKb = 0;
    std::vector<MappedFile> files; // file-backed mappings by path, most resident first
    uint64_t fileKb() const { return rssKb - anonKb; }
};

struct CpuFigures {
    double seconds = 0; // user and system time of every thread, ended ones too
    int threads = 0;    // running now
};

// The number after "Name:" in a /proc line (kB in smaps, a count in status).
inline uint64_t fieldNumber(const std::string& line)
{
    std::istringstream in(line.substr(line.find(':') + 1));
    uint64_t kb = 0;
    in >> kb;
    return kb;
}

inline bool startsWith(const std::string& s, const char* prefix)
{
    return s.rfind(prefix, 0) == 0;
}

// Empty figures (rssKb 0) when the process has gone.
inline MemoryFigures readMemory(pid_t pid)
{
    MemoryFigures m;
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
        if (startsWith(line, "Rss:"))
            m.rssKb = fieldNumber(line);
        else if (startsWith(line, "Pss:"))
            m.pssKb = fieldNumber(line);
        else if (startsWith(line, "Anonymous:"))
            m.anonKb = fieldNumber(line);
        else if (startsWith(line, "Swap:"))
            m.swapKb = fieldNumber(line);
    }
    // Per mapping: a header line ("start-end perms offset dev inode [path]") and its fields.
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::map<std::string, MappedFile> byPath;
    std::string path;
    for (std::string line; std::getline(smaps, line);) {
        const bool header = !line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
                            line.find('-') < line.find(' ');
        if (header) {
            std::istringstream in(line);
            std::string range, perms, offset, dev, inode;
            in >> range >> perms >> offset >> dev >> inode;
            std::getline(in >> std::ws, path);
            continue;
        }
        const bool rss = startsWith(line, "Rss:");
        const bool anon = startsWith(line, "Anonymous:");
        if (!rss && !anon)
            continue;
        if (path == "[heap]" && rss)
            m.heapKb += fieldNumber(line);
        if (path.empty() || path[0] != '/')
            continue;
        MappedFile& f = byPath[path];
        f.path = path;
        (rss ? f.rssKb : f.anonKb) += fieldNumber(line);
    }
    for (auto& [p, f] : byPath)
        m.files.push_back(f);
    std::sort(m.files.begin(), m.files.end(),
              [](const MappedFile& a, const MappedFile& b) { return a.fileKb() > b.fileKb(); });
    return m;
}

inline CpuFigures readCpu(pid_t pid)
{
    CpuFigures c;
    const std::string base = "/proc/" + std::to_string(pid);
    {
        // Fields 14 and 15 (utime, stime) follow the command name in parentheses.
        std::ifstream stat(base + "/stat");
        std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = all.rfind(')');
        if (close != std::string::npos) {
            std::istringstream in(all.substr(close + 2));
            std::string skip;
            for (int i = 3; i < 14; ++i)
                in >> skip;
            unsigned long long utime = 0, stime = 0;
            in >> utime >> stime;
            c.seconds = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
        }
    }
    if (DIR* tasks = opendir((base + "/task").c_str())) {
        while (dirent* e = readdir(tasks))
            if (e->d_name[0] != '.')
                ++c.threads;
        closedir(tasks);
    }
    return c;
}

// The thread ids of a process now.
inline std::vector<pid_t> threadIds(pid_t pid)
{
    std::vector<pid_t> ids;
    if (DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (dirent* e = readdir(tasks))
            if (e->d_name[0] != '.')
                ids.push_back(pid_t(std::atoi(e->d_name)));
        closedir(tasks);
    }
    return ids;
}

// The context switches, voluntary and not, of every thread of a process from
// the moment this is made, those of threads that end meanwhile included.
// /proc holds no such total for another process: /proc/PID/status counts the
// leader thread only, task/TID/status one thread each, and a thread's count
// is gone once it has ended; /proc/PID/stat carries none. The total with ended
// threads (getrusage's ru_nvcsw and ru_nivcsw) is open to the process itself,
// and to its parent through wait4 only once the process has ended. So the
// kernel's software counter follows each thread, and, inherited, every thread
// it starts: a counter keeps its count when its thread ends, and an inherited
// one adds its count to its parent's then.
class ContextSwitches {
public:
    explicit ContextSwitches(pid_t pid)
    {
        // Threads may start while the list is read: read it again until it
        // shows no new one.
        for (bool added = true; added && _error.empty();) {
            added = false;
            for (pid_t tid : threadIds(pid)) {
                if (std::find(_threads.begin(), _threads.end(), tid) != _threads.end())
                    continue;
                _threads.push_back(tid);
                perf_event_attr attr {};
                attr.size = sizeof attr;
                attr.type = PERF_TYPE_SOFTWARE;
                attr.config = PERF_COUNT_SW_CONTEXT_SWITCHES;
                attr.inherit = 1;
                const long fd = syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC);
                if (fd >= 0) {
                    _counters.push_back(int(fd));
                    added = true;
                } else if (errno != ESRCH) { // ESRCH: ended already, nothing left to count
                    _error = std::string("perf_event_open: ") + std::strerror(errno);
                    break;
                }
            }
        }
    }
    ~ContextSwitches()
    {
        for (int fd : _counters)
            close(fd);
    }
    ContextSwitches(const ContextSwitches&) = delete;
    ContextSwitches& operator=(const ContextSwitches&) = delete;

    // Empty when not every thread could be counted; error() says why.
    std::optional<uint64_t> count() const
    {
        if (!_error.empty())
            return std::nullopt;
        uint64_t total = 0;
        for (int fd : _counters) {
            uint64_t value = 0;
            if (read(fd, &value, sizeof value) != ssize_t(sizeof value))
                return std::nullopt;
            total += value;
        }
        return total;
    }
    const std::string& error() const { return _error; }

private:
    std::vector<pid_t> _threads;
    std::vector<int> _counters;
    std::string _error;
};

inline double mib(uint64_t kb)
{
    return double(kb) / 1024.0;
}

// The memory lines: totals, then the `top` files with the most resident file pages.
inline void printMemory(const MemoryFigures& m, size_t top)
{
    const auto libraries = std::count_if(m.files.begin(), m.files.end(),
                                         [](const MappedFile& f) { return f.path.find(".so") != std::string::npos; });
    std::printf("  RSS %.1f MiB = own (anonymous) %.1f MiB (heap %.1f) + files (libraries) %.1f MiB; PSS %.1f MiB; "
                "swap %.1f MiB; %zu files mapped, %zd of them shared objects\n",
                mib(m.rssKb), mib(m.anonKb), mib(m.heapKb), mib(m.fileKb()), mib(m.pssKb), mib(m.swapKb),
                m.files.size(), static_cast<ssize_t>(libraries));
    uint64_t rest = 0;
    for (size_t i = 0; i < m.files.size(); ++i) {
        if (i < top) {
            const MappedFile& f = m.files[i];
            std::printf("    %7.2f MiB  %s\n", mib(f.fileKb()), f.path.c_str());
        } else {
            rest += m.files[i].fileKb();
        }
    }
    if (m.files.size() > top)
        std::printf("    %7.2f MiB  %zu other files\n", mib(rest), m.files.size() - top);
}

} // namespace bench
