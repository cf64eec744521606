/*
 * Exercises ApplicationList's scan of applications folders, its background build, its entry names
 * and matching, its default XDG search paths, and AppMetadataManager. Each fixture builds a real
 * file tree under a QTemporaryDir that is removed with the fixture. The scan tests expect entries
 * in folder order, with an entry ID in an earlier folder hiding the same ID later. Links to
 * entries are kept while links to folders are logged and skipped, and broken links, other suffixes
 * and missing folders are passed over in silence. Several tests set process environment variables
 * that ApplicationList and Qt read.
 */
#include "AppMetadataManager.h"
#include "ApplicationList.h"

#include "Logger.h"
#include "QtTestApp.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace {

// Two applications folders and a missing third, with what a real system holds:
// nested folders, links to entries and to folders, broken links, other files,
// the same entry in two folders.
class ApplicationTree : public testing::Test {
protected:
    // home and shared are the folders searched, and missing is never created, so the scan must
    // pass over a folder that does not exist.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        home = dir.path() + QStringLiteral("/home/applications");
        shared = dir.path() + QStringLiteral("/share/applications");
        missing = dir.path() + QStringLiteral("/missing/applications");
        file(home + QStringLiteral("/gimp.desktop"));
        file(home + QStringLiteral("/Editor.desktop"));
        file(home + QStringLiteral("/kde4/nested/konsole.desktop"));
        file(home + QStringLiteral("/notes.txt"));
        file(home + QStringLiteral("/Shouting.DESKTOP"));
        // Matched by name alone, a folder called folder.desktop would be taken for an entry; the
        // expected list instead holds the file inside it.
        file(home + QStringLiteral("/folder.desktop/inner.desktop")); // a folder named like an entry is searched
        file(dir.path() + QStringLiteral("/elsewhere/linked.desktop"));
        file(dir.path() + QStringLiteral("/plain/hidden-behind-link.desktop"));
        link(dir.path() + QStringLiteral("/elsewhere/linked.desktop"), home + QStringLiteral("/linked.desktop"));
        // A link to a folder: its entry hidden-behind-link.desktop must not show up, and the skip
        // is logged.
        link(dir.path() + QStringLiteral("/plain"), home + QStringLiteral("/plainlink"));
        link(dir.path() + QStringLiteral("/nowhere.desktop"), home + QStringLiteral("/broken.desktop"));
        file(shared + QStringLiteral("/gimp.desktop")); // hidden by the home folder's entry of the same ID
        file(shared + QStringLiteral("/vlc.desktop"));
        // The nested path kde4/nested/konsole.desktop yields the ID kde4-nested-konsole, so this
        // later file is hidden.
        file(shared + QStringLiteral("/kde4-nested-konsole.desktop")); // same ID as kde4/nested/konsole.desktop
    }

    void file(const QString& path)
    {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Every file gets the same minimal key-file body; only its path and name decide whether it
        // is listed.
        f.write("[Desktop Entry]\nType=Application\n");
    }
    void link(const QString& target, const QString& at) { ASSERT_TRUE(QFile::link(target, at)) << at.toStdString(); }

    // Home entries come first, sorted by path bytes so that "Editor" precedes "folder.desktop",
    // then the shared entries. notes.txt, Shouting.DESKTOP, broken.desktop and the shadowed
    // duplicates are left out.
    QStringList expected() const
    {
        return {home + QStringLiteral("/Editor.desktop"),
                home + QStringLiteral("/folder.desktop/inner.desktop"),
                home + QStringLiteral("/gimp.desktop"),
                home + QStringLiteral("/kde4/nested/konsole.desktop"),
                home + QStringLiteral("/linked.desktop"),
                shared + QStringLiteral("/vlc.desktop")};
    }

    QTemporaryDir dir;
    QString home, shared, missing;
};

TEST_F(ApplicationTree, FindsEntriesFolderByFolderWithoutFollowingFolderLinks)
{
    // Only log text written after this offset is checked, so output from earlier tests does not
    // count.
    const qsizetype before = Logger::sharedLogger()->logText().size();
    EXPECT_EQ(ApplicationList::allApplications({home, missing, shared}), expected());
    const QString log = Logger::sharedLogger()->logText().mid(before);
    EXPECT_TRUE(log.contains(QStringLiteral("] ApplicationList not following symlink: ") + home + QStringLiteral("/plainlink\n")))
        << log.toStdString();
    // Exactly one new log line, so the missing folder, the broken link and the other files produce
    // no log output.
    EXPECT_EQ(log.count(QLatin1Char('\n')), 1);
}

