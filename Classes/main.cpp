#include "AppDelegate.h"
#include "EnvironmentSecrets.h"
#include "Logger.h"
#include "UnixSignalWatcher.h"

#include <QApplication>

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main(int argc, char* argv[])
{
    // Before any thread: no child of ours may inherit the secrets.
    EnvironmentSecrets::take();
    // A write to a socket whose peer has gone must fail with EPIPE, not end us.
    signal(SIGPIPE, SIG_IGN);

    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")
        && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        std::fprintf(stderr, "corvane-connect: no display to show the window on (DISPLAY and WAYLAND_DISPLAY are unset)\n");
        return EXIT_FAILURE;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvane Connect"));
    QApplication::setDesktopFileName(QStringLiteral("corvane-connect"));
    // The agent lives in the tray; closing its window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    AppDelegate delegate;
    UnixSignalWatcher signalWatcher({SIGTERM, SIGINT});
    QObject::connect(&signalWatcher, &UnixSignalWatcher::signalReceived, &delegate, [&delegate](int sig) {
        Logger::sharedLogger()->info(QStringLiteral("Received signal %1, quitting.").arg(sig));
        delegate.terminate();
    });
    delegate.start();
    delegate.run();
}
