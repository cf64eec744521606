#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

class QDBusConnection;
class QDBusPendingCallWatcher;
class QObject;
class ToolRun;

// Told the outcome of each authorization gate, and whenever the root work
// under way changes: a password dialog opens or its question ends, a root run
// starts or ends. Called on the main thread from the event loop; must not
// destroy the executor (it never dies anyway).
class CommandExecutorDelegate {
public:
    virtual ~CommandExecutorDelegate() = default;
    virtual void authorizationSuccess() {}
    virtual void authorizationFailure() {}
    virtual void rootWorkChanged() {}
};

// The full path of a file in the program's resource folder (the scripts run as
// the current user). CORVANE_RESOURCES_DIR names the folder when set (tests, a
// build tree); otherwise the installed resource folder
// (<prefix>/share/corvane-connect), else "Resources" next to the program.
QString bundleResourcePath(const QString& fileName);

// The full path of one of the program's root helpers: the fixed, root-owned
// programs in <prefix>/libexec/corvane-connect that pkexec runs under their own
// polkit actions. A process that is root itself (tests) may name another folder
// in CORVANE_HELPERS_DIR; runs through pkexec always take the installed helper.
QString privilegedHelperPath(const QString& fileName);

// Asks polkit on the system bus, allowing it to show its password dialog,
// whether this process may take the action `actionId`. Blocks until polkit
// answers, for no longer than D-Bus's reply time-out: for tools, never on the
// window's thread (the gate asks without blocking). False when polkit refuses
// or cannot be asked.
bool askPolkitAuthority(const QString& actionId);
// Asks polkit, without any dialog, whether this process may take the action
// now or after authenticating.
bool polkitMayAuthorize(const QString& actionId);

// Why the last root run, or the authorization it needed, did not succeed.
enum class RootRunFailure {
    None,
    HelperMissing,           // not where the build was configured to install it
    NotStarted,              // there, but it could not be started
    PkexecMissing,           // no pkexec to run it as root
    PolkitUnavailable,       // polkit could not be asked (no system bus, no polkit, our actions unknown)
    PolkitRefused,           // polkit does not let this user take the action at all
    AuthenticationDismissed, // pkexec 126: the password dialog was dismissed
    NoAuthenticationAgent,   // pkexec 127: no polkit agent in this session to ask for the password
    NotAuthorized,           // pkexec 127 otherwise: polkit did not accept the authentication
    AuthorizationLapsed,     // polkit no longer keeps the rights given earlier, and asking waits for the user
    HelperFailed,            // the helper ran and failed, or was stopped at its time limit
    AwaitingAuthentication,  // the password dialog is open: nothing runs until it is answered
};

// How long a root run may take; tests shorten them.
struct CommandExecutorTimings {
    // A helper on a loaded machine ends well within it (each bounds its own
    // work); one still running then is stopped.
    std::chrono::milliseconds rootRun{std::chrono::seconds(30)};
    // When pkexec asks for the password itself (a site's policy that asks at
    // every run): a person's time to type it.
    std::chrono::milliseconds passwordRun{std::chrono::minutes(5)};
};

// Called once a root run asked for with runAsRoot has ended: `succeeded`, and
// the executor's lastFailure() and outputStr() say the rest while it runs.
using RootRunDone = std::function<void(bool succeeded)>;

// Runs `start`, which starts asynchronous root work and calls the function it
// is given once that work has ended, and waits for that in an event loop of
// its own. For tools and tests: the window's code never waits for root work,
// it goes on in the function it passes.
void waitForRootWork(const std::function<void(std::function<void()> finished)>& start);
// The same for work that ends succeeded or not: its outcome.
bool waitForRootOutcome(const std::function<void(RootRunDone done)>& start);


