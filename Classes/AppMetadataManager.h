#pragma once

#include <QString>

// The program's name, version and fixed application id, for the settings
// domain, the engine's presence and the window. Values never change after the
// instance is made and may be read from any thread.
class AppMetadataManager {
public:
    static AppMetadataManager* sharedAppMetadataManager();

    QString appName() const { return _appName; }
    QString version() const { return _version; }
    // "com.corvane.connect.mac", whatever the package calls itself.
    QString applicationId() const { return _applicationId; }

    // Whether the parent process carries the given name (its /proc comm), ignoring case.
    bool wasLaunchedByAppWithBundleName(const QString& name) const;
    // Whether the desktop session's autostart launched us (it sets DESKTOP_AUTOSTART_ID).
    bool wasLaunchedAsLoginItem() const;

    AppMetadataManager(const AppMetadataManager&) = delete;
    AppMetadataManager& operator=(const AppMetadataManager&) = delete;

private:
    AppMetadataManager();
    ~AppMetadataManager() = default;

    QString _appName;
    QString _applicationId;
    QString _version;
};
