#include "LockManager.h"

#include "ForeignListener.h"
#include "Logger.h"
#include "OptionsManager.h"
#include "PlantedPath.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using corvane::test::ForeignListener;
using corvane::test::PlantedPath;

namespace {

// Each test case runs in its own process; the environment points the lock
// folders into a temporary tree.
class LockManagerTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("tmp")));
        ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("usertmp")));
        setenv("CORVANE_SYSTEM_ROOT", root.path().toLocal8Bit().constData(), 1);
        setenv("TMPDIR", (root.path() + QStringLiteral("/usertmp/")).toLocal8Bit().constData(), 1);
    }
    void TearDown() override
    {
        LockManager::sharedLockManager()->releaseLock();
        LockManager::sharedLockManager()->releaseLockUsingFullJid();
    }
    QTemporaryDir root;
};

TEST_F(LockManagerTest, FileNames)
{
    const QString r = root.path();
    EXPECT_EQ(LockManager::lockPath(QStringLiteral("user1")), r + QStringLiteral("/tmp/user1.CorvaneLock"));
    EXPECT_EQ(LockManager::lockPath(QStringLiteral("user1@example.com")),
              r + QStringLiteral("/tmp/user1@example.com.CorvaneLock"));
    EXPECT_EQ(LockManager::lockPath(QStringLiteral("..")), r + QStringLiteral("/tmp/...CorvaneLock"));
    // The temporary folder may end in "/"; the name keeps the format's own "/".
    EXPECT_EQ(LockManager::lockPathUsingFullJid(QStringLiteral("user1@example.com/Corvane1234")),
              r + QStringLiteral("/usertmp//user1@example.com|Corvane1234.CorvaneLock"));
    EXPECT_EQ(LockManager::lockPathUsingFullJid(QStringLiteral("a@b/../../etc/x")),
              r + QStringLiteral("/usertmp//a@b|..|..|etc|x.CorvaneLock"));

    unsetenv("TMPDIR");
    EXPECT_EQ(LockManager::lockPathUsingFullJid(QStringLiteral("u@d/r")), r + QStringLiteral("/tmp/u@d|r.CorvaneLock"));
}

TEST_F(LockManagerTest, TheShortLockIsNamedAfterTheSettingsUserName)
{
    // The settings singleton reads and writes only inside the temporary tree.
    setenv("HOME", root.path().toLocal8Bit().constData(), 1);
    setenv("XDG_CONFIG_HOME", (root.path() + QStringLiteral("/config")).toLocal8Bit().constData(), 1);
    OptionsManager::sharedOptionsManager()->setUsername(QStringLiteral("someone@example.com"));
    ASSERT_TRUE(LockManager::sharedLockManager()->setLock());
    EXPECT_TRUE(QFile::exists(root.path() + QStringLiteral("/tmp/someone@example.com.CorvaneLock")));
}

TEST_F(LockManagerTest, ANameThatWouldLeaveTheFolderIsRefusedAndLogged)
{
    for (const QString& name : {QStringLiteral("../etc/passwd"), QStringLiteral("a/b"),
                                QStringLiteral("user") + QChar(u'\0') + QStringLiteral("x")}) {
        EXPECT_EQ(LockManager::lockPath(name), QString());
        const qsizetype before = Logger::sharedLogger()->logText().size();
        EXPECT_FALSE(LockManager::sharedLockManager()->setLockForUserName(name));
        EXPECT_TRUE(Logger::sharedLogger()->logText().mid(before).contains(QStringLiteral("refusing the user name")));
    }
    EXPECT_FALSE(LockManager::sharedLockManager()->setLockUsingFullJid(QStringLiteral("u@d/r") + QChar(u'\0')));
    // Nothing was created anywhere under the root but the two empty folders.
    EXPECT_TRUE(QDir(root.path() + QStringLiteral("/tmp")).isEmpty());
    EXPECT_FALSE(QFile::exists(root.path() + QStringLiteral("/etc/passwd.CorvaneLock")));
}