class Delegate : public ApplicationListDelegate {
public:
    // Records the calling thread and takes a snapshot of the list, which shows what the list held
    // at the moment the delegate was told.
    void didFinishBuildingApplicationList() override
    {
        ++calls;
        thread = QThread::currentThread();
        if (list)
            seen = list->applications();
    }
    int calls = 0;
    QThread* thread = nullptr;
    ApplicationList* list = nullptr;
    QStringList seen;
};

TEST_F(ApplicationTree, ScanRunsOnItsOwnThreadAndReportsOnTheMainThread)
{
    QCoreApplication* app = corvane::test::qtTestApp();
    ApplicationList list({home, missing, shared});
    Delegate delegate;
    delegate.list = &list;
    list.setDelegate(&delegate);
    list.startBuildingApplicationList();
    // The list is still empty right after startBuildingApplicationList returns, because the
    // results arrive only through the delegate.
    EXPECT_TRUE(list.applications().isEmpty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate.calls > 0; }, 60000));
    EXPECT_EQ(delegate.calls, 1);
    // The report arrives on the application's thread, not on the thread that did the scan.
    EXPECT_EQ(delegate.thread, app->thread());
    EXPECT_EQ(delegate.seen, expected()) << "the list is complete when the delegate is told";
    EXPECT_EQ(list.applications(), expected());
}

// Entries under a folder whose path holds the words a careless match would take:
// "share", "applications", "/".
class EntryNames : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        folder = dir.path() + QStringLiteral("/share/applications");
        entry("org.gnome.Terminal.desktop", "[Desktop Entry]\nType=Application\nName=Terminal\n");
        entry("org.gnome.Nautilus.desktop", "[Desktop Entry]\nType=Application\nName=Files\nName[de]=Dateien\n");
        entry("share-tool.desktop", "[Desktop Entry]\nType=Application\nName=Sharing\n");
        entry("bare.desktop", "[Desktop Entry]\nType=Application\n");
        entry("broken.desktop", "no key file at all\n");
    }
    void entry(const char* name, const char* text)
    {
        ASSERT_TRUE(QDir().mkpath(folder));
        QFile f(folder + QLatin1Char('/') + QLatin1String(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }

    QTemporaryDir dir;
    QString folder;
};

TEST_F(EntryNames, FileNameWithoutSuffixAndTheNamesInside)
{
    // Passes the full path of a file in the fixture folder to entryNames.
    const auto names = [&](const char* file) { return ApplicationList::entryNames(folder + QLatin1Char('/') + QLatin1String(file)); };
    // The base name without .desktop comes first, then the Name key. A file with no Name key, or
    // one that is not a key file at all, gives only its base name.
    EXPECT_EQ(names("org.gnome.Terminal.desktop"), (QStringList{"org.gnome.Terminal", "Terminal"}));
    EXPECT_EQ(names("bare.desktop"), QStringList{"bare"});
    EXPECT_EQ(names("broken.desktop"), QStringList{"broken"});
}

TEST_F(EntryNames, RequestsMatchTheEntrysOwnNamesInAnyCaseNeverItsFolders)
{
    // The session's language gives the localised Name; the one as written still counts.
    const char* language = std::getenv("LANGUAGE");
    const std::string previous = language ? language : "";
    setenv("LANGUAGE", "de", 1);

    corvane::test::qtTestApp();
    ApplicationList list({folder});
    Delegate delegate;
    list.setDelegate(&delegate);
    list.startBuildingApplicationList();
    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate.calls > 0; }, 60000));
    // All five files are listed, including broken.desktop, whose body is not a key file.
    ASSERT_EQ(list.applications().size(), 5);

    // Path pieces ("/", "applications", ".desktop") and an empty request match nothing. Requests
    // match the ID or a Name in any case and also as a substring ("shar"). "no key file" is text
    // from inside a file, not a name, so it matches nothing.
    const std::pair<const char*, QStringList> cases[] = {
        {"", {}},
        {"/", {}},
        {"applications", {}},
        {".desktop", {}},
        {"share", {"share-tool"}},
        {"TERMINAL", {"org.gnome.Terminal"}},
        {"gnome", {"org.gnome.Nautilus", "org.gnome.Terminal"}},
        {"files", {"org.gnome.Nautilus"}},
        {"DATEIEN", {"org.gnome.Nautilus"}},
        {"shar", {"share-tool"}},
        {"bare", {"bare"}},
        {"broken", {"broken"}},
        {"no key file", {}},
    };
    for (const auto& [text, expected] : cases) {
        QStringList got;
        // completeBaseName drops only the last suffix, so org.gnome.Terminal.desktop gives
        // org.gnome.Terminal.
        for (const QString& path : list.applicationsMatching(QString::fromUtf8(text)))
            got.append(QFileInfo(path).completeBaseName());
        // Sorted before comparing, so the order of the matches is not part of what the test
        // checks.
        got.sort();
        EXPECT_EQ(got, expected) << "request \"" << text << "\"";
    }
    if (language)
        setenv("LANGUAGE", previous.c_str(), 1);
    else
        unsetenv("LANGUAGE");
}

