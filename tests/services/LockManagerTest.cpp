#include "LockManager.h"

#include "ChildProcess.h"
#include "ForeignListener.h"
#include "Logger.h"
#include "OptionsManager.h"
#include "PlantedPath.h"
#include "ProgramNameText.h"
#include "Wait.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using corvane::test::ChildProcess;
using corvane::test::ForeignListener;
using corvane::test::PlantedPath;
using corvane::test::waitUntil;
using namespace std::chrono_literals;

namespace {

// A program's name on one line, whatever bytes its owner gave it: each
// character that is not shown as itself is written as its code, and each byte
// that is no part of a whole UTF-8 character as itself.
TEST(ProgramNameText, WritesWhatIsNotShownAsItselfAsItsCode)
{
    const struct {
        const char* what;
        QByteArray name;
        QString shown;
    } cases[] = {
        {"plain", "corvane-connect", QStringLiteral("corvane-connect")},
        {"letters and signs of other scripts", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x99\x82",
         QStringLiteral("caf\u00e9 \u65e5 \U0001F642")},
        {"backslash, tab, line feed, carriage return", "a\\b\tc\nd\re", QStringLiteral(R"(a\\b\tc\nd\re)")},
        {"other C0 controls and DEL", QByteArray("\x00\x01\x1b\x7f", 4), QStringLiteral(R"(\x00\x01\x1b\x7f)")},
        {"a C1 control (NEL)", "\xc2\x85", QStringLiteral(R"(\x85)")},
        {"line separator", "\xe2\x80\xa8", QStringLiteral(R"(\u2028)")},
        {"paragraph separator", "\xe2\x80\xa9", QStringLiteral(R"(\u2029)")},
        {"right-to-left override", "\xe2\x80\xae", QStringLiteral(R"(\u202e)")},
        {"zero width space", "\xe2\x80\x8b", QStringLiteral(R"(\u200b)")},
        {"byte order mark", "\xef\xbb\xbf", QStringLiteral(R"(\ufeff)")},
        {"private use", "\xee\x80\x80", QStringLiteral(R"(\ue000)")},
        {"unassigned", "\xcd\xb8", QStringLiteral(R"(\u0378)")},
        {"a format control past the first plane (tag)", "\xf3\xa0\x80\x81", QStringLiteral(R"(\U000e0001)")},
        {"cut after the first byte of two", "abcdefghijklmn\xc3", QStringLiteral(R"(abcdefghijklmn\xc3)")},
        {"cut after two bytes of three", "x\xe2\x80", QStringLiteral(R"(x\xe2\x80)")},
        {"a lead byte followed by no continuation", "\xc3(", QStringLiteral(R"(\xc3()")},
        {"a stray continuation byte", "a\x80" "b", QStringLiteral(R"(a\x80b)")},
        {"bytes that never start a character", "\xfe\xff", QStringLiteral(R"(\xfe\xff)")},
        {"an overlong form", "\xc0\xaf", QStringLiteral(R"(\xc0\xaf)")},
        {"an encoded surrogate", "\xed\xa0\x80", QStringLiteral(R"(\xed\xa0\x80)")},
        {"past U+10FFFF", "\xf4\x90\x80\x80", QStringLiteral(R"(\xf4\x90\x80\x80)")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(programNameText(c.name).toStdString(), c.shown.toStdString()) << c.what;
}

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

// Another local user's program holds the account's lock: the take names the
// process and its user, whoever owns the file. Once an administrator has
// removed the file, the next take locks a new one even while the holder runs.
TEST_F(LockManagerTest, ALockHeldByAnotherUsersProcessNamesItAndItsUser)
{
    if (!ForeignListener::available())
        GTEST_SKIP() << "acting as another user needs root";
    PlantedPath::shareLikeTmp((root.path() + QStringLiteral("/tmp")).toStdString(), root.path().toStdString());
    const QString path = LockManager::lockPath(QStringLiteral("user1"));
    LockManager* locks = LockManager::sharedLockManager();
    struct Case {
        unsigned uid;
        QString user;
    };
    std::vector<Case> cases = {{ForeignListener::unusedUid(),
                                QStringLiteral("the user with uid %1, who has no account here")
                                    .arg(ForeignListener::unusedUid())}};
    if (const std::optional<unsigned> nobody = ForeignListener::nobodyUid())
        cases.push_back({*nobody, QStringLiteral("the user nobody (uid %1)").arg(*nobody)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user.toStdString());
        const PlantedPath holder(PlantedPath::Kind::HeldFile, path.toStdString(), c.uid, {});
        const QString said = QStringLiteral("The lock file %1 is held by process %2 (perl) of %3. Ask them to quit "
                                            "it, then connect again.")
                                 .arg(path)
                                 .arg(holder.pid())
                                 .arg(c.user);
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
}

// The lock program, run as a user of this machine by `launcher` (a command
// line that ends with the program's own), for the account a@localhost: with
// that user's rights, or with effectiveUid's for that user as a setuid program
// runs; started through `program` (a link to it, whose name the kernel shows).
class Locker {
public:
    Locker(const std::vector<std::string>& launcher, unsigned uid, const std::string& mode,
           std::optional<unsigned> effectiveUid = std::nullopt, const std::string& program = CORVANE_LOCKER)
        : process_(withLocker(launcher, uid, mode, effectiveUid, program))
    {
        process_.start();
    }
    // What follows "<key>" on a line of its output, once that line is
    // complete; nothing when the program ends without it.
    std::optional<std::string> line(const std::string& key)
    {
        std::optional<std::string> found;
        waitUntil(
            [&] {
                const std::string text = "\n" + process_.outputText();
                const size_t at = text.find("\n" + key);
                const size_t end = at == std::string::npos ? at : text.find('\n', at + 1);
                if (end != std::string::npos)
                    found = text.substr(at + 1 + key.size(), end - at - 1 - key.size());
                return found || !process_.running();
            },
            60s);
        return found;
    }
    std::optional<int> wait() { return process_.wait(60s); }
    std::string output() const { return process_.outputText(); }
    pid_t pid() const { return process_.pid(); }

private:
    static std::vector<std::string> withLocker(std::vector<std::string> argv, unsigned uid, const std::string& mode,
                                               std::optional<unsigned> effectiveUid, const std::string& program)
    {
        const std::string id = std::to_string(uid);
        if (effectiveUid)
            argv.insert(argv.end(), {"setpriv", "--ruid=" + id, "--euid=" + std::to_string(*effectiveUid)});
        else
            argv.insert(argv.end(), {"setpriv", "--reuid=" + id});
        argv.insert(argv.end(), {"--regid=" + id, "--clear-groups", program, "a@localhost", mode});
        return argv;
    }
    ChildProcess process_;
};

// Two users of this machine, in processes of their own: nobody, who connects,
// and daemon. The account's lock folder is shared like /tmp.
class LockHolderTest : public LockManagerTest {
protected:
    void SetUp() override
    {
        LockManagerTest::SetUp();
        const passwd* daemon = getpwnam("daemon");
        // Copied before another look-up reuses getpwnam's record.
        const std::optional<unsigned> daemonUid = daemon ? std::optional<unsigned>(daemon->pw_uid) : std::nullopt;
        const std::optional<unsigned> nobodyUid = ForeignListener::nobodyUid();
        if (!daemonUid || !nobodyUid || !ForeignListener::available())
            GTEST_SKIP() << "needs root and the accounts nobody and daemon";
        user = *nobodyUid;
        other = *daemonUid;
        PlantedPath::shareLikeTmp((root.path() + QStringLiteral("/tmp")).toStdString(), root.path().toStdString());
        path = LockManager::lockPath(QStringLiteral("a@localhost"));
    }

    // The user's next copy, started by `launcher`, is refused: the window's
    // text (lockProblem()) and the console's line, "<holder>" and "<taker>"
    // standing for those pids; the console says what the window does unless
    // given.
    void expectRefusedWith(const std::vector<std::string>& launcher, QString problem, QString console, pid_t holder,
                           pid_t taker = 0)
    {
        for (QString* text : {&problem, &console})
            text->replace(QStringLiteral("<holder>"), QString::number(holder))
                .replace(QStringLiteral("<taker>"), QString::number(taker));
        Locker second(launcher, user, "once");
        ASSERT_EQ(second.wait(), 0) << second.output();
        EXPECT_EQ(second.line("refused"), "") << second.output();
        EXPECT_EQ(second.line("problem="), problem.toStdString());
        const std::string logged = " INFO: LockManager: " + (console.isEmpty() ? problem : console).toStdString() + "\n";
        EXPECT_NE(second.output().find(logged), std::string::npos) << second.output();
    }

    unsigned user = 0;
    unsigned other = 0;
    QString path;
};

uid_t ownerOf(const QString& path)
{
    struct stat st {};
    return stat(path.toLocal8Bit().constData(), &st) == 0 ? st.st_uid : uid_t(-1);
}

// Lock files stay behind, so a file's owner is whoever made it first, not
// who holds it now. The one refused is told who holds the lock, and a copy of
// their own keeps the window's words for an account in use ("" here).
TEST_F(LockHolderTest, ARefusedLockNamesItsHolderNotTheFilesOwner)
{
    const QString otherUsersCopy = QStringLiteral("The lock file ") + path
        + QStringLiteral(" is held by process <holder> (corvane_locker) of the user daemon (uid %1). Ask them to quit "
                         "it, then connect again.")
              .arg(other);
    const struct {
        const char* what;
        unsigned maker;
        unsigned holder;
        QString problem;
        QString console;
    } cases[] = {
        {"the user's first copy holds the file another user left", other, user, QString(),
         path + QStringLiteral(" is held by another copy of yours, process <holder> (corvane_locker)")},
        {"another user's copy holds the file the user left", user, other, otherUsersCopy, QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Locker maker({}, c.maker, "once");
        ASSERT_EQ(maker.wait(), 0) << maker.output();
        ASSERT_EQ(ownerOf(path), c.maker);
        Locker holder({}, c.holder, "hold");
        ASSERT_EQ(holder.line("held"), "") << holder.output();
        expectRefusedWith({}, c.problem, c.console, holder.pid());
        ASSERT_TRUE(std::filesystem::remove(path.toStdString()));
    }
}

// The holder is named by the user who runs it: a setuid program holding the
// lock (here one with root's rights) belongs to the user who started it. Its
// name is its owner's choice, and the text keeps to one line whatever it holds:
// control characters, line separators and direction overrides come escaped.
TEST_F(LockHolderTest, TheHolderIsNamedByItsUserOnOneLine)
{
    const auto otherUsersCopy = [&](const QString& shown) {
        return QStringLiteral("The lock file ") + path + QStringLiteral(" is held by process <holder> (") + shown
            + QStringLiteral(") of the user daemon (uid %1). Ask them to quit it, then connect again.").arg(other);
    };
    const struct {
        const char* what;
        unsigned holder;
        std::optional<unsigned> effectiveUid;
        std::string name; // of the link it is started through; "" for the program itself
        QString problem;
        QString console;
    } cases[] = {
        {"another user's program with root's rights", other, 0u, "", otherUsersCopy(QStringLiteral("corvane_locker")),
         QString()},
        {"a program of the user's own with root's rights", user, 0u, "", QString(),
         path + QStringLiteral(" is held by another copy of yours, process <holder> (corvane_locker)")},
        {"a name with control characters, a line break last", other, std::nullopt, "a\nb\tc\\d\x1b[m\n",
         otherUsersCopy(QStringLiteral(R"(a\nb\tc\\d\x1b[m\n)")), QString()},
        {"a name with a line separator and a direction override", other, std::nullopt,
         "x\u2028y\u202Ez\u0085", otherUsersCopy(QStringLiteral(R"(x\u2028y\u202ez\x85)")), QString()},
        // 16 bytes: the kernel keeps 15, the first of the last character's two.
        {"a name the kernel cut inside a character", other, std::nullopt, "abcdefghijklmn\u00e9",
         otherUsersCopy(QStringLiteral(R"(abcdefghijklmn\xc3)")), QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string program = CORVANE_LOCKER;
        if (!c.name.empty()) {
            program = root.path().toStdString() + "/" + c.name;
            std::filesystem::create_symlink(CORVANE_LOCKER, program);
        }
        Locker maker({}, other, "once");
        ASSERT_EQ(maker.wait(), 0) << maker.output();
        Locker holder({}, c.holder, "hold", c.effectiveUid, program);
        ASSERT_EQ(holder.line("held"), "") << holder.output();
        expectRefusedWith({}, c.problem, c.console, holder.pid());
        ASSERT_TRUE(std::filesystem::remove(path.toStdString()));
    }
}

// A program of the user's own that is not the agent (perl here) holds the
// lock: the window and the console name it, as they name another user's, and
// do not take it for a copy of the agent.
TEST_F(LockHolderTest, AnotherProgramOfTheUsersOwnIsNamed)
{
    const PlantedPath holder(PlantedPath::Kind::HeldFile, path.toStdString(), user, {});
    expectRefusedWith({},
                      QStringLiteral("The lock file ") + path
                          + QStringLiteral(" is held by process <holder> (perl), a program of yours that is not "
                                           "Corvane Connect. Quit it, then connect again."),
                      QString(), holder.pid());
}

// Where the holder cannot be named from /proc/locks alone the text says what
// is known and nothing more: a copy that handed its open file to a child and
// ended (found among the user's own processes, or not to be seen among
// another user's; a zombie still has its pid but holds nothing), a copy in
// another PID namespace (not listed), a /proc that hides other users'
// processes (the user unknown).
TEST_F(LockHolderTest, AHolderThatCannotBeSeenIsNotGuessed)
{
    const std::vector<std::string> otherPidNamespace = {"unshare", "--pid", "--fork", "--mount-proc"};
    // A /proc of its own that shows only the asker's processes (hidepid=2).
    const std::vector<std::string> hidingProc = {
        "unshare", "--mount", "--propagation", "private", "sh", "-c",
        "mount -t proc -o hidepid=2 proc /proc && exec \"$@\"", "sh"};
    const QString unseen = QStringLiteral("The lock file ") + path
        + QStringLiteral(" is held by a process that cannot be seen from here");
    const QString notListed =
        unseen + QStringLiteral(" (processes in another PID namespace, such as a container, are not shown). ");
    const QString removeIt = QStringLiteral("If no copy of Corvane Connect serves this account any more, ");
    const QString askDaemon =
        removeIt + QStringLiteral("ask the user daemon (uid %1), who owns the file, or an administrator to remove it, "
                                  "then connect again.")
                       .arg(other);
    const QString handedOn =
        unseen
        + QStringLiteral(": process <taker> took the lock and has since ended or closed the file, and a process "
                         "that shares its open file (one it started, say) holds it on. ")
        + askDaemon;
    const struct {
        const char* what;
        std::vector<std::string> asker; // how the user's second copy is started
        unsigned maker;
        unsigned holder;
        const char* mode;
        QString problem;
        QString console;
        // Where /proc/locks lists no taker that has ended: any PID namespace
        // but the first one.
        QString problemUnlisted;
    } cases[] = {
        {"a copy of the user's handed its open file on and ended", {}, user, user, "hand-over", QString(),
         path + QStringLiteral(" is held by another copy of yours, process <holder> (corvane_locker)"), QString()},
        {"another user's copy handed its open file on and ended", {}, other, other, "hand-over", handedOn, QString(),
         notListed + askDaemon},
        {"another user's copy handed its open file on and ended, not yet reaped", {}, other, other,
         "hand-over-unreaped", handedOn, QString(), QString()},
        {"a copy of the user's in a PID namespace the asker cannot see", otherPidNamespace, user, user, "hold",
         notListed + removeIt + QStringLiteral("remove the file and connect again."), QString(), QString()},
        {"another user's copy, where /proc hides other users' processes", hidingProc, other, other, "hold",
         QStringLiteral("The lock file ") + path
             + QStringLiteral(" is held by process <holder> of another user; this system does not show whose. Ask an "
                              "administrator to end it, then connect again."),
         QString(), QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Locker maker({}, c.maker, "once");
        ASSERT_EQ(maker.wait(), 0) << maker.output();
        Locker holder({}, c.holder, c.mode);
        pid_t holderPid = holder.pid();
        pid_t takerPid = holder.pid();
        if (std::string(c.mode).starts_with("hand-over")) {
            const std::optional<std::string> pids = holder.line("taker=");
            ASSERT_TRUE(pids) << holder.output();
            ASSERT_EQ(std::sscanf(pids->c_str(), "%d holder=%d", &takerPid, &holderPid), 2) << *pids;
        } else {
            ASSERT_EQ(holder.line("held"), "") << holder.output();
        }
        std::ifstream locksList("/proc/locks");
        const std::string listed(std::istreambuf_iterator<char>(locksList), {});
        const bool takerListed = listed.find(" " + std::to_string(takerPid) + " ") != std::string::npos;
        expectRefusedWith(c.asker, takerListed || c.problemUnlisted.isEmpty() ? c.problem : c.problemUnlisted,
                          c.console, holderPid, takerPid);
        ASSERT_TRUE(std::filesystem::remove(path.toStdString()));
    }
}

// /proc/locks names a file by its file system's device, which stat() does not
// always give: an overlay whose layers lie on different file systems gives
// its files devices of its own. The holder is found all the same.
TEST_F(LockHolderTest, TheHolderIsFoundWhereStatShowsAnotherDevice)
{
    // Mounts of this test process and its children only.
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    const std::string r = root.path().toStdString();
    for (const char* folder : {"/lower", "/upper", "/work"})
        std::filesystem::create_directory(r + folder);
    ASSERT_EQ(mount("tmpfs", (r + "/lower").c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
    const std::string layers = "lowerdir=" + r + "/lower,upperdir=" + r + "/upper,workdir=" + r + "/work";
    ASSERT_EQ(mount("overlay", (r + "/tmp").c_str(), "overlay", 0, layers.c_str()), 0) << std::strerror(errno);
    PlantedPath::shareLikeTmp(r + "/tmp", r);

    Locker holder({}, user, "hold");
    ASSERT_EQ(holder.line("held"), "") << holder.output();
    struct stat file {};
    struct stat folder {};
    ASSERT_EQ(stat(path.toLocal8Bit().constData(), &file), 0);
    ASSERT_EQ(stat((r + "/tmp").c_str(), &folder), 0);
    ASSERT_NE(file.st_dev, folder.st_dev) << "the overlay gives its file the file system's device";
    expectRefusedWith({}, QString(),
                      path + QStringLiteral(" is held by another copy of yours, process <holder> (corvane_locker)"),
                      holder.pid());
    umount2((r + "/tmp").c_str(), MNT_DETACH);
    umount2((r + "/lower").c_str(), MNT_DETACH);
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
