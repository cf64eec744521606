// What the root helpers leave on disk, as other users meet it: the caller's
// umask the helpers run under, and which of their files other users can open
// or change.
#pragma once

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QString>
#include <QStringList>

#include <initializer_list>
#include <string>
#include <utility>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvane::test {

// The process's umask until destroyed: pkexec hands the caller's on to the
// helper it runs, and so does every program this process starts.
class CallersUmask {
public:
    explicit CallersUmask(mode_t mask) : _previous(::umask(mask)) {}
    ~CallersUmask() { ::umask(_previous); }
    CallersUmask(const CallersUmask&) = delete;
    CallersUmask& operator=(const CallersUmask&) = delete;

private:
    mode_t _previous;
};

// The callers' umasks the helpers are run under, each on a fresh system and
// on one whose folders an earlier run under umask 077 left closed.
struct UmaskRow {
    const char* what;
    mode_t umask;
    bool earlierRun;
};

inline constexpr UmaskRow kCallersUmasks[] = {
    {"umask 077 on a fresh system", 077, false},
    {"umask 077 where an earlier run closed the folders", 077, true},
    {"umask 000 on a fresh system", 0, false},
    {"umask 000 where an earlier run closed the folders", 0, true},
};

// Runs `body` in a child that has become uid:gid (no other groups); the
// child's exit status, or -1. The child uses system calls only: the test's
// threads are gone in it.
template <typename Body>
int runAs(uid_t uid, gid_t gid, Body body)
{
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// uid can open the file for reading.
inline bool opensAs(uid_t uid, const QString& file)
{
    const QByteArray path = QFile::encodeName(file);
    return runAs(uid, uid, [&] { return ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY) >= 0 ? 0 : 1; }) == 0;
}

// Folders under `root` with the modes given, in order (each one's parents
// first), as an earlier run may have left them; false when one could not be made.
inline bool plantFolders(const QString& root, std::initializer_list<std::pair<const char*, mode_t>> folders)
{
    for (const auto& [folder, mode] : folders) {
        const QString path = QDir(root).filePath(QString::fromLatin1(folder));
        if (!QDir().mkpath(path) || ::chmod(QFile::encodeName(path).constData(), mode) != 0)
            return false;
    }
    return true;
}

// Everything under `folder` (links not followed) that its group or other
// users may change, each with its mode; "" when nothing is.
inline std::string openToChanges(const QString& folder)
{
    QStringList found;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st;
        if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && !S_ISLNK(st.st_mode)
            && (st.st_mode & (S_IWGRP | S_IWOTH)))
            found << QStringLiteral("%1 (%2)").arg(path).arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    }
    return found.join(QStringLiteral(", ")).toStdString();
}

} // namespace corvane::test
