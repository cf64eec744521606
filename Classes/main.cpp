#include "AppDelegate.h"
#include "EnvironmentSecrets.h"
#include "Logger.h"
#include "SingleInstance.h"
#include "UnixSignalWatcher.h"

#include <QApplication>

#include <csignal>
#include <cstdlib>

namespace {

// A second start by the same user: the running copy shows its window, and no
// second agent signs in with the same account.
int showRunningCopy(SingleInstance& instance)
{
    if (instance.askRunningCopyToShowItsWindow()) {
        Logger::sharedLogger()->info(QStringLiteral("Corvane Connect is already running: its window was brought forward."));
        return EXIT_SUCCESS;
    }
    Logger::sharedLogger()->error(
        QStringLiteral("Corvane Connect is already running but did not answer; not starting a second copy."));
    return EXIT_FAILURE;
}

} // namespace

int main(int argc, char* argv[])
{
    // Before any thread: no child of ours may inherit the secrets, and
    // /proc/<pid>/environ no longer shows them.
    EnvironmentSecrets::take();
    // A write to a socket whose peer has gone must fail with EPIPE, not end us.
    signal(SIGPIPE, SIG_IGN);
    // Qt's own warnings reach the console through the log, stamped and leveled.
    Logger::installQtMessageHandler();

    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")
        && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        Logger::sharedLogger()->error(
            QStringLiteral("corvane-connect: no display to show the window on (DISPLAY and WAYLAND_DISPLAY are unset)"));
        return EXIT_FAILURE;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvane Connect"));
    QApplication::setDesktopFileName(QStringLiteral("corvane-connect"));
    // The agent lives in the tray; closing its window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    SingleInstance instance;
    if (instance.claim() == SingleInstance::Claim::AlreadyRunning)
        return showRunningCopy(instance);

    AppDelegate delegate(&instance);
    UnixSignalWatcher signalWatcher({SIGTERM, SIGINT});
    QObject::connect(&signalWatcher, &UnixSignalWatcher::signalReceived, &delegate, [&delegate](int sig) {
        Logger::sharedLogger()->info(QStringLiteral("Received signal %1, quitting.").arg(sig));
        delegate.terminate();
    });
    delegate.start();
    delegate.run();
}
