// The Screen Sharing helper as root runs it directly, in a private system
// root: a real X display for x11vnc to share, a free port, password access on,
// and the system account 65534 as the desktop's user, whom the server runs as.
#pragma once

#include "RootHelperFiles.h"
#include "Wait.h"
#include "XvncServer.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace corvane::test {

class HelperSystemRoot {
public:
    static constexpr uid_t kDesktopUser = 65534;

    // Other users may enter the root, as they may enter "/": the desktop's
    // user reaches its password copy as it would under the real /run.
    // `helpersDir` holds the viewer check (the source tree's when empty).
    explicit HelperSystemRoot(QString helpersDir = {})
        : _helpersDir(helpersDir.isEmpty() ? QString::fromLocal8Bit(qgetenv("CORVANE_SOURCE_DIR")) + QStringLiteral("/libexec")
                                           : helpersDir),
          _port(freeTcpPort())
    {
        ::chmod(QFile::encodeName(_dir.path()).constData(), 0755);
        _display.start();
        _preferences = runRootHelper(
            "install_screen_sharing_prefs.pl", {},
            "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>VNCLegacyConnectionsEnabled</key><true/></dict></plist>\n",
            environment());
    }
    ~HelperSystemRoot() { run("stop"); }
    HelperSystemRoot(const HelperSystemRoot&) = delete;
    HelperSystemRoot& operator=(const HelperSystemRoot&) = delete;

    // Whether the preference helper turned password access on.
    bool ready() const { return _dir.isValid() && _preferences.status == 0; }
    const HelperOutcome& preferences() const { return _preferences; }

    // The helper's run of `word` for the desktop's user (or for `uid`).
    HelperOutcome run(const char* word, const QByteArray& input = {}, uid_t uid = kDesktopUser) const
    {
        return runRootHelper("mac_screen_sharing_control.pl", {QString::fromLatin1(word)}, input, environment(uid));
    }

    QStringList environment(uid_t uid = kDesktopUser) const
    {
        return {QStringLiteral("CORVANE_SYSTEM_ROOT=") + _dir.path(),
                QStringLiteral("CORVANE_HELPERS_DIR=") + _helpersDir,
                QStringLiteral("CORVANE_DESKTOP_UID=%1").arg(uid),
                QStringLiteral("CORVANE_VNC_PORT=%1").arg(_port),
                QStringLiteral("DISPLAY=") + QString::fromStdString(_display.displayName())};
    }

    QString path(const char* relative) const { return _dir.filePath(QString::fromLatin1(relative)); }
    QString root() const { return _dir.path(); }
    quint16 port() const { return _port; }
    const XvncServer& display() const { return _display; }

    QString pidFile() const { return path("run/corvane-connect/x11vnc.pid"); }
    QString passwordCopy() const { return path("run/corvane-connect/x11vnc.passwd"); }
    QString serverLog() const { return path("run/corvane-connect/x11vnc.log"); }
    pid_t serverPid() const { return pidInPidFile(pidFile()); }

private:
    QTemporaryDir _dir;
    QString _helpersDir;
    quint16 _port;
    XvncServer _display;
    HelperOutcome _preferences;
};

} // namespace corvane::test
