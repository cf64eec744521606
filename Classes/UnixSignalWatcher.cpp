/*
 * Routes the listed Unix signals into the Qt loop through a self-pipe. The constructor makes a
 * non-blocking pipe, watches its read end with a QSocketNotifier and installs handler for each
 * signal. handler writes the signal number as one byte, and readPipe drains the bytes and emits
 * signalReceived for each one. The descriptors live in a file-scope array because the static
 * handler has no object to reach. The destructor restores default handling before it closes them.
 */
#include "UnixSignalWatcher.h"

#include "Logger.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {
int pipeFds[2] = {-1, -1};
}

UnixSignalWatcher::UnixSignalWatcher(std::initializer_list<int> watched, QObject* parent)
    : QObject(parent)
    , _signals(watched)
{
    Q_ASSERT(pipeFds[0] < 0);
    if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        // Without the pipe no signal would end the program in order.
        Logger::sharedLogger()->error(QStringLiteral("pipe2 failed: %1").arg(QString::fromLocal8Bit(strerror(errno))));
        std::abort();
    }
    _notifier = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, &UnixSignalWatcher::readPipe);
    for (int sig : _signals) {
        struct sigaction action {};
        action.sa_handler = &UnixSignalWatcher::handler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(sig, &action, nullptr);
    }
}

UnixSignalWatcher::~UnixSignalWatcher()
{
    for (int sig : _signals)
        signal(sig, SIG_DFL);
    close(pipeFds[0]);
    close(pipeFds[1]);
    pipeFds[0] = pipeFds[1] = -1;
}

void UnixSignalWatcher::handler(int sig)
{
    // errno is saved and put back so the interrupted code never sees the errno left by write.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] const ssize_t n = write(pipeFds[1], &byte, 1);
    errno = saved;
}

void UnixSignalWatcher::readPipe()
{
    unsigned char byte = 0;
    while (read(pipeFds[0], &byte, 1) == 1)
        emit signalReceived(byte);
}
