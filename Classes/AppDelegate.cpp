#include "AppDelegate.h"

#include "CommandExecutor.h"
#include "ConnectionManager.h"
#include "Logger.h"
#include "MainWindowController.h"
#include "OptionsManager.h"
#include "ProcessKiller.h"
#include "SingleInstance.h"

#include "libwol/wol_log.h"

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QSessionManager>

#include <cstdio>
#include <unistd.h>

namespace {

// libwol's messages, on any thread: a network without a default route or a
// router not yet in the ARP table is no news for the console.
void logWolMessage(wol_log_level level, const char* message)
{
    const QString text = QString::fromLocal8Bit(message);
    if (level == WOL_LOG_ERROR)
        Logger::sharedLogger()->error(text);
    else
        Logger::sharedLogger()->infoNoConsole(text);
}

} // namespace

AppDelegate::AppDelegate(SingleInstance* instance, QObject* parent)
    : QObject(parent)
    , _mwc(std::make_unique<MainWindowController>())
    , _instance(instance)
{
    wol_set_log_handler(logWolMessage);
    if (_instance) {
        connect(_instance, &SingleInstance::showWindowRequested, this,
                [this] { _mwc->clickMenuShowWindow(_instance); });
    }
    connect(_mwc.get(), &MainWindowController::terminateRequested, this, &AppDelegate::terminate);
    connect(qApp, &QCoreApplication::aboutToQuit, this, &AppDelegate::applicationWillTerminate);
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        // The session is ending: the same orderly quit as any other.
        connect(gui, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) {
            applicationWillTerminate();
            terminate();
        });
    }
}

AppDelegate::~AppDelegate() = default;

bool AppDelegate::start()
{
    if (!_mwc->awakeFromNib()) {
        terminate();
        return false;
    }
    applicationDidFinishLaunching();
    return true;
}

void AppDelegate::applicationDidFinishLaunching()
{
    ProcessKiller::killOtherProcesses();
}

void AppDelegate::applicationWillTerminate()
{
    if (_terminated)
        return;
    _terminated = true;
    Logger::sharedLogger()->info(QStringLiteral("applicationWillTerminate"));
    // An open password dialog is taken back first, and nothing on the way out
    // (the settings' save among it) opens another or starts a root run; a
    // helper already running ends its work by itself.
    CommandExecutor::sharedCommandExecutor()->abandonRootWork();
    OptionsManager::sharedOptionsManager()->saveOptions();
    ConnectionManager::sharedConnectionManager()->disconnect();
}

void AppDelegate::terminate()
{
    _quitRequested = true;
    // A panel this quit closes gives no answer of the user's.
    _mwc->applicationWillQuit();
    // exit, not quit: quit first asks every window to close, and the main
    // window refuses that where it only minimises, which would cancel the quit.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

void AppDelegate::run()
{
    // A quit that arrived while start-up waited in a panel ended only that
    // panel's loop; the main loop must not start then.
    int code = 0;
    if (_quitRequested)
        applicationWillTerminate();
    else
        code = QCoreApplication::exec();

    // The engine thread lives until the process ends. Give the sign-out, and
    // the withdrawal of a password dialog, a moment to reach their servers,
    // then leave without running the static destructors: tearing the
    // libraries down under an engine thread that is still in a TLS handshake
    // crashed the process at exit. The settings were saved by the terminate
    // hook already.
    ConnectionManager* cm = ConnectionManager::sharedConnectionManager();
    const CommandExecutor* executor = CommandExecutor::sharedCommandExecutor();
    QDeadlineTimer deadline(2000);
    while ((cm->getJingleLoginState() != 0 || executor->isWithdrawing()) && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (_instance)
        _instance->release();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}
