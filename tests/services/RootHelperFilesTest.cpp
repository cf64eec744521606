// The root helpers as pkexec runs them for a user whose umask is 077, or 000
// (pkexec hands the caller's umask on), on a fresh system and on one whose
// folders an earlier run under umask 077 closed: what each makes is root's
// and has the mode it means, what is for everyone can be read by another
// user, and nothing can be changed by others; the Screen Sharing helper's
// start and stop, which make no folder there, open those that stand again. A
// folder of the helpers' own that is a link, or another user's, is refused
// with words that say so, and left as it is.

#include "LaunchAgent.h"

#include "RootHelperFiles.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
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
    // How its messages begin.
    const char* says;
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
         "install_screen_sharing_prefs",
         {},
         "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>VNCLegacyConnectionsEnabled</key><true/></dict></plist>\n",
         {},
         {{"Library", 0755}, {"Library/Preferences", 0755}, {"Library/Preferences/com.apple.RemoteManagement.plist", 0644}},
         {"Library/Preferences/com.apple.RemoteManagement.plist"},
         {{"Library", 0700}, {"Library/Preferences", 0700}}},
        {"the Screen Sharing helper's setpwd",
         "mac_screen_sharing_control.pl",
         "mac_screen_sharing_control",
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
         "mac_screen_sharing_control",
         {QStringLiteral("stop")},
         {},
         {QStringLiteral("CORVANE_DESKTOP_UID=65534")},
         {{"run", 0755}, {"run/corvane-connect", 0755}, {"run/corvane-connect/lock", 0600}},
         {},
         {{"run", 0755}, {"run/corvane-connect", 0700}}},
        {"the login-window agent helper's register",
         "agent_control.pl",
         "agent_control",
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
    QStringList environment{QStringLiteral("CORVANE_SYSTEM_ROOT=") + root, QStringLiteral("CORVANE_DESKTOP_UID")};
    environment += run.environment;
    const corvane::test::HelperOutcome outcome = corvane::test::runRootHelper(run.helper, run.words, run.input, environment, umask);
    errors = outcome.err;
    return outcome.status;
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
                EXPECT_EQ(corvane::test::openAs(kNobody, root.path(file)), corvane::test::OpenedAs::Opened) << file;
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
    // What the refusal says of the folder.
    const char* refusal;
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
        {"the preference helper, a link at /Library/Preferences", 0, "Library/Preferences", Planted::Link, "is not a folder"},
        {"the preference helper, another user's /Library", 0, "Library", Planted::AnotherUsersFolder, "is not owned by root"},
        {"setpwd, a link at /Library", 1, "Library", Planted::Link, "is not a directory"},
        {"setpwd, another user's /Library/Preferences", 1, "Library/Preferences", Planted::AnotherUsersFolder,
         "is not owned by us"},
        {"stop, a link at /run/corvane-connect", 2, "run/corvane-connect", Planted::Link, "is not a directory"},
        {"stop, another user's /run/corvane-connect", 2, "run/corvane-connect", Planted::AnotherUsersFolder,
         "is not owned by us"},
        {"stop, a link at /Library/Preferences", 2, "Library/Preferences", Planted::Link, "is not a directory"},
        {"register, a link at /Library/LaunchAgents", 3, "Library/LaunchAgents", Planted::Link, "is not a folder"},
        {"register, another user's /Library", 3, "Library", Planted::AnotherUsersFolder, "is not owned by root"},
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
        EXPECT_EQ(runHelper(runs[row.run], root.dir.path(), 077, errors), 1) << errors.toStdString();
        const std::string refusal =
            std::string(runs[row.run].says) + ": " + folder.toStdString() + " " + row.refusal + "\n";
        EXPECT_NE(errors.toStdString().find(refusal), std::string::npos) << errors.toStdString();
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

// The Screen Sharing helper's start and stop make no folder under
// /Library, but give the helpers' folders that an earlier run under umask
// 077 closed their mode again, as setpwd does: a start that fails (here for
// want of an X display) included, so that one answered question opens them.
TEST(RootHelperFiles, StartAndStopOpenTheFoldersAnEarlierRunClosed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the root helpers run as root (CI runs as root)";
    const struct {
        const char* word;
        int status;
        const char* says;
    } rows[] = {
        {"start", 1, "mac_screen_sharing_control: no X display (DISPLAY is not set)\n"},
        {"stop", 0, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.word);
        SystemRoot root;
        ASSERT_TRUE(corvane::test::plantFolders(
            root.dir.path(), {{"run", 0755}, {"run/corvane-connect", 0700}, {"Library", 0700}, {"Library/Preferences", 0700}}));
        const corvane::test::HelperOutcome outcome = corvane::test::runRootHelper(
            "mac_screen_sharing_control.pl", {QString::fromLatin1(row.word)}, {},
            {QStringLiteral("CORVANE_SYSTEM_ROOT=") + root.dir.path(), QStringLiteral("CORVANE_DESKTOP_UID=65534"),
             QStringLiteral("DISPLAY")},
            077);
        EXPECT_EQ(outcome.status, row.status) << outcome.err.toStdString();
        EXPECT_EQ(outcome.err.toStdString(), row.says);
        for (const char* folder : {"run/corvane-connect", "Library", "Library/Preferences"}) {
            struct stat st;
            ASSERT_EQ(::lstat(QFile::encodeName(root.path(folder)).constData(), &st), 0) << folder;
            EXPECT_EQ(st.st_mode & 07777, 0755u) << folder << " has mode " << std::oct << (st.st_mode & 07777);
        }
    }
}

} // namespace
