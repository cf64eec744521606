#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>

#include <sys/types.h>

class QSocketNotifier;
class QTimer;

// What one run of a tool did.
struct ToolRunResult {
    bool started = false;
    bool exited = false;   // ended on its own (not stopped by us)
    int exitCode = -1;     // when it exited normally
    int signal = 0;        // when a signal ended it
    bool timedOut = false; // still running at its limit, stopped by us
    bool unstoppable = false; // still running after SIGKILL (a setuid program): left to end by itself
    int spawnError = 0;    // why it did not start
    QByteArray output;
    QByteArray errors;     // its standard error, at most toolErrorOutputLimit bytes
};

// What is kept of a tool's standard error: its complaint, not an endless stream.
constexpr qsizetype toolErrorOutputLimit = 4096;

// Runs `program` with `args` (an argument vector, no shell) and waits for it:
// `input` goes to its standard input, at most `outputLimit` bytes of its
// standard output and the start of its standard error are kept. A tool still
// running after `limit` is stopped together with its process group. Blocks:
// for short runs as the current user, and tools.
ToolRunResult runToolToEnd(const QString& program, const QStringList& args, const QByteArray& input,
                           qsizetype outputLimit, std::chrono::milliseconds limit);

// The same run watched from the event loop, so that nothing waits for it:
// finished() is emitted once, after the tool ended or was stopped at its
// limit. Deleting the object stops the watching only: a tool still running
// runs on by itself (a root helper ends its work within its own bound).
// Main thread only.
class ToolRun : public QObject {
    Q_OBJECT
public:
    ToolRun(QString program, QStringList args, QByteArray input, qsizetype outputLimit,
            std::chrono::milliseconds limit);
    ~ToolRun() override;

    // Starts the tool; finished() follows in a later turn of the loop, also
    // when it could not be started.
    void start();
    const ToolRunResult& result() const { return _result; }
    bool isFinished() const { return _finished; }
    // The process still runs as the program named `comm` (its name in
    // /proc/<pid>/comm), before it becomes another by exec.
    bool runsAs(const char* comm) const;
    // Sends SIGTERM to the tool's process group now, as far as it is still
    // ours to signal; finished() follows once it has ended.
    void terminate();

signals:
    void finished();

private:
    void writeInput();
    void readOutput();
    void readErrors();
    void checkExit();
    void reachedLimit();
    void finish();
    void closeNotifiers();

    QString _program;
    QStringList _args;
    QByteArray _input;
    qsizetype _inputSent = 0;
    qsizetype _outputLimit;
    std::chrono::milliseconds _limit;
    ToolRunResult _result;
    bool _finished = false;
    pid_t _pid = -1;
    int _pidFd = -1;
    int _outFd = -1;
    int _errFd = -1;
    int _inFd = -1;
    std::unique_ptr<QSocketNotifier> _outNotifier;
    std::unique_ptr<QSocketNotifier> _errNotifier;
    std::unique_ptr<QSocketNotifier> _inNotifier;
    std::unique_ptr<QSocketNotifier> _exitNotifier;
    QTimer* _exitPoll = nullptr; // without a pidfd
    QTimer* _limitTimer = nullptr;
    // Stopping at the limit: 0 not yet, 1 SIGTERM sent, 2 SIGKILL sent.
    int _stopStage = 0;
};
