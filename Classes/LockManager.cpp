#include "LockManager.h"

#include "LockHolder.h"
#include "Logger.h"
#include "OptionsManager.h"
#include "ProgramNameText.h"
#include "SystemRoot.h"
#include "TigerExtension.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kSuffix = QStringLiteral(".CorvaneLock");

QString userTemporaryFolder()
{
    const QByteArray tmpdir = qgetenv("TMPDIR");
    return tmpdir.isEmpty() ? systemPath(QStringLiteral("/tmp")) : QFile::decodeName(tmpdir);
}

// A file name part that could reach another folder or cut the path short.
bool escapesFolder(const QString& name)
{
    return name.contains(QLatin1Char('/')) || name.contains(QChar(u'\0'));
}

// The account name of `uid`, empty when this system has none.
QString accountName(uid_t uid)
{
    const passwd* owner = getpwuid(uid);
    return owner ? QString::fromLocal8Bit(owner->pw_name) : QString();
}

// What stands at a lock path that is no lock file, as the window and the log
// name it: "a named pipe owned by user 64000".
QString describeNonRegular(const struct stat& st)
{
    QString kind = S_ISFIFO(st.st_mode) ? QStringLiteral("a named pipe")
        : S_ISDIR(st.st_mode)           ? QStringLiteral("a folder")
        : S_ISLNK(st.st_mode)           ? QStringLiteral("a symbolic link")
        : S_ISSOCK(st.st_mode)          ? QStringLiteral("a socket")
                                        : QStringLiteral("a device");
    if (st.st_uid != geteuid()) {
        const QString name = accountName(st.st_uid);
        kind += QStringLiteral(" owned by ") + (name.isEmpty() ? QStringLiteral("user %1").arg(st.st_uid) : name);
    }
    return kind;
}

// A user as the window names them: "the user bob (uid 1001)".
QString userText(uid_t uid)
{
    const QString name = accountName(uid);
    return name.isEmpty() ? QStringLiteral("the user with uid %1, who has no account here").arg(uid)
                          : QStringLiteral("the user %1 (uid %2)").arg(name, QString::number(uid));
}

QString processText(const LockHolder& holder)
{
    const QString pid = QString::number(holder.pid);
    return holder.command.isEmpty() ? QStringLiteral("process %1").arg(pid)
                                    : QStringLiteral("process %1 (%2)").arg(pid, programNameText(holder.command));
}

// With no holder to ask, the way out is a new lock file. In a sticky folder
// only the file's owner (or an administrator) can remove it.
QString removeTheFile(int file)
{
    struct stat st {};
    if (fstat(file, &st) != 0 || st.st_uid == geteuid())
        return QStringLiteral("If no copy of Corvane Connect serves this account any more, remove the file and "
                              "connect again.");
    return QStringLiteral("If no copy of Corvane Connect serves this account any more, ask %1, who owns the file, "
                          "or an administrator to remove it, then connect again.")
        .arg(userText(st.st_uid));
}

// Why the lock on `file` at `path` is refused, naming who holds it. The file's
// owner is not the holder: lock files stay behind, and whoever made one first
// owns it.
QString heldBy(const QString& path, int file, const LockHolder& holder)
{
    switch (holder.seen) {
    case LockHolder::Seen::Process:
        if (holder.uid == geteuid())
            return QStringLiteral("The lock file %1 is held by %2, a program of yours that is not Corvane Connect. "
                                  "Quit it, then connect again.")
                .arg(path, processText(holder));
        if (!holder.uid)
            return QStringLiteral("The lock file %1 is held by %2 of another user; this system does not show whose. "
                                  "Ask an administrator to end it, then connect again.")
                .arg(path, processText(holder));
        return QStringLiteral("The lock file %1 is held by %2 of %3. Ask them to quit it, then connect again.")
            .arg(path, processText(holder), userText(*holder.uid));
    case LockHolder::Seen::HandedOn:
        return QStringLiteral("The lock file %1 is held by a process that cannot be seen from here: process %2 took "
                              "the lock and has since ended or closed the file, and a process that shares its open "
                              "file (one it started, say) holds it on. %3")
            .arg(path, QString::number(holder.pid), removeTheFile(file));
    case LockHolder::Seen::Nothing:
        break;
    }
    return QStringLiteral("The lock file %1 is held by a process that cannot be seen from here (processes in another "
                          "PID namespace, such as a container, are not shown). %2")
        .arg(path, removeTheFile(file));
}

