#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Told the outcome of each doAuthorization(). Called on the main thread from
// inside doAuthorization(); must not destroy the executor (it never dies anyway).
class CommandExecutorDelegate {
public:
    virtual ~CommandExecutorDelegate() = default;
    virtual void authorizationSuccess() {}
    virtual void authorizationFailure() {}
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
// whether this process may take the action `actionId`. Waits for the user's
// answer; false when polkit refuses or cannot be asked.
bool askPolkitAuthority(const QString& actionId);
// Asks polkit, without any dialog, whether this process may take the action
// now or after authenticating: what doAuthorization() does when the process is
// not root (each pkexec run then asks for the password itself).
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
    HelperFailed,            // the helper ran and failed, or was stopped at the read limit
};

// Runs tools as root, and as the current user. Root runs go directly when the
// process is root; otherwise only the program's root helpers run, through
// pkexec, each under its own polkit action (com.corvane.connect.policy), which
// asks for an administrator's password at every run. Tools get an argument
// vector, never a shell, and this process's environment, from which main()
// has taken the secrets (EnvironmentSecrets).
//
// What a tool writes to its standard error goes to the log, a line at a time,
// prefixed by the tool's file name.
//
// Main thread only: every run blocks the caller, but never for longer than
// the read limit (readLimitSeconds): a tool still running then is killed.
class CommandExecutor {
public:
    // Output kept from one root run, and the time a run may take.
    static constexpr int outputLimitBytes = 1024;
    static constexpr int readLimitSeconds = 4;

    // The one instance, with no delegate. Never destroyed.
    static CommandExecutor* sharedCommandExecutor();

    // Checks that root runs can happen; the result lands in authorizationSuccessful().
    // Root needs nothing; otherwise pkexec must be there and polkit must allow
    // our actions, at once or after a password (which each run then asks for).
    void doAuthorization();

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
    // Once granted it stays granted for this process.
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

    CommandExecutorDelegate* _delegate = nullptr;
    bool _authorizationSuccessful = false;
    QString _outputStr;
    RootRunFailure _lastFailure = RootRunFailure::None;
    // The helper, the exit status or the message that goes with _lastFailure.
    QString _failureDetail;
};
