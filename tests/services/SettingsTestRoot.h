#pragma once

// A private world for one settings test: HOME, XDG_CONFIG_HOME, a system root, a
// bundle location, and a resource folder holding the real agent scripts beside a
// stand-in Screen Sharing script that records how it was called.

#include "Logger.h"
#include "OptionsManager.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>
#include <memory>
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

class SettingsTestRoot {
public:
    SettingsTestRoot()
    {
        EXPECT_TRUE(dir.isValid());
        for (const char* sub : {"home", "config", "root/etc", "root/tmp", "resources", "apps/Corvane Connect"})
            QDir().mkpath(path(sub));
        setenv("HOME", qPrintable(path("home")), 1);
        setenv("XDG_CONFIG_HOME", qPrintable(path("config")), 1);
        setenv("CORVANE_SYSTEM_ROOT", qPrintable(path("root")), 1);
        setenv("CORVANE_RESOURCES_DIR", qPrintable(path("resources")), 1);
        unsetenv("CORVANE_PASSWORD_PASSPHRASE");
        setBundle(path("apps/Corvane Connect"));
        writeFile("root/etc/machine-id", "0123456789abcdef0123456789abcdef\n");

        const QString source = QString::fromLocal8Bit(std::getenv("CORVANE_SOURCE_DIR")) + QStringLiteral("/Resources/");
        for (const char* script : {"agent_control.pl", "qxvc_clean.pl"})
            EXPECT_TRUE(QFile::link(source + QLatin1String(script), path("resources/") + QLatin1String(script)));
        // Records each run: the words, then what came on standard input. "getpwd"
        // prints the password held in the root's vnc-password file.
        writeFile("resources/mac_screen_sharing_control.pl", R"PERL(
use strict; use warnings;
my $root = $ENV{CORVANE_SYSTEM_ROOT};
my $input = '';
if (@ARGV && $ARGV[0] eq 'setpwd') { local $/; $input = <STDIN> // ''; chomp $input; }
open(my $log, '>>', "$root/screensharing-calls") or die;
print $log join(' ', @ARGV), ($input ne '' ? "|$input" : ''), "\n";
close $log;
if (@ARGV && $ARGV[0] eq 'getpwd' && open(my $pw, '<', "$root/vnc-password")) { print <$pw>; }
exit 0;
)PERL");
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

    void setBundle(const QString& bundle)
    {
        bundlePath = bundle;
        QDir().mkpath(bundle);
        setenv("CORVANE_BUNDLE_PATH", qPrintable(bundle), 1);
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
