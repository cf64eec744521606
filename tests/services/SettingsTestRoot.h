#pragma once

// A private world for one settings test: HOME, XDG_CONFIG_HOME, a system root, a
// bundle location, a resource folder with the real clean-up script, and a root
// helper folder holding the real agent and preference helpers beside a stand-in
// Screen Sharing helper that records how it was called.

#include "CommandExecutor.h"
#include "LaunchAgent.h"
#include "Logger.h"
#include "OptionsManager.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

class OptionsManagerTestPeer {
public:
    static OptionsManager* create() { return new OptionsManager(); }
    static void destroy(OptionsManager* manager) { delete manager; }
};

struct OptionsManagerDeleter {
    void operator()(OptionsManager* manager) const { OptionsManagerTestPeer::destroy(manager); }
};
using OptionsManagerPtr = std::unique_ptr<OptionsManager, OptionsManagerDeleter>;

// Waits until the root work that the settings start without waiting has
// ended: a new VNC password handed to the running server at a save, the
// launch agent put right at a load.
inline void finishRootWork()
{
    // An application object to watch the work from, when the test has none yet.
    waitForRootWork([](std::function<void()> finished) { finished(); });
    while (CommandExecutor::sharedCommandExecutor()->isBusy())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// Programs that only root can change, for the agent helper to accept: a folder
// in the build tree whose every folder up to "/" is root's and writable by
// root alone (tests that need it run as root).
class TrustedTree {
public:
    // Under the build folder when only root can change its ancestry; otherwise (a clone
    // under /tmp, say) under /run, which is root's.
    TrustedTree() : dir(base() + QStringLiteral("/trusted-XXXXXX")) {}

    bool usable() const { return dir.isValid() && rootOnly(dir.path()); }

    // Every folder from this one up to "/" is root's and not group- or world-writable.
    static bool rootOnly(const QString& path)
    {
        for (QString folder = QFileInfo(path).canonicalFilePath();; folder = QFileInfo(folder).path()) {
            struct stat st;
            if (folder.isEmpty() || ::lstat(QFile::encodeName(folder).constData(), &st) != 0 || st.st_uid != 0
                || (st.st_mode & 022))
                return false;
            if (folder == QLatin1String("/"))
                return true;
        }
    }
    static QString base()
    {
        const QString build = QString::fromLocal8Bit(std::getenv("CORVANE_BINARY_DIR"));
        return rootOnly(build) ? build : QStringLiteral("/run");
    }
    QString path(const QString& relative) const { return dir.filePath(relative); }
    // A root-owned 0755 program at `relative`, its folders 0755.
    QString makeProgram(const QString& relative) const
    {
        const QString program = path(relative);
        QDir().mkpath(QFileInfo(program).path());
        QFile file(program);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("#!/bin/sh\nexit 0\n");
        file.close();
        ::chmod(QFile::encodeName(program).constData(), 0755);
        return program;
    }
    // A bundle folder whose program is "Contents/MacOS/Corvane Connect".
    QString makeBundle(const QString& relative) const
    {
        makeProgram(relative + QStringLiteral("/Contents/MacOS/Corvane Connect"));
        return path(relative);
    }

    QTemporaryDir dir;
};

class SettingsTestRoot {
public:
    SettingsTestRoot()
    {
        EXPECT_TRUE(dir.isValid());
        for (const char* sub : {"home", "config", "root/etc", "root/tmp", "resources", "helpers", "apps/Corvane Connect"})
            QDir().mkpath(path(sub));
        setenv("HOME", qPrintable(path("home")), 1);
        setenv("XDG_CONFIG_HOME", qPrintable(path("config")), 1);
        setenv("CORVANE_SYSTEM_ROOT", qPrintable(path("root")), 1);
        setenv("CORVANE_RESOURCES_DIR", qPrintable(path("resources")), 1);
        setenv("CORVANE_HELPERS_DIR", qPrintable(path("helpers")), 1);
        unsetenv("CORVANE_PASSWORD_PASSPHRASE");
        setBundle(path("apps/Corvane Connect"));
        writeFile("root/etc/machine-id", "0123456789abcdef0123456789abcdef\n");

        const QString source = QString::fromLocal8Bit(std::getenv("CORVANE_SOURCE_DIR"));
        EXPECT_TRUE(QFile::link(source + QStringLiteral("/Resources/qxvc_clean.pl"), path("resources/qxvc_clean.pl")));
        for (const char* helper : {"agent_control.pl", "install_screen_sharing_prefs.pl"})
            EXPECT_TRUE(QFile::link(source + QStringLiteral("/libexec/") + QLatin1String(helper),
                                    path("helpers/") + QLatin1String(helper)));
        // Records each run: the words, then what came on standard input. "getpwd"
        // prints the password held in the root's vnc-password file; "managed"
        // answers "yes" while the marker of setManagedServerRunning is there.
        writeFile("helpers/mac_screen_sharing_control.pl", R"PERL(#!/usr/bin/perl
use strict; use warnings;
my $root = $ENV{CORVANE_SYSTEM_ROOT};
my $input = '';
if (@ARGV && $ARGV[0] eq 'setpwd') { local $/; $input = <STDIN> // ''; chomp $input; }
open(my $log, '>>', "$root/screensharing-calls") or die;
print $log join(' ', @ARGV), ($input ne '' ? "|$input" : ''), "\n";
close $log;
if (@ARGV && $ARGV[0] eq 'getpwd' && open(my $pw, '<', "$root/vnc-password")) { print <$pw>; }
print -e "$root/screensharing-managed" ? "yes\n" : "no\n" if (@ARGV && $ARGV[0] eq 'managed');
exit 0;
)PERL");
        QFile::setPermissions(path("helpers/mac_screen_sharing_control.pl"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        logStart = Logger::sharedLogger()->logText().size();
    }

    QString path(const QString& relative) const { return dir.filePath(relative); }
    QString path(const char* relative) const { return path(QString::fromUtf8(relative)); }

    void writeFile(const QString& relative, const QByteArray& bytes) const
    {
        QDir().mkpath(QFileInfo(path(relative)).path());
        QFile file(path(relative));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    void writeFile(const char* relative, const QByteArray& bytes) const { writeFile(QString::fromUtf8(relative), bytes); }

    QByteArray readFile(const QString& absolute) const
    {
        QFile file(absolute);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // The program's location; its program is also the one the agent helper
    // takes for the installed program.
    void setBundle(const QString& bundle)
    {
        bundlePath = bundle;
        QDir().mkpath(bundle);
        setenv("CORVANE_BUNDLE_PATH", qPrintable(bundle), 1);
        setenv("CORVANE_INSTALLED_PROGRAM", qPrintable(LaunchAgent::programPath(bundle)), 1);
    }

    QString settingsFile() const
    {
        return path("config/corvane/com.corvane.connect.mac.0123456789abcdef0123456789abcdef.plist");
    }
    QString agentFile() const { return path("root/Library/LaunchAgents/com.corvane.connect.plist"); }
    QString greeterEntry() const
    {
        return path("root/usr/share/gdm/greeter/autostart/com.corvane.connect.agent.desktop");
    }
    // The server the Screen Sharing helper started runs.
    void setManagedServerRunning() const { writeFile("root/screensharing-managed", "1"); }
    // The Screen Sharing runs so far, one line each.
    QStringList screenSharingCalls() const
    {
        const QString text = QString::fromUtf8(readFile(path("root/screensharing-calls")));
        return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    QString logSinceStart() const { return Logger::sharedLogger()->logText().mid(logStart); }

    static bool isRoot() { return geteuid() == 0; }

    QTemporaryDir dir;
    QString bundlePath;
    qsizetype logStart = 0;
};
