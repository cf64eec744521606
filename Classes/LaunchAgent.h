#pragma once

#include <QByteArray>
#include <QString>

// The launch agent that starts the program in the login window before anybody logs
// in. Its property list is staged by the program and installed by
// "agent_control.pl" (run as root), which also sets up the greeter session on Linux.
class LaunchAgent {
public:
    LaunchAgent() = delete;

    static QString label() { return QStringLiteral("com.corvane.connect.agent"); }
    // "/Library/LaunchAgents/com.corvane.connect.plist" under the system root.
    static QString installedFilePath();
    // The agent's XML property list for a bundle and a user; `limitToLoginWindow`
    // adds LimitLoadToSessionType ("LoginWindow").
    static QByteArray propertyList(const QString& bundlePath, const QString& userName,
                                   bool limitToLoginWindow = true);
    // The program the agent runs: the bundle's "Contents/MacOS/Corvane Connect".
    static QString programPath(const QString& bundlePath);
    // The current user's short name.
    static QString currentUserName();
};
