#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

class QObject;

// Drives the desktop's VNC server (Screen Sharing) through the root helper
// "mac_screen_sharing_control.pl" and edits its preference file through the
// root helper "install_screen_sharing_prefs.pl". Root runs go through
// CommandExecutor (pkexec unless the process is root).
//
// Class operations only; main thread only. Each operation that runs a root
// helper comes in two forms: one that returns at once and calls `done` from
// the event loop when it has ended, unless `context` (when given) is gone by
// then (what the window uses: it never waits on a root run), and one that
// waits for the end (tools and tests). The current-user runs ("status",
// "managed") block for a moment.
class ScreenSharingControl {
public:
    using Done = std::function<void(bool succeeded)>;

    ScreenSharingControl() = delete;

    // The VNC port assumed when discovery gives none.
    static int defaultPort();
    // The script's "status" run as the current user printed "enabled": the
    // server the script started runs, or a VNC server of the user's own (or
    // root's) holds the port.
    static bool isRunning();
    // Why the last isRunning() found no server, when the script said why
    // ("disabled: <reason>", as when another user's program holds the port);
    // empty otherwise.
    static QString notRunningReason();
    // The server that runs is the one the script started ("managed" printed
    // "yes"). Only that one follows the password and password access set
    // here; the user's own keeps its own authentication and is never stopped
    // or restarted.
    static bool isManagedServerRunning();
    // Enables password access when it is off, then runs "start" as root.
    static void start(QObject* context, Done done);
    static bool start();
    static void stop(QObject* context, Done done);
    static bool stop();
    // stop, then start; the result of start.
    static void restart(QObject* context, Done done);
    static bool restart();
    // The current VNC password as the script printed it, untrimmed; a null
    // QString when the grant was refused or the run failed.
    static void getPassword(QObject* context, std::function<void(const QString& password)> done);
    static QString getPassword();
    // Sets the VNC password to the first 8 characters of `password`.
    static void setPassword(const QString& password, QObject* context, Done done);
    static bool setPassword(const QString& password);
    // The user's managed VNC password file exists:
    // "/Library/Preferences/com.apple.VNCSettings.<uid>.txt", root's own
    // "/Library/Preferences/com.apple.VNCSettings.txt".
    static bool isPasswordSet();
    // "VNCLegacyConnectionsEnabled" in "/Library/Preferences/com.apple.RemoteManagement.plist".
    static bool isScreenSharingPasswordAccessEnabled();
    // Sets that key to true, keeping every other key of the file.
    static void enableScreenSharingPasswordAccess(QObject* context, Done done);
    static bool enableScreenSharingPasswordAccess();
    // Runs the script as root with `words`; `input` goes to its standard input.
    // `activity` says what it does, for the window.
    static void execScreenSharingCmd(const QStringList& words, const QByteArray& input, QObject* context, Done done,
                                     const QString& activity = {});
    static bool execScreenSharingCmd(const QStringList& words, const QByteArray& input = {});

    // Full path of the control script (a root helper).
    static QString scriptPath();
};
