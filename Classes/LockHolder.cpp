#include "LockHolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// A file as /proc/locks names it: "fe:00:5358115", the major and minor of its
// file system's device in hex, then the inode.
struct FileKey {
    QByteArray device;
    QByteArray inode;
};

QByteArray readProcFile(const QString& path, bool* ok = nullptr)
{
    QFile file(path);
    const bool opened = file.open(QIODevice::ReadOnly);
    if (ok)
        *ok = opened;
    return opened ? file.readAll() : QByteArray();
}

// The value of "<name>:\t<value>" in a /proc status or fdinfo text.
QByteArray field(const QByteArray& text, const QByteArray& name)
{
    for (const QByteArray& line : text.split('\n')) {
        if (line.startsWith(name + ':'))
            return line.mid(name.size() + 1).trimmed();
    }
    return QByteArray();
}

QByteArray hexDevice(unsigned major, unsigned minor)
{
    return QByteArray::number(major, 16).rightJustified(2, '0') + ':'
        + QByteArray::number(minor, 16).rightJustified(2, '0');
}

// The lock list names the device of the file system itself, which stat()
// does not always give (a btrfs subvolume, or an overlay over more than one
// file system, reports one of its own): the mount's "major:minor" in
// mountinfo is that device.
std::optional<FileKey> keyOf(int fd)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return std::nullopt;
    FileKey key{hexDevice(major(st.st_dev), minor(st.st_dev)), QByteArray::number(qulonglong(st.st_ino))};
    const QByteArray mount = field(readProcFile(QStringLiteral("/proc/self/fdinfo/%1").arg(fd)), "mnt_id");
    for (const QByteArray& line : readProcFile(QStringLiteral("/proc/self/mountinfo")).split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (mount.isEmpty() || parts.size() < 3 || parts[0] != mount)
            continue;
        const QList<QByteArray> numbers = parts[2].split(':');
        if (numbers.size() == 2)
            key.device = hexDevice(numbers[0].toUInt(), numbers[1].toUInt());
        break;
    }
    return key;
}

// For a line of /proc/locks ("1: FLOCK  ADVISORY  WRITE 19753 fe:00:5358115
// 0 EOF") or an fdinfo "lock:" line that holds a flock on `key`: the pid the
// kernel lists with it, 0 when this PID namespace cannot name its taker.
// None for any other line, a waiter ("1: -> FLOCK ...") among them.
std::optional<pid_t> flockOn(const QByteArray& line, const FileKey& key)
{
    const QList<QByteArray> words = line.simplified().split(' ');
    const qsizetype type = words.indexOf("FLOCK");
    if (type < 1 || type + 4 >= words.size() || words[type - 1] == "->")
        return std::nullopt;
    if (words[type + 4] != key.device + ':' + key.inode)
        return std::nullopt;
    return pid_t(qMax(0, words[type + 3].toInt()));
}

// The process that took the flock on `key`; 0 when none is named.
pid_t takerOf(const FileKey& key)
{
    for (const QByteArray& line : readProcFile(QStringLiteral("/proc/locks")).split('\n')) {
        if (const pid_t pid = flockOn(line, key).value_or(0); pid > 0)
            return pid;
    }
    return 0;
}

// Whether one of `pid`'s open files holds the flock on `key`; none when its
// open files are not ours to read (another user's process, unless we are root).
std::optional<bool> holds(pid_t pid, const FileKey& key)
{
    const QString folder = QStringLiteral("/proc/%1/fdinfo").arg(pid);
    const QStringList files = QDir(folder).entryList(QDir::Files);
    bool readAny = false;
    for (const QString& name : files) {
        bool ok = false;
        const QByteArray text = readProcFile(folder + QLatin1Char('/') + name, &ok);
        readAny = readAny || ok;
        for (const QByteArray& line : text.split('\n')) {
            if (line.startsWith("lock:") && flockOn(line, key))
                return true;
        }
    }
    if (files.isEmpty() ? !QFileInfo(folder).isReadable() : !readAny)
        return std::nullopt;
    return false;
}

// A process of ours (or any, as root) sharing the open file that holds the
// lock; 0 when none.
pid_t sharerOf(const FileKey& key)
{
    const pid_t self = getpid();
    for (const QString& name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const pid_t pid = pid_t(name.toInt(&number));
        if (number && pid != self && holds(pid, key).value_or(false))
            return pid;
    }
    return 0;
}

// A process that exists and has not ended: a zombie holds no file.
bool alive(pid_t pid, const QByteArray& status)
{
    if (kill(pid, 0) != 0 && errno != EPERM)
        return false;
    return !field(status, "State").startsWith('Z');
}

// The kernel ends the name with a line break; the name itself is kept as it
// is, spaces and line breaks of its own included.
QByteArray commandOf(const QString& path)
{
    QByteArray command = readProcFile(path);
    if (command.endsWith('\n'))
        command.chop(1);
    return command;
}

LockHolder named(pid_t pid, const QByteArray& status)
{
    LockHolder holder;
    holder.seen = LockHolder::Seen::Process;
    holder.pid = pid;
    // "Uid:\treal\teffective\tsaved\tfile system": the real one, the user who
    // ran it; a setuid program (passwd) runs as root for whoever started it.
    const QList<QByteArray> uids = field(status, "Uid").simplified().split(' ');
    bool ok = false;
    const uint uid = uids.value(0).toUInt(&ok);
    if (ok)
        holder.uid = uid_t(uid);
    holder.command = commandOf(QStringLiteral("/proc/%1/comm").arg(pid));
    // By the name, not the executable: a copy started from another build, or
    // from a file an upgrade has replaced since, is a copy all the same.
    holder.runsOurProgram = !holder.command.isEmpty() && holder.command == commandOf(QStringLiteral("/proc/self/comm"));
    return holder;
}

QByteArray statusOf(pid_t pid)
{
    return readProcFile(QStringLiteral("/proc/%1/status").arg(pid));
}

} // namespace

LockHolder LockHolder::ofFile(int fd)
{
    const std::optional<FileKey> key = keyOf(fd);
    if (!key)
        return LockHolder();
    const pid_t taker = takerOf(*key);
    if (taker > 0) {
        const QByteArray status = statusOf(taker);
        // Another user's process cannot be looked into: the list's word stands.
        if (alive(taker, status) && holds(taker, *key).value_or(true))
            return named(taker, status);
    }
    if (const pid_t sharer = sharerOf(*key))
        return named(sharer, statusOf(sharer));
    LockHolder holder;
    holder.seen = taker > 0 ? Seen::HandedOn : Seen::Nothing;
    holder.pid = taker;
    return holder;
}