// Runs tools as root, and as the current user. Root runs go directly when the
// process is root; otherwise only the program's root helpers run, through
// pkexec, each under its own polkit action (com.corvane.connect.policy). The
// actions are auth_admin_keep: once an administrator's password is given,
// polkit keeps the authorization for this process for a few minutes, and the
// Screen Sharing action implies the preference file's. pkexec asks polkit for
// its parent process, which is this one, so the authorization gate asks polkit
// itself, once, before the root runs of one user action, and the pkexec runs
// that follow find it kept. Where the site's policy asks at every run
// (auth_admin), pkexec shows its own dialog at each run instead, and the run
// waits for the person. Tools get an argument vector, never a shell, and this
// process's environment, from which main() has taken the secrets
// (EnvironmentSecrets); secrets go on standard input.
//
// Administrator rights are asked for at most once per user action: the first
// gate that needs a password asks; later gates only look whether polkit still
// keeps it. A refusal (a dismissed dialog, no authentication agent, no polkit,
// a wrong password) holds every root run, without a dialog and without pkexec,
// until the user acts again (userActed()): the agent's own retries never raise
// a dialog.
//
// Nothing here blocks the window's thread: runAsRoot() queues the gate and the
// run, one piece of root work at a time (the helpers lock each other out
// anyway), and the caller goes on in the function it passes, from the event
// loop. polkit is asked without waiting, the password dialog waits for the
// person as long as they take, and a run is watched from the event loop up to
// its time limit. withdrawQuestion() takes an open password question back
// (Cancel), as a dismissed dialog; a run already past it runs to its end,
// which the caller's context decides whether anyone hears of.
// abandonRootWork() (a quit) drops everything still to come and hears of
// nothing more: a helper already running ends its work by itself within its
// own bound.
//
// What a tool writes to its standard error goes to the log, a line at a time,
// prefixed by the tool's file name.
//
// Main thread only. The blocking forms (doAuthorization(), executeCommand()
// and executeCommandAsCurrentUser()) are for tools and tests, and for the
// short runs as the current user ("status", "managed"), which end within
// readLimitSeconds.
class CommandExecutor {
public:
    // Output kept from one root run.
    static constexpr int outputLimitBytes = 1024;
    // The time a run as the current user may take.
    static constexpr int readLimitSeconds = 4;
    // The time a root run may take.
    static CommandExecutorTimings& timings();

    // The one instance, with no delegate. Never destroyed.
    static CommandExecutor* sharedCommandExecutor();

    // The authorization gate before a root run of `command`, then the run, as
    // one piece of root work queued behind those asked for before. `done` is
    // called from the event loop once it has ended, succeeded or not, unless
    // `context` (when given) is gone by then; a piece of work whose context is
    // gone before it begins runs nothing. `activity` says what it does, for
    // the window ("Starting Screen Sharing"). `input` goes to the tool's
    // standard input. Unless the process is root, `command` must be one of the
    // installed root helpers; anything else is refused without running.
    void runAsRoot(const QString& command, const QStringList& args, const QByteArray& input, QObject* context,
                   RootRunDone done, const QString& activity = {});

    // Obtains administrator rights for the Screen Sharing helpers and waits
    // for the answer; the result lands in authorizationSuccessful(). Root needs
    // nothing; otherwise pkexec must be there and polkit must allow the
    // action, at once, or after the password it asks for when this user action
    // may still ask.
    void doAuthorization();
    // Synchronous root run without the gate, waiting for its end: captures at
    // most outputLimitBytes of the tool's standard output into outputStr()
    // and succeeds only when the tool exits with status 0 within its time.
    bool executeCommand(const QString& command, const QStringList& args);
    // Not synchronous: starts the tool and succeeds when it started;
    // outputStr() becomes "".
    bool executeCommand(const QString& command, const QStringList& args, bool sync,
                        const QByteArray& input = {});

    // A user action (Connect, answering "Manage ... for me", an Advanced
    // Settings option that starts Screen Sharing or changes Launch on Reboot):
    // the next gate may ask for the password again, after a refusal too.
    void userActed();
    // Administrator rights were refused or cannot be had: no root run asks or
    // runs until the user acts. lastFailure() then says why.
    bool isHeldUntilUserActs() const { return _refusal != RootRunFailure::None; }
    // A password dialog is open, polkit's or pkexec's own: root runs wait for
    // its answer.
    bool isAwaitingAuthentication() const;
    // No root run may run now: refused, or waiting for the password.
    bool rootRunsHeld() const { return isHeldUntilUserActs() || isAwaitingAuthentication(); }
    // Root work is under way or queued.
    bool isBusy() const { return _current != nullptr || _delivering || !_queue.empty(); }
    // What the root work under way does, for the window ("Starting Screen
    // Sharing"); empty when none runs.
    QString activity() const;
    // Takes the open password question back: polkit's, with
    // CancelCheckAuthorization and its cancellation id; pkexec's own dialog by
    // ending that pkexec. Counts as a dismissed dialog: root runs are held
    // until the user acts, the work that waited for it fails so, and an answer
    // that still comes is ignored. With no question open, only no later gate
    // of this user action shows a dialog.
    void withdrawQuestion();
    // The withdrawal has not reached polkit yet (its reply is awaited).
    bool isWithdrawing() const { return _withdrawal != nullptr; }
    // The program quits: the open question is withdrawn, the work still to
    // come is dropped and no caller hears of anything more; nothing new
    // starts. A helper already past pkexec runs on to its end by itself.
    void abandonRootWork();

