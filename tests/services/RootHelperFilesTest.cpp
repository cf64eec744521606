// The root helpers as pkexec runs them for a user whose umask is 077, or 000
// (pkexec hands the caller's umask on), on a fresh system and on one whose
// folders an earlier run under umask 077 closed: what each makes is root's
// and has the mode it means, what is for everyone can be read by another
// user, and nothing can be changed by others. A folder of the helpers' own
// that is a link, or another user's, is refused and left as it is.

#include "LaunchAgent.h"

#include "RootHelperFiles.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using corvane::test::CallersUmask;

namespace {

constexpr uid_t kNobody = 65534;

// One run of a root helper from the source tree, and what it makes.
struct HelperRun {
    const char* what;
    const char* helper;
    QStringList words;
    QByteArray input;
    QStringList environment;
    // Every file and folder it makes under the system root, with its mode.
    std::vector<std::pair<const char*, mode_t>> made;
    // What another user must be able to read.
    std::vector<const char*> forEveryone;
    // The helper's own folders as an earlier run under umask 077 left them.
    std::vector<std::pair<const char*, mode_t>> closedByAnEarlierRun;
};

std::vector<HelperRun> helperRuns()
{
    const QString program = QFileInfo(QStringLiteral("/usr/bin/true")).canonicalFilePath();
    return {
        {"the preference helper",
         "install_screen_sharing_prefs.pl",
         {},
         "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>VNCLegacyConnectionsEnabled</key><true/></dict></plist>\n",
         {},
         {{"Library", 0755}, {"Library/Preferences", 0755}, {"Library/Preferences/com.apple.RemoteManagement.plist", 0644}},
         {"Library/Preferences/com.apple.RemoteManagement.plist"},
         {{"Library", 0700}, {"Library/Preferences", 0700}}},
        {"the Screen Sharing helper's setpwd",
         "mac_screen_sharing_control.pl",
         {QStringLiteral("setpwd")},
         "m0des-Pw\n",
         {QStringLiteral("CORVANE_DESKTOP_UID=65534")},
         {{"Library", 0755},
          {"Library/Preferences", 0755},
          {"Library/Preferences/com.apple.VNCSettings.65534.txt", 0600},
          {"run", 0755},
          {"run/corvane-connect", 0755},
          {"run/corvane-connect/lock", 0600}},
         {},
         {{"run", 0755}, {"run/corvane-connect", 0700}, {"Library", 0700}, {"Library/Preferences", 0700}}},
        {"the Screen Sharing helper's stop",
         "mac_screen_sharing_control.pl",
         {QStringLiteral("stop")},
         {},
         {QStringLiteral("CORVANE_DESKTOP_UID=65534")},
         {{"run", 0755}, {"run/corvane-connect", 0755}, {"run/corvane-connect/lock", 0600}},
         {},
         {{"run", 0755}, {"run/corvane-connect", 0700}}},
        {"the login-window agent helper's register",
         "agent_control.pl",
         {QStringLiteral("register"), program},
         LaunchAgent::propertyList(program, QStringLiteral("anna")),
         {QStringLiteral("CORVANE_INSTALLED_PROGRAM=") + program},
         {{"Library", 0755},
          {"Library/LaunchAgents", 0755},
          {"Library/LaunchAgents/com.corvane.connect.plist", 0644},
          {"usr", 0755},
          {"usr/share", 0755},
          {"usr/share/gdm", 0755},
          {"usr/share/gdm/greeter", 0755},
          {"usr/share/gdm/greeter/autostart", 0755},
          {"usr/share/gdm/greeter/autostart/com.corvane.connect.agent.desktop", 0644}},
         {"Library/LaunchAgents/com.corvane.connect.plist", "usr/share/gdm/greeter/autostart/com.corvane.connect.agent.desktop"},
         {{"Library", 0700}, {"Library/LaunchAgents", 0700}}},
    };
}

// Runs the helper as root for the system root, under the caller's umask; its
// exit status (-1 when it did not end), what it said in `errors`.
int runHelper(const HelperRun& run, const QString& root, mode_t umask, QByteArray& errors)
{
    QProcess helper;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("CORVANE_SYSTEM_ROOT"), root);
    environment.remove(QStringLiteral("CORVANE_DESKTOP_UID"));
    for (const QString& assignment : run.environment)
        environment.insert(assignment.section(QLatin1Char('='), 0, 0), assignment.section(QLatin1Char('='), 1));
    helper.setProcessEnvironment(environment);
    {
        CallersUmask mask(umask);
        helper.start(QString::fromLocal8Bit(qgetenv("CORVANE_SOURCE_DIR")) + QStringLiteral("/libexec/")
                         + QString::fromLatin1(run.helper),
                     run.words);
        if (!helper.waitForStarted(60000))
            return -1;
    }
    helper.write(run.input);
    helper.closeWriteChannel();
    const bool ended = helper.waitForFinished(60000);
    errors = helper.readAllStandardError();
    return ended && helper.exitStatus() == QProcess::NormalExit ? helper.exitCode() : -1;
}

