#pragma once

#include <QObject>

#include <initializer_list>

class QSocketNotifier;

// Brings asynchronous Unix signals into the Qt main loop: the handler only
// writes the signal number to a pipe, and the loop reads it and emits
// signalReceived. One watcher per process. Main thread only.
class UnixSignalWatcher : public QObject {
    Q_OBJECT

public:
    explicit UnixSignalWatcher(std::initializer_list<int> watched, QObject* parent = nullptr);
    ~UnixSignalWatcher() override;

signals:
    void signalReceived(int signal);

private:
    static void handler(int signal);
    void readPipe();

    QSocketNotifier* _notifier = nullptr;
    QList<int> _signals;
};