    // Runs the tool as the current user and returns its standard output as
    // UTF-8 text; the exit status is not looked at. A tool that cannot be
    // started, or is still running at the read limit (then killed), yields a
    // null QString. Blocks, for readLimitSeconds at most.
    QString executeCommandAsCurrentUser(const QString& command, const QStringList& args);

    // Why the last root run or authorization failed (None after a success),
    // and the same in words for the user: the cause and what to do about it.
    RootRunFailure lastFailure() const { return _lastFailure; }
    QString lastFailureDescription() const;
    // The last gate failed only because root runs were held already (a
    // refusal met again, not a new one).
    bool lastGateMetAHold() const { return _gateMetHold; }
    // What a pkexec run's exit status and error output say of a run that did
    // not reach the helper: 126 and 127 are pkexec's own; None for any other.
    static RootRunFailure pkexecFailure(int exitStatus, const QByteArray& errorOutput);
    // Says once per run, as an error, that `path`, which the program expects
    // where the build was configured to install it, is missing; later calls
    // write one line to the log only.
    static void reportMissingInstalledFile(const QString& path);

    // The output of the last root run; null before the first root run.
    QString outputStr() const { return _outputStr; }
    void setOutputStr(const QString& output) { _outputStr = output; }
    // The last gate's answer: polkit keeps a granted authorization for a few
    // minutes only, so each gate asks again (without a dialog while it is kept).
    bool authorizationSuccessful() const { return _authorizationSuccessful; }
    void setAuthorizationSuccessful(bool granted) { _authorizationSuccessful = granted; }
    // Not owned.
    CommandExecutorDelegate* delegate() const { return _delegate; }
    void setDelegate(CommandExecutorDelegate* delegate) { _delegate = delegate; }

    CommandExecutor(const CommandExecutor&) = delete;
    CommandExecutor& operator=(const CommandExecutor&) = delete;

private:
    struct Work;

    explicit CommandExecutor(CommandExecutorDelegate* delegate = nullptr);
    ~CommandExecutor();

    void fail(RootRunFailure failure, const QString& detail);
    void enqueue(std::unique_ptr<Work> work);
    // Begins the next piece of work when none runs.
    void beginNext();
    // The gate of the work under way: polkit asked without a dialog, then
    // with one when it may, each without waiting.
    void gate();
    void gateAnswered(QDBusPendingCallWatcher* watcher, const QString& actionId);
    // The system bus polkit is asked on; without one, the gate fails.
    std::optional<QDBusConnection> polkitBus();
    // Sends polkit the question with a dialog, without waiting for it.
    void ask(const QString& actionId);
    void questionAnswered(QDBusPendingCallWatcher* watcher);
    // Records the gate's outcome and tells the delegate; a granted gate goes
    // on to the run, a refused one ends the work.
    void settle(bool granted);
    // The run of the work under way: the checks before it, then the tool.
    void run();
    void runEnded();
    // Ends the work under way and tells its caller, from the event loop.
    void finish(bool succeeded);
    void notifyRootWorkChanged();
    // Holds root runs with the last failure as the cause, until userActed().
    void holdUntilUserActs();
    // The failure of a gate or run met while root runs are held.
    void failHeld();

    CommandExecutorDelegate* _delegate = nullptr;
    bool _authorizationSuccessful = false;
    QString _outputStr;
    RootRunFailure _lastFailure = RootRunFailure::None;
    // The helper, the exit status or the message that goes with _lastFailure.
    QString _failureDetail;
    bool _gateMetHold = false;
    // This user action (or the process's start) may still show a password dialog.
    bool _mayAsk = true;
    // Why root runs are held until the user acts; None when they are not.
    RootRunFailure _refusal = RootRunFailure::None;
    QString _refusalDetail;
    // The work under way, and the work still to come.
    std::unique_ptr<Work> _current;
    std::deque<std::unique_ptr<Work>> _queue;
    // The gate's question without a dialog, while polkit has not answered it.
    QDBusPendingCallWatcher* _check = nullptr;
    // The question with a dialog, while polkit has not answered it.
    QDBusPendingCallWatcher* _question = nullptr;
    QString _questionId;
    int _questionsAsked = 0;
    // The tool of the work under way; pkexec asks for the password itself.
    ToolRun* _run = nullptr;
    bool _pkexecAsks = false;
    std::chrono::milliseconds _runLimit{};
    bool _pkexecWithdrawn = false;
    QDBusPendingCallWatcher* _withdrawal = nullptr;
    // The program quits: nothing new starts.
    bool _abandoned = false;
    // The work that ended is being told to its caller; the next waits for that.
    bool _delivering = false;
    // Parent of what lives on the event loop (watchers, runs, deferred calls).
    std::unique_ptr<QObject> _loop;
};
