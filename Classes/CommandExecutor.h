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

// The full path of a file in the program's resource folder (the helper scripts).
// CORVANE_RESOURCES_DIR names the folder when set (tests, a build tree);
// otherwise <prefix>/share/corvane-connect beside the running program, or
// "Resources" next to the program in a build tree.
QString bundleResourcePath(const QString& fileName);

// Asks polkit on the system bus, allowing it to show its password dialog,
// whether this process may take the action `actionId`: what doAuthorization()
// does when the process is not root. Waits for the user's answer; false when
// polkit refuses or cannot be asked.
bool askPolkitAuthority(const QString& actionId);

// Runs tools as root under one administrator grant per process, and as the
// current user. Root runs go directly when the process is root, otherwise
// through pkexec under the polkit actions in com.corvane.connect.policy.
// Tools get an argument vector, never a shell.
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

    // Asks for the administrator grant; the result lands in authorizationSuccessful().
    // Root needs no grant; otherwise polkit is asked (with interaction) for the
    // action that covers our root runs.
    void doAuthorization();

    // Synchronous root run.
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

    CommandExecutorDelegate* _delegate = nullptr;
    bool _authorizationSuccessful = false;
    QString _outputStr;
};
