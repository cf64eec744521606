#pragma once

#include <QObject>

#include <memory>

class MainWindowController;
class SingleInstance;

// The application's launch and terminate hooks. It owns the window controller,
// runs its start-up, ends copies of the program still running under the old
// name once start-up is done, and turns every orderly way out (the tray's
// Quit, SIGTERM/SIGINT, the session's end, the window manager quitting the
// application) into one quit whose hook saves the settings and signs out.
// Later starts of the program (the first copy's SingleInstance) bring the
// window forward. Main thread only.
class AppDelegate : public QObject {
    Q_OBJECT

public:
    // instance: this copy's claim, answered while it runs and released at the end; may be null.
    explicit AppDelegate(SingleInstance* instance = nullptr, QObject* parent = nullptr);
    ~AppDelegate() override;

    // Start-up, then the launch hook. False when start-up refused to run; a
    // quit is then already queued.
    bool start();
    void applicationDidFinishLaunching();
    // Runs once, however many ways of quitting arrive.
    void applicationWillTerminate();
    // Ends the main loop in its next turn; the terminate hook runs on the way out.
    void terminate();
    // The main loop, after start. Ends the process with the loop's exit code.
    [[noreturn]] void run();

    MainWindowController* mwc() const { return _mwc.get(); }

private:
    std::unique_ptr<MainWindowController> _mwc;
    SingleInstance* _instance = nullptr;
    bool _terminated = false;
    bool _quitRequested = false;
};
