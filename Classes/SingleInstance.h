#pragma once

#include <QObject>
#include <QString>

#include <chrono>

class QLocalServer;

// One agent per user and settings folder. The first copy holds an advisory
// lock and listens on a local socket, both in the user's private runtime
// folder; a later start by the same user finds the lock held, asks the running
// copy to show its window, and ends without starting a second agent.
//
// The folder must belong to the user and be closed to everybody else
// ($XDG_RUNTIME_DIR, else a folder of our own under /tmp); another user who
// squats the name cannot make us use it. Where no such folder can be had the
// copy runs unguarded, and the account lock alone keeps two copies from
// serving one account. Main thread only.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    enum class Claim {
        First,          // this copy runs the agent and answers later starts
        AlreadyRunning, // another copy holds the place: ask it, then end
        Unguarded,      // no private folder or lock: run, and say so
    };

    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    Claim claim();
    // After AlreadyRunning: true once the running copy has shown its window.
    bool askRunningCopyToShowItsWindow(std::chrono::milliseconds deadline = std::chrono::seconds(20));
    // Stops answering and removes the socket (the lock ends with the process).
    void release();

    // The user's private runtime folder; "" when none is safe to use.
    static QString privateFolder();
    // The name shared by the lock file and the socket: one per settings folder,
    // so that copies with other settings (other accounts, tests) do not meet.
    static QString instanceName();

signals:
    // Another start asked for the window; the answer goes back once this returns.
    void showWindowRequested();

private:
    void answerConnection();

    QString _socketPath;
    int _lockFile = -1;
    QLocalServer* _server = nullptr;
};
