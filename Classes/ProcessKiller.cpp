#include "ProcessKiller.h"

#include <QSet>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The ids of our own user's processes named `name` (/proc/<pid>/comm, which the
// kernel cuts to 15 bytes); false when /proc cannot be listed or more than
// `room` match.
bool listProcesses(const QByteArray& name, int room, std::vector<pid_t>& pids)
{
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return false;
    const int procFd = ::dirfd(proc);
    const uid_t me = ::geteuid();
    const pid_t self = ::getpid();
    bool ok = true;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == self)
            continue;
        // The owner of /proc/<pid> is the process's effective user.
        struct stat st;
        if (::fstatat(procFd, entry->d_name, &st, 0) != 0 || st.st_uid != me)
            continue;
        const std::string commPath = std::string(entry->d_name) + "/comm";
        const int fd = ::openat(procFd, commPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char comm[64];
        const ssize_t n = ::read(fd, comm, sizeof comm);
        ::close(fd);
        if (n <= 0)
            continue;
        QByteArray text(comm, n);
        if (text.endsWith('\n'))
            text.chop(1);
        if (text != name)
            continue;
        if (static_cast<int>(pids.size()) >= room) {
            ok = false;
            break;
        }
        pids.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return ok;
}

} // namespace

void ProcessKiller::killOtherProcesses()
{
    // The program's old process name; the current one, "Corvane Connect", never matches.
    killOtherProcesses(QStringLiteral("CorvaneConnect"));
}

int ProcessKiller::killOtherProcesses(const QString& processName, int room)
{
    std::vector<pid_t> pids;
    if (!listProcesses(processName.toUtf8(), room, pids))
        return -1;
    const pid_t ownGroup = ::getpgrp();
    QSet<pid_t> signalled;
    for (pid_t pid : pids) {
        const pid_t group = ::getpgid(pid);
        // Group 0 and 1 would be everything we may signal; our own group is us.
        if (group <= 1 || group == ownGroup || signalled.contains(group))
            continue;
        if (::kill(-group, SIGTERM) == 0)
            signalled.insert(group);
    }
    return static_cast<int>(signalled.size());
}