TEST(ApplicationList, DefaultFoldersFollowTheXdgSearchPath)
{
    setenv("XDG_DATA_HOME", "/h/data", 1);
    // The empty element after the trailing colon adds no path, and each directory gets
    // /applications appended.
    setenv("XDG_DATA_DIRS", "/a:/b/share:", 1);
    EXPECT_EQ(ApplicationList::defaultPaths(),
              (QStringList{"/h/data/applications", "/a/applications", "/b/share/applications"}));
    // The default constructor searches defaultPaths().
    EXPECT_EQ(ApplicationList().pathsToSearch(), ApplicationList::defaultPaths());

    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_DATA_DIRS");
    // With both XDG variables unset, the fallbacks are HOME's .local/share and two folders under
    // the CORVANE_SYSTEM_ROOT prefix: /usr/local/share, then /usr/share.
    setenv("HOME", "/home/u", 1);
    setenv("CORVANE_SYSTEM_ROOT", "/root-tree", 1);
    EXPECT_EQ(ApplicationList::defaultPaths(),
              (QStringList{"/home/u/.local/share/applications", "/root-tree/usr/local/share/applications",
                           "/root-tree/usr/share/applications"}));
}

TEST(AppMetadataManager, NameVersionAndFixedId)
{
    // The shared instance is a single object: a second call returns the same pointer.
    AppMetadataManager* meta = AppMetadataManager::sharedAppMetadataManager();
    EXPECT_EQ(meta, AppMetadataManager::sharedAppMetadataManager());
    EXPECT_EQ(meta->applicationId(), QStringLiteral("com.corvane.connect.mac"));
    EXPECT_EQ(meta->appName(), QStringLiteral("Corvane Connect"));
    EXPECT_FALSE(meta->version().isEmpty());
}

TEST(AppMetadataManager, ParentProcessNameIgnoringCase)
{
    QFile comm(QStringLiteral("/proc/self/comm"));
    ASSERT_TRUE(comm.open(QIODevice::ReadOnly));
    const QString self = QString::fromUtf8(comm.readAll()).trimmed();
    // The check runs in a forked child, because there the test process is the parent, and its comm
    // name was read above.
    const pid_t pid = fork();
    if (pid == 0) {
        // Here the test process is the parent.
        AppMetadataManager* meta = AppMetadataManager::sharedAppMetadataManager();
        // An upper-cased name still matches, so case is ignored. A name with one extra character
        // does not match, so there is no prefix matching, and an empty name never matches.
        const bool ok = meta->wasLaunchedByAppWithBundleName(self.toUpper())
            && !meta->wasLaunchedByAppWithBundleName(self + QStringLiteral("x"))
            && !meta->wasLaunchedByAppWithBundleName(QString());
        // The result comes back only through the exit status. _exit skips atexit handlers and the
        // test framework's teardown in the child.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The child passed only if it exited normally with status 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
