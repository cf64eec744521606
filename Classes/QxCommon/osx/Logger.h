#pragma once

#include <QMutex>
#include <QSet>
#include <QString>

#include <deque>

// The process-wide log of the host side: the entries of this run, in memory,
// in order of arrival. Safe to call from any thread; appends are serialised.
//
// The text is kept within a fixed budget (budgetBytes(), a few MB): a long
// session would otherwise grow the agent without limit. When an append would
// pass it, the oldest entries go, and the text then starts with one marker
// entry that says how many were dropped.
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
    // "WARNING: <message>" on the console, then one entry in the log text.
    void warning(const QString& message);
    // "ERROR: <message>" on the console, then one entry in the log text.
    void error(const QString& message);
    // One entry in the log text, nothing on the console.
    void infoNoConsole(const QString& message);
    // Discarded.
    void debug(const QString& message);
    // "[%Y-%m-%d %H:%M:%S] <message>\n" in local time. A message that ends
    // its own line (the engine's lines do) gets no second line end.
    void appendToLog(const QString& message);
    // Conditions the program expects and lives with (no Avahi, no network
    // for a web service) come back at every attempt: true only the first
    // time `key` is reported in this run, or the first time since
    // forgetReport(key), so that the console says it once while the log
    // text keeps every occurrence.
    bool isFirstReport(const QString& key);
    // The condition went away: its next report is a first one again.
    void forgetReport(const QString& key);

    // Qt's own messages (qWarning and the like, also from Qt itself) go
    // through the log at their level instead of straight to standard error.
    static void installQtMessageHandler();

    // A copy of the kept log text (the marker first when entries were
    // dropped), taken under the append lock.
    QString logText() const;

    // The default budget, in bytes of the in-memory text.
    static constexpr qsizetype defaultBudgetBytes = 4 * 1024 * 1024;
    qsizetype budgetBytes() const;
    // Tests shrink the budget to see the trimming without writing megabytes.
    void setBudgetBytesForTesting(qsizetype bytes);

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

private:
    Logger() = default;
    ~Logger() = default;

    static void printToConsole(const char* level, const QString& message);
    void trimLocked();

    mutable QMutex _lock;
    // The kept entries, oldest first, each with its stamp and line end. One
    // string per entry, so that dropping the oldest frees what they held: a
    // single growing text is copied as it grows and leaves the heap
    // fragmented well past the budget.
    std::deque<QString> _entries;
    qsizetype _keptChars = 0;
    qsizetype _budgetChars = defaultBudgetBytes / qsizetype(sizeof(QChar));
    qint64 _droppedEntries = 0;
    QString _dropStamp;
    QSet<QString> _reported;
};
