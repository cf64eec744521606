#include "LockManager.h"

#include "Logger.h"
#include "OptionsManager.h"
#include "SystemRoot.h"
#include "TigerExtension.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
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

// Creates the file 0666 without touching the process-wide umask (the scan
// thread may create files meanwhile); never follows a symbolic link, since
// anyone can plant one in /tmp.
int openLockFile(const QByteArray& path)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            fchmod(fd, 0666);
            return fd;
        }
        if (errno != EEXIST)
            return -1;
        fd = open(path.constData(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT)
            return fd;
        // Removed between the two opens: create it again.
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
        Logger::sharedLogger()->error(
            QStringLiteral("LockManager: refusing the user name \"%1\" as a lock file name: it holds \"/\"").arg(userName));
        return false;
    }
    return setLockOnFile(_shortJidFile, path);
}

bool LockManager::setLockUsingFullJid(const QString& fullJid)
{
    const QString path = lockPathUsingFullJid(fullJid);
    if (path.isEmpty()) {
        Logger::sharedLogger()->error(
            QStringLiteral("LockManager: refusing the JID \"%1\" as a lock file name").arg(fullJid));
        return false;
    }
    return setLockOnFile(_fullJidFile, path);
}

void LockManager::releaseLock()
{
    releaseLockOnFile(_shortJidFile);
}

void LockManager::releaseLockUsingFullJid(const QString&)
{
    releaseLockOnFile(_fullJidFile);
}

bool LockManager::setLockOnFile(int& file, const QString& path)
{
    if (file < 0) {
        file = openLockFile(QFile::encodeName(path));
        if (file < 0)
            return false;
    }
    if (flock(file, LOCK_EX | LOCK_NB) == 0)
        return true;
    // The one trace on the console of why this copy does not connect.
    if (errno == EWOULDBLOCK)
        Logger::sharedLogger()->info(
            QStringLiteral("LockManager: %1 is held by another copy of Corvane Connect").arg(path));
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