// Whether the open file is still the one at `path`: once an administrator has
// removed a held lock file, the next take opens the path anew.
bool stillAtPath(int fd, const QString& path)
{
    struct stat opened {};
    struct stat named {};
    return fstat(fd, &opened) == 0 && lstat(QFile::encodeName(path).constData(), &named) == 0
        && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

QString notARegularFile(const QString& path, const struct stat& st)
{
    return QStringLiteral("The lock file %1 is %2, not a regular file: another user may have put it there. "
                          "Remove it (or ask an administrator to) and connect again.")
        .arg(path, describeNonRegular(st));
}

// The open of an existing lock path failed with `error`.
QString whyNotOpened(const QString& path, int error)
{
    struct stat st {};
    const bool found = lstat(QFile::encodeName(path).constData(), &st) == 0;
    if (found && !S_ISREG(st.st_mode))
        return notARegularFile(path, st);
    if (found && error == EACCES && st.st_uid != geteuid())
        return QStringLiteral("The lock file %1 belongs to another user and may not be opened: that user may have "
                              "put it there. Remove it (or ask an administrator to) and connect again.")
            .arg(path);
    return QStringLiteral("The lock file %1 cannot be opened: %2.")
        .arg(path, QString::fromLocal8Bit(std::strerror(error)));
}

// Creates the file 0666 without touching the process-wide umask (the scan
// thread may create files meanwhile). Anyone can plant anything at a path in
// /tmp before us, so the path is never followed as a symbolic link, never
// waited on (a named pipe would hold the open until a reader came) and taken
// only when it is a regular file. It is not emptied either: a lock file holds
// nothing, and a planted hard link would lose another file's content.
// -1 with `problem` set when the path cannot serve.
int openLockFile(const QString& path, QString& problem)
{
    const QByteArray name = QFile::encodeName(path);
    constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = open(name.constData(), kFlags | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
            fchmod(fd, 0666);
            return fd;
        }
        if (errno == EEXIST)
            fd = open(name.constData(), kFlags);
        if (fd < 0 && errno == ENOENT && attempt == 0)
            continue; // removed between the two opens: create it again
        if (fd < 0) {
            problem = whyNotOpened(path, errno);
            return -1;
        }
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            problem = notARegularFile(path, st);
            close(fd);
            return -1;
        }
        return fd;
    }
    return -1;
}

} // namespace

LockManager* LockManager::sharedLockManager()
{
    static LockManager* const instance = new LockManager();
    return instance;
}

QString LockManager::lockPath(const QString& userName)
{
    if (escapesFolder(userName))
        return QString();
    return systemPath(QStringLiteral("/tmp")) + QLatin1Char('/') + userName + kSuffix;
}

QString LockManager::lockPathUsingFullJid(const QString& fullJid)
{
    const QString name = TigerExtension::stringByReplacingOccurrencesOfString(fullJid, QStringLiteral("/"),
                                                                              QStringLiteral("|"));
    if (escapesFolder(name))
        return QString();
    return userTemporaryFolder() + QLatin1Char('/') + name + kSuffix;
}

bool LockManager::setLock()
{
    return setLockForUserName(OptionsManager::sharedOptionsManager()->username());
}

bool LockManager::setLockForUserName(const QString& userName)
{
    const QString path = lockPath(userName);
    if (path.isEmpty()) {
        _shortJidProblem = QStringLiteral("The user name \"%1\" holds \"/\" and cannot name a lock file.").arg(userName);
        Logger::sharedLogger()->error(
            QStringLiteral("LockManager: refusing the user name \"%1\" as a lock file name: it holds \"/\"").arg(userName));
        return false;
    }
    return setLockOnFile(_shortJidFile, path, _shortJidProblem);
}

bool LockManager::setLockUsingFullJid(const QString& fullJid)
{
    const QString path = lockPathUsingFullJid(fullJid);
    if (path.isEmpty()) {
        Logger::sharedLogger()->error(
            QStringLiteral("LockManager: refusing the JID \"%1\" as a lock file name").arg(fullJid));
        return false;
    }
    QString problem;
    return setLockOnFile(_fullJidFile, path, problem);
}

void LockManager::releaseLock()
{
    releaseLockOnFile(_shortJidFile);
}

void LockManager::releaseLockUsingFullJid(const QString&)
{
    releaseLockOnFile(_fullJidFile);
}

bool LockManager::setLockOnFile(int& file, const QString& path, QString& problem)
{
    problem.clear();
    if (file >= 0 && !stillAtPath(file, path))
        releaseLockOnFile(file);
    if (file < 0) {
        file = openLockFile(path, problem);
        if (file < 0) {
            Logger::sharedLogger()->error(QStringLiteral("LockManager: ") + problem);
            return false;
        }
    }
    if (flock(file, LOCK_EX | LOCK_NB) == 0)
        return true;
    if (errno != EWOULDBLOCK)
        return false;
    const LockHolder holder = LockHolder::ofFile(file);
    // A holder that let go while we looked is seen as none: try once more.
    if (holder.seen != LockHolder::Seen::Process && flock(file, LOCK_EX | LOCK_NB) == 0)
        return true;
    // The one trace on the console of why this copy does not connect. A copy
    // of the user's own leaves the window's own words: the account is in use.
    if (holder.seen == LockHolder::Seen::Process && holder.uid == geteuid() && holder.runsOurProgram) {
        const QString said = QStringLiteral("%1 is held by another copy of yours, %2").arg(path, processText(holder));
        Logger::sharedLogger()->info(QStringLiteral("LockManager: ") + said);
        return false;
    }
    problem = heldBy(path, file, holder);
    Logger::sharedLogger()->info(QStringLiteral("LockManager: ") + problem);
    return false;
}

void LockManager::releaseLockOnFile(int& file)
{
    if (file < 0)
        return;
    flock(file, LOCK_UN | LOCK_NB);
    close(file);
    file = -1;
}
