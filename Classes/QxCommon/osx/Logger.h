#pragma once

#include <QMutex>
#include <QString>

// The process-wide log of the host side: every entry of this run, in memory,
// in order of arrival. Safe to call from any thread; appends are serialised.
//
// Process-wide services follow one pattern: a class accessor named shared plus
// the class name creates the one instance on first use (C++ guarantees the
// initialisation is race-free) and it is never destroyed. Constructors are
// private and copying is deleted, so no second instance can exist.
class Logger {
public:
    static Logger* sharedLogger();

    // "INFO: <message>" on the console, then one entry in the log text.
    void info(const QString& message);
    // "ERROR: <message>" on the console, then one entry in the log text.
    void error(const QString& message);
    // One entry in the log text, nothing on the console.
    void infoNoConsole(const QString& message);
    // Discarded.
    void debug(const QString& message);
    // "[%Y-%m-%d %H:%M:%S] <message>\n" in local time.
    void appendToLog(const QString& message);
    // A copy of the whole log text, taken under the append lock.
    QString logText() const;

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

private:
    Logger() = default;
    ~Logger() = default;

    static void printToConsole(const char* level, const QString& message);

    mutable QMutex _lock;
    QString _logText;
};
