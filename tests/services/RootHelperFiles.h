// What the root helpers leave on disk, as other users meet it: the caller's
// umask the helpers run under, and which of their files other users can open
// or change.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <initializer_list>
#include <ostream>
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

// What became of opening a file as another user: the child that tried it is
// seen to have become that user first, so that a switch that failed does not
// read as a refusal.
enum class OpenedAs { Opened, Refused, NotThatUser };

inline std::ostream& operator<<(std::ostream& out, OpenedAs opened)
{
    return out << (opened == OpenedAs::Opened ? "opened" : opened == OpenedAs::Refused ? "refused" : "not that user");
}

// Opens the file for reading as uid (group uid, no other groups).
inline OpenedAs openAs(uid_t uid, const QString& file)
{
    const QByteArray path = QFile::encodeName(file);
    const int status = runAs(uid, uid, [&] {
        if (::getuid() != uid || ::geteuid() != uid || ::getgid() != uid || ::getegid() != uid
            || ::getgroups(0, nullptr) != 0)
            return 100;
        return ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY) >= 0 ? 0 : 1;
    });
    return status == 0 ? OpenedAs::Opened : status == 1 ? OpenedAs::Refused : OpenedAs::NotThatUser;
}

// The pid a pid file of the Screen Sharing helper's names: its first word
// (the process's start time and uid follow); 0 when there is none.
inline pid_t pidInPidFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? static_cast<pid_t>(f.readAll().simplified().split(' ').value(0).toLong()) : 0;
}

// How a root helper's run ended, and what it said.
struct HelperOutcome {
    // Its exit status; -1 when it did not start, or did not end within a minute.
    int status = -1;
    QByteArray out;
    QByteArray err;
};

// Runs a root helper of the source tree with the words and standard input
// given, as this process (root), in this process's environment with the
// "NAME=value" entries given on top ("NAME" alone removes it), under the
// caller's umask given: pkexec hands the caller's umask on.
inline HelperOutcome runRootHelper(const char* helper, const QStringList& words, const QByteArray& input,
                                   const QStringList& environment, mode_t callersUmask = 022)
{
    QProcess run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& entry : environment) {
        if (entry.contains(QLatin1Char('=')))
            env.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
        else
            env.remove(entry);
    }
    run.setProcessEnvironment(env);
    {
        CallersUmask mask(callersUmask);
        run.start(QString::fromLocal8Bit(qgetenv("CORVANE_SOURCE_DIR")) + QStringLiteral("/libexec/")
                      + QString::fromLatin1(helper),
                  words);
        if (!run.waitForStarted(60000))
            return {};
    }
    run.write(input);
    run.closeWriteChannel();
    HelperOutcome outcome;
    const bool ended = run.waitForFinished(60000);
    if (!ended) {
        run.kill();
        run.waitForFinished(60000);
    }
    outcome.out = run.readAllStandardOutput();
    outcome.err = run.readAllStandardError();
    outcome.status = ended && run.exitStatus() == QProcess::NormalExit ? run.exitCode() : -1;
    return outcome;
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
