#pragma once

#include <QByteArray>
#include <QString>

// The launch agent that starts the program in the login window before anybody logs
// in. Its property list is built by the program and installed by the root helper
// "agent_control.pl", which also sets up the greeter session on Linux.
class LaunchAgent {
public:
    LaunchAgent() = delete;

    static QString label() { return QStringLiteral("com.corvane.connect.agent"); }
    // "/Library/LaunchAgents/com.corvane.connect.plist" under the system root.
    static QString installedFilePath();
    // The agent's XML property list for the program's location and a user;
    // `limitToLoginWindow` adds LimitLoadToSessionType ("LoginWindow").
    static QByteArray propertyList(const QString& location, const QString& userName,
                                   bool limitToLoginWindow = true);
    // The program a location names: a bundle folder's "Contents/MacOS/Corvane
    // Connect", or the location itself when it is not a folder (the installed
    // program, <prefix>/bin/corvane-connect).
    static QString programPath(const QString& location);
    // The current user's short name.
    static QString currentUserName();
};