// A second process asks for the lock whenever the test writes a byte to it and
// answers '1' (held) or '0'. Forked before this process takes any lock, so it
// shares no open file with it.
class OtherProcess {
public:
    explicit OtherProcess(bool fullJid)
    {
        if (pipe(toChild) != 0 || pipe(fromChild) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            close(toChild[1]);
            close(fromChild[0]);
            char c;
            while (read(toChild[0], &c, 1) == 1) {
                const bool held = fullJid ? LockManager::sharedLockManager()->setLockUsingFullJid(QStringLiteral("u@d/r"))
                                          : LockManager::sharedLockManager()->setLockForUserName(QStringLiteral("user1"));
                const char answer = held ? '1' : '0';
                if (write(fromChild[1], &answer, 1) != 1)
                    break;
            }
            _exit(0);
        }
        close(toChild[0]);
        close(fromChild[1]);
    }
    ~OtherProcess()
    {
        close(toChild[1]);
        close(fromChild[0]);
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
    // Blocks for the answer, so no timing is involved.
    char take()
    {
        char c = 't';
        if (write(toChild[1], &c, 1) != 1 || read(fromChild[0], &c, 1) != 1)
            return '?';
        return c;
    }
    pid_t pid = -1;
    int toChild[2] = {-1, -1};
    int fromChild[2] = {-1, -1};
};

TEST_F(LockManagerTest, ASecondProcessIsRefusedUntilTheFirstReleases)
{
    for (const bool fullJid : {false, true}) {
        SCOPED_TRACE(fullJid ? "full JID lock" : "short JID lock");
        OtherProcess other(fullJid);
        ASSERT_GT(other.pid, 0);
        LockManager* locks = LockManager::sharedLockManager();
        auto take = [&] {
            return fullJid ? locks->setLockUsingFullJid(QStringLiteral("u@d/r")) : locks->setLockForUserName(QStringLiteral("user1"));
        };
        auto release = [&] { fullJid ? locks->releaseLockUsingFullJid(QStringLiteral("u@d/r")) : locks->releaseLock(); };

        ASSERT_TRUE(take());
        EXPECT_TRUE(take()) << "a second take in the same process uses the same file";
        EXPECT_EQ(other.take(), '0');
        EXPECT_EQ(other.take(), '0');
        release();
        EXPECT_EQ(other.take(), '1') << "the other process's retry on its open file succeeds";
        EXPECT_FALSE(take());
        release();
        release(); // not held: nothing
    }
}

TEST_F(LockManagerTest, TheLockEndsWithTheProcessThatHeldIt)
{
    const pid_t pid = fork();
    if (pid == 0) {
        char c = LockManager::sharedLockManager()->setLockForUserName(QStringLiteral("user1")) ? 0 : 1;
        _exit(c);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(LockManager::sharedLockManager()->setLockForUserName(QStringLiteral("user1")));
}

TEST_F(LockManagerTest, CreatedWorldReadableAndWritableWhateverTheMask)
{
    const mode_t old = umask(077);
    ASSERT_TRUE(LockManager::sharedLockManager()->setLockForUserName(QStringLiteral("user1")));
    const mode_t after = umask(old);
    EXPECT_EQ(after, mode_t(077));
    struct stat st{};
    ASSERT_EQ(stat((root.path() + QStringLiteral("/tmp/user1.CorvaneLock")).toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode_t(0666));
}

TEST_F(LockManagerTest, ASymbolicLinkAtTheLockPathIsNotFollowed)
{
    const std::string target = (root.path() + QStringLiteral("/precious")).toStdString();
    std::ofstream(target) << "keep me";
    const std::string link = (root.path() + QStringLiteral("/tmp/user1.CorvaneLock")).toStdString();
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

    EXPECT_FALSE(LockManager::sharedLockManager()->setLockForUserName(QStringLiteral("user1")));
    std::ifstream in(target);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "keep me");
}

std::string contentOf(const QString& path)
{
    std::ifstream in(path.toStdString(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A lock file carries nothing of ours, but whatever stands at its path may hold
// something of someone's (a 0666 file another user made is used as it is): the
// take locks the file and leaves its content whole.
TEST_F(LockManagerTest, ALockFileThatWasThereKeepsItsContent)
{
    const bool asRoot = ForeignListener::available();
    if (asRoot) {
        PlantedPath::shareLikeTmp((root.path() + QStringLiteral("/tmp")).toStdString(), root.path().toStdString());
        unsetenv("TMPDIR"); // the full JID lock in the shared folder too
    }
    LockManager* locks = LockManager::sharedLockManager();
    for (const bool anotherUsers : {false, true}) {
        for (const bool fullJid : {false, true}) {
            SCOPED_TRACE(std::string(anotherUsers ? "another user's file" : "the user's own file")
                         + (fullJid ? ", full JID lock" : ", short JID lock"));
            if (anotherUsers && !asRoot)
                GTEST_SKIP() << "acting as another user needs root";
            const QString path = fullJid ? LockManager::lockPathUsingFullJid(QStringLiteral("u@d/r"))
                                         : LockManager::lockPath(QStringLiteral("user1"));
            std::unique_ptr<PlantedPath> planted;
            if (anotherUsers)
                planted = std::make_unique<PlantedPath>(PlantedPath::Kind::File, path.toStdString());
            else
                std::ofstream(path.toStdString()) << PlantedPath::kFileContent;

            EXPECT_TRUE(fullJid ? locks->setLockUsingFullJid(QStringLiteral("u@d/r"))
                                : locks->setLockForUserName(QStringLiteral("user1")));
            EXPECT_EQ(contentOf(path), PlantedPath::kFileContent);
            fullJid ? locks->releaseLockUsingFullJid() : locks->releaseLock();
            EXPECT_EQ(contentOf(path), PlantedPath::kFileContent);
            std::filesystem::remove(path.toStdString());
        }
    }
}

// Another local user's copy of the agent (or any program of theirs) holds the
// account's lock in a file of theirs: the user cannot remove it from the
// sticky folder, so the take names whose it is and who can. Once an
// administrator has removed it, the next take locks a new file.
TEST_F(LockManagerTest, ALockHeldInAnotherUsersFileNamesItsOwner)
{
    if (!ForeignListener::available())
        GTEST_SKIP() << "acting as another user needs root";
    PlantedPath::shareLikeTmp((root.path() + QStringLiteral("/tmp")).toStdString(), root.path().toStdString());
    const QString path = LockManager::lockPath(QStringLiteral("user1"));
    LockManager* locks = LockManager::sharedLockManager();
    struct Case {
        unsigned uid;
        QString owner;
    };
    std::vector<Case> cases = {{ForeignListener::unusedUid(),
                                QStringLiteral("the user with uid %1, who has no account here")
                                    .arg(ForeignListener::unusedUid())}};
    if (const std::optional<unsigned> nobody = ForeignListener::nobodyUid())
        cases.push_back({*nobody, QStringLiteral("the user nobody (uid %1)").arg(*nobody)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.owner.toStdString());
        const PlantedPath holder(PlantedPath::Kind::HeldFile, path.toStdString(), c.uid, {});
        const QString said = QStringLiteral("The lock file %1 is held by another copy of Corvane Connect, and the "
                                            "file belongs to %2. Only that user or an administrator can remove it: "
                                            "ask them to quit that copy or remove the file, then connect again.")
                                 .arg(path, c.owner);
        for (int take = 0; take < 2; ++take) { // the retry on the file kept open says the same
            const qsizetype before = Logger::sharedLogger()->logText().size();
            EXPECT_FALSE(locks->setLockForUserName(QStringLiteral("user1")));
            EXPECT_EQ(locks->lockProblem().toStdString(), said.toStdString());
            const QString logged = Logger::sharedLogger()->logText().mid(before);
            EXPECT_TRUE(logged.contains(QStringLiteral("LockManager: ") + said)) << logged.toStdString();
        }
        EXPECT_EQ(contentOf(path), PlantedPath::kFileContent);

        // The holder keeps its lock on the removed file; the path is free.
        ASSERT_EQ(unlink(path.toLocal8Bit().constData()), 0);
        EXPECT_TRUE(locks->setLockForUserName(QStringLiteral("user1")));
        EXPECT_EQ(locks->lockProblem(), QString());
        struct stat st {};
        ASSERT_EQ(stat(path.toLocal8Bit().constData(), &st), 0);
        EXPECT_EQ(st.st_uid, geteuid());
        locks->releaseLock();
        std::filesystem::remove(path.toStdString());
    }

    // Held in a file of the user's own (another session's copy): nothing for the
    // window here, which names the account already logged in.
    OtherProcess other(false);
    ASSERT_EQ(other.take(), '1');
    EXPECT_FALSE(locks->setLockForUserName(QStringLiteral("user1")));
    EXPECT_EQ(locks->lockProblem(), QString());
}

// Another local user, knowing only the account name, plants something at the
// lock path in the shared folder before the agent starts. Opening a named
// pipe for writing waits for a reader: the take must neither wait on it nor
// take it, and must name the file and say why.
TEST_F(LockManagerTest, WhatAnotherUserPlantedAtTheLockPathIsRefusedAtOnceAndNamed)
{
    if (!ForeignListener::available())
        GTEST_SKIP() << "acting as another user needs root";
    const std::string shared = (root.path() + QStringLiteral("/tmp")).toStdString();
    PlantedPath::shareLikeTmp(shared, root.path().toStdString());
    unsetenv("TMPDIR"); // the full JID lock in the shared folder too
    const std::string precious = (root.path() + QStringLiteral("/precious")).toStdString();
    std::ofstream(precious) << "keep me";

    LockManager* locks = LockManager::sharedLockManager();
    using Kind = PlantedPath::Kind;
    const struct {
        Kind kind;
        const char* said;
    } cases[] = {
        {Kind::Folder, "a folder"},
        {Kind::SymbolicLink, "a symbolic link"},
        {Kind::NamedPipeWithReader, "a named pipe"},
        {Kind::NamedPipe, "a named pipe"},
    };
    for (const auto& c : cases) {
        for (const bool fullJid : {false, true}) {
            SCOPED_TRACE(std::string(PlantedPath::name(c.kind)) + (fullJid ? ", full JID lock" : ", short JID lock"));
            const QString path = fullJid ? LockManager::lockPathUsingFullJid(QStringLiteral("u@d/r"))
                                         : LockManager::lockPath(QStringLiteral("user1"));
            ASSERT_TRUE(path.startsWith(QString::fromStdString(shared) + QLatin1Char('/')));
            const PlantedPath planted(c.kind, path.toStdString(), precious);
            const QString said = QStringLiteral("The lock file %1 is %2 owned by user %3, not a regular file: "
                                                "another user may have put it there.")
                                     .arg(path, QLatin1String(c.said))
                                     .arg(planted.uid());

            const qsizetype before = Logger::sharedLogger()->logText().size();
            EXPECT_FALSE(fullJid ? locks->setLockUsingFullJid(QStringLiteral("u@d/r"))
                                 : locks->setLockForUserName(QStringLiteral("user1")));
            const QString logged = Logger::sharedLogger()->logText().mid(before);
            EXPECT_TRUE(logged.contains(QStringLiteral("LockManager: ") + said)) << logged.toStdString();
            if (!fullJid) {
                EXPECT_TRUE(locks->lockProblem().startsWith(said)) << locks->lockProblem().toStdString();
            }
            std::filesystem::remove_all(path.toStdString());
        }
    }
    std::ifstream in(precious);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "keep me");

    // Once an administrator has removed it, the lock is taken as ever.
    EXPECT_TRUE(locks->setLockForUserName(QStringLiteral("user1")));
    EXPECT_EQ(locks->lockProblem(), QString());
    EXPECT_TRUE(locks->setLockUsingFullJid(QStringLiteral("u@d/r")));
}

} // namespace