// A private system root that other users may enter, as they may enter "/".
struct SystemRoot {
    SystemRoot()
    {
        EXPECT_TRUE(dir.isValid());
        ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
    }
    QString path(const char* relative) const { return dir.filePath(QString::fromLatin1(relative)); }
    QTemporaryDir dir;
};

TEST(RootHelperFiles, WhateverTheCallersUmaskEachFileHasItsOwnMode)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the root helpers run as root (CI runs as root)";
    for (const HelperRun& run : helperRuns()) {
        for (const corvane::test::UmaskRow& row : corvane::test::kCallersUmasks) {
            SCOPED_TRACE(std::string(run.what) + ", " + row.what);
            SystemRoot root;
            if (row.earlierRun) {
                for (const auto& [folder, mode] : run.closedByAnEarlierRun) {
                    ASSERT_TRUE(corvane::test::plantFolders(root.dir.path(), {{folder, mode}}));
                }
            }
            QByteArray errors;
            ASSERT_EQ(runHelper(run, root.dir.path(), row.umask, errors), 0) << errors.toStdString();
            for (const auto& [made, mode] : run.made) {
                struct stat st;
                ASSERT_EQ(::lstat(QFile::encodeName(root.path(made)).constData(), &st), 0) << made;
                EXPECT_EQ(st.st_uid, 0u) << made;
                EXPECT_EQ(st.st_mode & 07777, mode) << made << " has mode " << std::oct << (st.st_mode & 07777);
            }
            EXPECT_EQ(corvane::test::openToChanges(root.dir.path()), "");
            for (const char* file : run.forEveryone)
                EXPECT_TRUE(corvane::test::opensAs(kNobody, root.path(file))) << file;
        }
    }
}

// What stands where a folder of the helpers' own goes.
enum class Planted { Link, AnotherUsersFolder };

struct PlantedRow {
    const char* what;
    std::size_t run;  // in helperRuns()
    const char* folder;
    Planted planted;
};

// A link where a folder of the helpers' own goes, or another user's folder
// there: the helper refuses it, and changes neither what the link names nor
// the other user's folder.
TEST(RootHelperFiles, AFolderOfTheirOwnThatIsALinkOrAnotherUsersIsRefusedAndLeftAlone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the root helpers run as root (CI runs as root)";
    const std::vector<HelperRun> runs = helperRuns();
    const PlantedRow rows[] = {
        {"the preference helper, a link at /Library/Preferences", 0, "Library/Preferences", Planted::Link},
        {"the preference helper, another user's /Library", 0, "Library", Planted::AnotherUsersFolder},
        {"setpwd, a link at /Library", 1, "Library", Planted::Link},
        {"setpwd, another user's /Library/Preferences", 1, "Library/Preferences", Planted::AnotherUsersFolder},
        {"stop, a link at /run/corvane-connect", 2, "run/corvane-connect", Planted::Link},
        {"stop, another user's /run/corvane-connect", 2, "run/corvane-connect", Planted::AnotherUsersFolder},
        {"register, a link at /Library/LaunchAgents", 3, "Library/LaunchAgents", Planted::Link},
        {"register, another user's /Library", 3, "Library", Planted::AnotherUsersFolder},
    };
    for (const PlantedRow& row : rows) {
        SCOPED_TRACE(row.what);
        SystemRoot root;
        const QString folder = root.path(row.folder);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(folder).path()));
        // What the link names, or the other user's folder: closed, and empty.
        const QString kept = row.planted == Planted::Link ? root.path("elsewhere") : folder;
        ASSERT_TRUE(corvane::test::plantFolders(root.dir.path(), {{row.planted == Planted::Link ? "elsewhere" : row.folder, 0700}}));
        if (row.planted == Planted::Link) {
            ASSERT_TRUE(QFile::link(kept, folder));
        } else {
            ASSERT_EQ(::chown(QFile::encodeName(kept).constData(), kNobody, kNobody), 0);
        }

        QByteArray errors;
        EXPECT_NE(runHelper(runs[row.run], root.dir.path(), 077, errors), 0);
        struct stat st;
        ASSERT_EQ(::lstat(QFile::encodeName(kept).constData(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, row.planted == Planted::Link ? 0u : kNobody);
        EXPECT_TRUE(QDir(kept).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
            << kept.toStdString() << " was written into";
        EXPECT_EQ(QFileInfo(folder).isSymLink(), row.planted == Planted::Link);
    }
}

} // namespace
