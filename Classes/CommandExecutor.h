#pragma once

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

class QDBusPendingCallWatcher;
class QObject;

// Told the outcome of each doAuthorization(), and when a password dialog
// opens or its question ends (answered or withdrawn). Called on the main
// thread, from inside doAuthorization() or from the answer's arrival; must
// not destroy the executor (it never dies anyway).
class CommandExecutorDelegate {
public:
    virtual ~CommandExecutorDelegate() = default;
    virtual void authorizationSuccess() {}
    virtual void authorizationFailure() {}
    virtual void authorizationQuestionChanged() {}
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
    HelperFailed,            // the helper ran and failed, or was stopped at the read limit
    AwaitingAuthentication,  // the password dialog is open: nothing runs until it is answered
};

// Runs tools as root, and as the current user. Root runs go directly when the
// process is root; otherwise only the program's root helpers run, through
// pkexec, each under its own polkit action (com.corvane.connect.policy). The
// actions are auth_admin_keep: once an administrator's password is given,
// polkit keeps the authorization for this process for a few minutes, and the
// Screen Sharing action implies the preference file's. pkexec asks polkit for
// its parent process, which is this one, so the authorization gate asks polkit
// itself, once, before the root runs of one user action, and the pkexec runs
// that follow find it kept. Tools get an argument vector, never a shell, and
// this process's environment, from which main() has taken the secrets
// (EnvironmentSecrets).
//
// Administrator rights are asked for at most once per user action: the first
// gate that needs a password asks; later gates only look whether polkit still
// keeps it. A refusal (a dismissed dialog, no authentication agent, no polkit,
// a wrong password) holds every root run, without a dialog and without pkexec,
// until the user acts again (userActed()): the agent's own retries never raise
// a dialog.
//
// The question with a dialog never blocks: the gate sends it and fails with
// AwaitingAuthentication, and every root run fails the same way, running
// nothing, until polkit answers. The action that met the gate stops there and
// registers itself with resumeWhenAnswered(); it runs again from the answer,
// and its gates then find what polkit kept (or the refusal). No nested event
// loop waits for the answer: Cancel or a quit never runs inside a half-done
// action. withdrawQuestion() takes the question back (Cancel, quit): that
// counts as a dismissed dialog, and nothing waiting for it runs.
//
// What a tool writes to its standard error goes to the log, a line at a time,
// prefixed by the tool's file name.
//
// Main thread only: every run blocks the caller, but never for longer than
// the read limit (readLimitSeconds): a tool still running then is killed.
// polkit's question without a dialog blocks for at most D-Bus's reply
// time-out; the one with a dialog waits for the user without blocking.
class CommandExecutor {
public:
    // Output kept from one root run, and the time a run may take.
    static constexpr int outputLimitBytes = 1024;
    static constexpr int readLimitSeconds = 4;

    // The one instance, with no delegate. Never destroyed.
    static CommandExecutor* sharedCommandExecutor();

    // Obtains administrator rights for the Screen Sharing helpers; the result
    // lands in authorizationSuccessful(). Root needs nothing; otherwise pkexec
    // must be there and polkit must allow the action, at once, or after the
    // password it asks for when this user action may still ask: then the
    // question is sent and lastFailure() is AwaitingAuthentication until polkit
    // answers.
    void doAuthorization();
    // The authorization gate before a root run of `command`: true when it may
    // run. Asks for the action whose pkexec run follows (the Screen Sharing
    // action, which implies the preference file's, for both Screen Sharing
    // helpers). While held, or while a password dialog is open, it fails at
    // once with the cause.
    bool authorizeRootRun(const QString& command);
    // A user action (Connect, answering "Manage ... for me", an Advanced
    // Settings option that starts Screen Sharing or changes Launch on Reboot):
    // the next gate may ask for the password again, after a refusal too.
    void userActed();
    // Administrator rights were refused or cannot be had: no root run asks or
    // runs until the user acts. lastFailure() then says why.
    bool isHeldUntilUserActs() const { return _refusal != RootRunFailure::None; }
    // polkit's password dialog is open: root runs wait for its answer.
    bool isAwaitingAuthentication() const { return _question != nullptr; }
    // No root run may run now: refused, or waiting for the password.
    bool rootRunsHeld() const { return isHeldUntilUserActs() || isAwaitingAuthentication(); }
    // When a password dialog is open (the action that called this stopped at
    // it): `action` runs on the main thread once polkit has answered, granted
    // or not, unless `context` (when given) is gone by then, and the result is
    // true. A withdrawn question runs nothing; actions run in the order given.
    // Without an open dialog: false, and nothing runs.
    bool resumeWhenAnswered(std::function<void()> action, QObject* context = nullptr);
    // Takes the open question back at polkit (CancelCheckAuthorization with its
    // cancellation id), as a dismissed dialog: root runs are held until the
    // user acts, and an answer that still comes is ignored. With no question
    // open, only no later gate of this user action shows a dialog.
    void withdrawQuestion();
    // The withdrawal has not reached polkit yet (its reply is awaited).
    bool isWithdrawing() const { return _withdrawal != nullptr; }

    // Synchronous root run. Unless the process is root, `command` must be one
    // of the installed root helpers (privilegedHelperPath()); anything else is
    // refused without running.
    bool executeCommand(const QString& command, const QStringList& args);
    // Root run. Synchronous: captures at most outputLimitBytes of the tool's
    // standard output into outputStr() and succeeds only when the tool exits
    // with status 0 within the read limit. Not synchronous: succeeds when the
    // tool started, outputStr() becomes "". `input` goes to the tool's standard
    // input (secrets travel there, never in the argument list); it is only
    // used by synchronous runs.
    bool executeCommand(const QString& command, const QStringList& args, bool sync,
                        const QByteArray& input = {});

    // Runs the tool as the current user and returns its standard output as
    // UTF-8 text; the exit status is not looked at. A tool that cannot be
    // started, or is still running at the read limit (then killed), yields a
    // null QString.
    QString executeCommandAsCurrentUser(const QString& command, const QStringList& args);

    // Why the last root run or authorization failed (None after a success),
    // and the same in words for the user: the cause and what to do about it.
    RootRunFailure lastFailure() const { return _lastFailure; }
    QString lastFailureDescription() const;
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
    explicit CommandExecutor(CommandExecutorDelegate* delegate = nullptr);
    ~CommandExecutor() = default;

    void fail(RootRunFailure failure, const QString& detail);
    void doAuthorization(const QString& actionId);
    // Sends polkit the question with a dialog, without waiting for it.
    void ask(const QString& actionId);
    void questionAnswered(QDBusPendingCallWatcher* watcher);
    // Records the gate's outcome and tells the delegate.
    void settle(bool granted);
    void notifyQuestionChanged();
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
    // This user action (or the process's start) may still show a password dialog.
    bool _mayAsk = true;
    // Why root runs are held until the user acts; None when they are not.
    RootRunFailure _refusal = RootRunFailure::None;
    QString _refusalDetail;
    // The question with a dialog, while polkit has not answered it.
    QDBusPendingCallWatcher* _question = nullptr;
    QString _questionId;
    int _questionsAsked = 0;
    struct Waiting {
        std::function<void()> action;
        QPointer<QObject> context;
        bool hasContext = false;
    };
    std::vector<Waiting> _afterAnswer;
    QDBusPendingCallWatcher* _withdrawal = nullptr;
};
