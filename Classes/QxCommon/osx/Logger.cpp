#include "Logger.h"

#include <QCoreApplication>
#include <QDateTime>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

Logger* Logger::sharedLogger()
{
    static Logger* const instance = new Logger();
    return instance;
}

void Logger::info(const QString& message)
{
    printToConsole("INFO", message);
    appendToLog(message);
}

void Logger::error(const QString& message)
{
    printToConsole("ERROR", message);
    appendToLog(message);
}

void Logger::infoNoConsole(const QString& message)
{
    appendToLog(message);
}

void Logger::debug(const QString&) {}

namespace {
QString currentStamp()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("[yyyy-MM-dd HH:mm:ss]"));
}
} // namespace

void Logger::appendToLog(const QString& message)
{
    const QString stamp = currentStamp();
    QMutexLocker locker(&_lock);
    // One message larger than half the budget keeps its start only, so that
    // it cannot push out everything else.
    const qsizetype room = _budgetChars / 2;
    const QString kept = message.size() > room
        ? message.left(room) + QStringLiteral(" [... %1 more characters not kept]").arg(message.size() - room)
        : message;
    const qsizetype length = stamp.size() + 1 + kept.size() + 1;
    // No reserve for the exact new size here: it reallocates (and copies)
    // the whole text at every entry, where appending grows it by steps.
    _logText += stamp;
    _logText += QLatin1Char(' ');
    _logText += kept;
    _logText += QLatin1Char('\n');
    _entryLengths.push_back(length);
    if (_logText.size() > _budgetChars)
        trimLocked();
}

void Logger::trimLocked()
{
    // Down to three quarters of the budget at once, so that the text is moved
    // once per quarter budget of appends rather than at every append.
    const qsizetype target = _budgetChars - _budgetChars / 4;
    qsizetype cut = 0;
    qint64 dropped = 0;
    while (!_entryLengths.empty() && _logText.size() - cut > target) {
        cut += _entryLengths.front();
        _entryLengths.pop_front();
        ++dropped;
    }
    _logText.remove(0, cut);
    _droppedEntries += dropped;
    _dropStamp = currentStamp();
}

QString Logger::logText() const
{
    QMutexLocker locker(&_lock);
    if (_droppedEntries == 0)
        return _logText;
    return _dropStamp
        + QStringLiteral(" --- %1 older log entries were dropped to keep the log within %2 KB ---\n")
              .arg(_droppedEntries)
              .arg(_budgetChars * qsizetype(sizeof(QChar)) / 1024)
        + _logText;
}

qsizetype Logger::budgetBytes() const
{
    QMutexLocker locker(&_lock);
    return _budgetChars * qsizetype(sizeof(QChar));
}

void Logger::setBudgetBytesForTesting(qsizetype bytes)
{
    QMutexLocker locker(&_lock);
    _budgetChars = std::max<qsizetype>(bytes / qsizetype(sizeof(QChar)), 64);
    if (_logText.size() > _budgetChars)
        trimLocked();
}

void Logger::printToConsole(const char* level, const QString& message)
{
    // Like the platform console log: its own time stamp and process prefix, then the line.
    const QByteArray stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")).toUtf8();
    const QByteArray app = QCoreApplication::applicationName().isEmpty()
        ? QByteArrayLiteral("CorvaneConnect")
        : QCoreApplication::applicationName().toUtf8();
    const QByteArray text = message.toUtf8();
    std::fprintf(stderr, "%s %s[%d] %s: %s\n", stamp.constData(), app.constData(), int(getpid()), level, text.constData());
}
