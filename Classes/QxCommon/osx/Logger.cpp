#include "Logger.h"

#include <QCoreApplication>
#include <QDateTime>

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

void Logger::appendToLog(const QString& message)
{
    QMutexLocker locker(&_lock);
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("[yyyy-MM-dd HH:mm:ss]"));
    _logText.reserve(_logText.size() + stamp.size() + message.size() + 2);
    _logText += stamp;
    _logText += QLatin1Char(' ');
    _logText += message;
    _logText += QLatin1Char('\n');
}

QString Logger::logText() const
{
    QMutexLocker locker(&_lock);
    return _logText;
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
