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

void Logger::warning(const QString& message)
{
    printToConsole("WARNING", message);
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

// The message without the one line end it may bring along ("\n" or "\r\n"):
// the entry and the console line add their own.
QStringView withoutLineEnd(const QString& message)
{
    QStringView text(message);
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    if (text.endsWith(QLatin1Char('\r')))
        text.chop(1);
    return text;
}
} // namespace

void Logger::appendToLog(const QString& whole)
{
    const QStringView message = withoutLineEnd(whole);
    const QString stamp = currentStamp();
    QMutexLocker locker(&_lock);
    // One message larger than half the budget keeps its start only, so that
    // it cannot push out everything else.
    const qsizetype room = _budgetChars / 2;
    const QString kept = message.size() > room
        ? message.left(room).toString() + QStringLiteral(" [... %1 more characters not kept]").arg(message.size() - room)
        : message.toString();
    QString entry;
    entry.reserve(stamp.size() + 1 + kept.size() + 1);
    entry += stamp;
    entry += QLatin1Char(' ');
    entry += kept;
    entry += QLatin1Char('\n');
    _keptChars += entry.size();
    _entries.push_back(std::move(entry));
    if (_keptChars > _budgetChars)
        trimLocked();
}

void Logger::trimLocked()
{
    // Down to three quarters of the budget at once: a drop per quarter budget
    // of appends, not one per append.
    const qsizetype target = _budgetChars - _budgetChars / 4;
    while (!_entries.empty() && _keptChars > target) {
        _keptChars -= _entries.front().size();
        _entries.pop_front();
        ++_droppedEntries;
    }
    _dropStamp = currentStamp();
}

QString Logger::logText() const
{
    QMutexLocker locker(&_lock);
    QString text;
    if (_droppedEntries != 0)
        text = _dropStamp
            + QStringLiteral(" --- %1 older log entries were dropped to keep the log within %2 KB ---\n")
                  .arg(_droppedEntries)
                  .arg(_budgetChars * qsizetype(sizeof(QChar)) / 1024);
    text.reserve(text.size() + _keptChars);
    for (const QString& entry : _entries)
        text += entry;
    return text;
}

bool Logger::isFirstReport(const QString& key)
{
    QMutexLocker locker(&_lock);
    if (_reported.contains(key))
        return false;
    _reported.insert(key);
    return true;
}

void Logger::forgetReport(const QString& key)
{
    QMutexLocker locker(&_lock);
    _reported.remove(key);
}

namespace {
void logQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // Qt's categories say where a message comes from ("qt.qpa.xcb"); the
    // default one says nothing.
    const QString category = context.category && qstrcmp(context.category, "default") != 0
        ? QString::fromLatin1(context.category) + QStringLiteral(": ")
        : QString();
    Logger* logger = Logger::sharedLogger();
    switch (type) {
    case QtDebugMsg:
    case QtInfoMsg:
        // Only shown when asked for (QT_LOGGING_RULES), so shown as asked.
        logger->info(category + message);
        break;
    case QtWarningMsg:
        logger->warning(category + message);
        break;
    case QtCriticalMsg:
    case QtFatalMsg:
        // Qt ends the program itself after a fatal message.
        logger->error(category + message);
        break;
    }
}
} // namespace

void Logger::installQtMessageHandler()
{
    qInstallMessageHandler(logQtMessage);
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
    if (_keptChars > _budgetChars)
        trimLocked();
}

void Logger::printToConsole(const char* level, const QString& whole)
{
    const QStringView message = withoutLineEnd(whole);
    // Like the platform console log: its own time stamp and process prefix, then the line.
    const QByteArray stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")).toUtf8();
    const QByteArray app = QCoreApplication::applicationName().isEmpty()
        ? QByteArrayLiteral("CorvaneConnect")
        : QCoreApplication::applicationName().toUtf8();
    const QByteArray text = message.toUtf8();
    std::fprintf(stderr, "%s %s[%d] %s: %s\n", stamp.constData(), app.constData(), int(getpid()), level, text.constData());
}
