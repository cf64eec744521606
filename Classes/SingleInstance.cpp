/*
 * Keeps one running copy per user and settings folder. claim() picks a private folder, opens a
 * lock file named after a hash of the settings folder, and tries a non-blocking exclusive flock.
 * The copy that holds the lock listens on a local socket beside it. A later start that finds the
 * lock held uses the same _socketPath to send "show\n" and waits for "shown\n". answerConnection
 * sends that reply after emitting showWindowRequested. askRunningCopyToShowItsWindow therefore
 * needs claim() to run first, because claim() sets the socket path. The lock descriptor stays open
 * until the object is destroyed.
 */
#include "SingleInstance.h"

#include "Logger.h"
#include "OptionsSerializer.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The whole protocol: one fixed request line and one fixed reply line, each ending in a newline.
const QByteArray kShow = QByteArrayLiteral("show\n");
const QByteArray kShown = QByteArrayLiteral("shown\n");

void info(const QString& text) { Logger::sharedLogger()->info(text); }

// A real folder (no link to one) of this user that nobody else may enter.
bool isPrivateFolder(const QString& path)
{
    // lstat rather than stat, so a symbolic link to a folder fails S_ISDIR. The 077 mask demands
    // no rights for group or others; for example, 0700 passes and 0750 fails.
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode)
        && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

int remaining(const QDeadlineTimer& deadline)
{
    // Clamped at 0, because Qt's wait calls take a negative timeout as no timeout at all.
    return int(std::max<qint64>(deadline.remainingTime(), 0));
}

} // namespace

SingleInstance::SingleInstance(QObject* parent)
    : QObject(parent)
{
}

SingleInstance::~SingleInstance()
{
    release();
    if (_lockFile >= 0)
        ::close(_lockFile);
}

QString SingleInstance::privateFolder()
{
    const QString runtime = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
    if (!runtime.isEmpty()) {
        if (QDir::isAbsolutePath(runtime) && isPrivateFolder(runtime))
            return runtime;
        info(QStringLiteral("XDG_RUNTIME_DIR (%1) is not a private folder of this user; not using it.").arg(runtime));
    }
    // Our own folder in the shared temporary folder, made closed; one that
    // another user made first under that name is refused.
    const QString own = QDir::tempPath() + QStringLiteral("/corvane-connect-%1").arg(::geteuid());
    // EEXIST is tolerated because the folder may be ours from an earlier run; isPrivateFolder then
    // decides whether it may be used.
    if (::mkdir(QFile::encodeName(own).constData(), 0700) != 0 && errno != EEXIST)
        return QString();
    if (!isPrivateFolder(own)) {
        info(QStringLiteral("%1 is not a private folder of this user; not using it.").arg(own));
        return QString();
    }
    return own;
}

QString SingleInstance::instanceName()
{
    // The path is made absolute and cleaned, so two spellings of one folder give one name. The 16
    // hex digits are the first 8 bytes of the SHA-256 hash.
    const QByteArray folder = QFile::encodeName(QDir::cleanPath(QDir(OptionsSerializer::settingsFolder()).absolutePath()));
    return QStringLiteral("corvane-connect-")
        + QString::fromLatin1(QCryptographicHash::hash(folder, QCryptographicHash::Sha256).toHex().left(16));
}

SingleInstance::Claim SingleInstance::claim()
{
    const QString folder = privateFolder();
    if (folder.isEmpty()) {
        info(QStringLiteral("No private runtime folder: a second start of Corvane Connect cannot find this one."));
        return Claim::Unguarded;
    }
    const QString base = folder + QLatin1Char('/') + instanceName();
    _socketPath = base + QStringLiteral(".socket");
    // O_NOFOLLOW refuses a lock path that is a symbolic link. O_CLOEXEC keeps the descriptor, and
    // with it the flock, out of child processes.
    _lockFile = ::open(QFile::encodeName(base + QStringLiteral(".lock")).constData(),
                       O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (_lockFile < 0) {
        info(QStringLiteral("Cannot open the lock of this copy of Corvane Connect: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        return Claim::Unguarded;
    }
    // LOCK_NB turns a held lock into an immediate EWOULDBLOCK instead of a wait. Any other flock
    // error leaves this copy unguarded.
    if (::flock(_lockFile, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return Claim::AlreadyRunning;
        return Claim::Unguarded;
    }

    // Holding the lock, any socket there is a dead copy's.
    QLocalServer::removeServer(_socketPath);
    _server = new QLocalServer(this);
    _server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(_server, &QLocalServer::newConnection, this, &SingleInstance::answerConnection);
    // A failed listen still returns First: this copy runs, and later starts simply cannot reach
    // it.
    if (!_server->listen(_socketPath))
        info(QStringLiteral("Cannot listen for later starts of Corvane Connect: %1").arg(_server->errorString()));
    return Claim::First;
}

void SingleInstance::answerConnection()
{
    // Drains every pending connection on each signal.
    while (QLocalSocket* socket = _server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // Without a complete line, anything longer than the request is aborted, so a peer
            // cannot make the buffer grow. For example, six bytes without a newline exceed the
            // five-byte request.
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > kShow.size())
                    socket->abort();
                return;
            }
            // Anything but exactly the request line is dropped without a reply.
            if (socket->readLine(kShow.size() + 1) != kShow) {
                socket->abort();
                return;
            }
            info(QStringLiteral("Corvane Connect was started again: showing the window."));
            emit showWindowRequested();
            socket->write(kShown);
            // Closes once the answer is written.
            socket->disconnectFromServer();
        });
    }
}

bool SingleInstance::askRunningCopyToShowItsWindow(std::chrono::milliseconds deadline)
{
    const QDeadlineTimer until(deadline);
    QLocalSocket socket;
    for (;;) {
        // Retried every 50 ms until it connects or the deadline passes.
        socket.connectToServer(_socketPath);
        if (socket.waitForConnected(remaining(until)))
            break;
        if (until.hasExpired())
            return false;
        // The running copy takes the lock a moment before it listens.
        QThread::msleep(50);
    }
    socket.write(kShow);
    if (!socket.waitForBytesWritten(remaining(until)))
        return false;
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(remaining(until)))
            return false;
    }
    // True only when the reply is exactly "shown\n".
    return socket.readLine(kShown.size() + 1) == kShown;
}

void SingleInstance::release()
{
    // The early return makes a second call, including the destructor's, do nothing.
    if (!_server)
        return;
    // close() removes the socket file.
    _server->close();
    delete _server;
    _server = nullptr;
}
