// ScreenSharingControl under a temporary system root: the preference file
// handling, the password through the real root helpers, and the words and
// input the control helper receives (through a stand-in in a helper folder of
// the test's own, the one seam where the real helper cannot show them).
#include "CommandExecutor.h"
#include "Logger.h"
#include "OptionsSerializer.h"
#include "ScreenSharingControl.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <plist/plist.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Paths are given from the system root; path() puts the temporary root directory that SetUp
// exports as CORVANE_SYSTEM_ROOT in front of them.
const char kPrefs[] = "/Library/Preferences/com.apple.RemoteManagement.plist";
const char kPasswordFile[] = "/Library/Preferences/com.apple.VNCSettings.txt";

// Wraps a property list body in the XML header, doctype and plist element, so each case spells out
// only its dictionary or array. The result ends in "\n</plist>\n", which the deeply nested case
// finds and inserts before.
QByteArray xmlPlist(const QByteArray& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n" + body + "\n</plist>\n";
}

// Returns an empty array when the file is missing or cannot be opened, so a missing file and an
// empty one compare alike.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Parent folders are made first, so a path under a /Library that does not exist yet works. A
// failed ASSERT here returns from writeFile only, and the calling test goes on with the failure
// recorded.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

// The XML form libplist gives a file's contents, so that two files compare by content.
QByteArray normalised(const QByteArray& bytes)
{
    // plist_from_memory takes XML or binary input. When parsing fails, node stays null and the
    // result is empty, so any two unreadable inputs compare equal.
    plist_t node = nullptr;
    plist_from_memory(bytes.constData(), static_cast<uint32_t>(bytes.size()), &node);
    if (!node)
        return {};
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(node, &xml, &length);
    // The XML is copied into the QByteArray before libplist's buffer is freed.
    QByteArray out(xml, length);
    plist_to_xml_free(xml);
    plist_free(node);
    return out;
}

// The messages of the log's last n entries, without their stamps.
QStringList lastLogMessages(qsizetype n)
{
    // Entries are split on newlines with empty pieces dropped, so a message that holds a newline
    // counts as more than one entry.
    QStringList lines = Logger::sharedLogger()->logText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    lines = lines.mid(std::max<qsizetype>(0, lines.size() - n));
    // Each line is cut just after its first "] ", where the stamp ends. A line without one gives
    // indexOf -1, so mid(1) drops only its first character.
    for (QString& line : lines)
        line = line.mid(line.indexOf(QLatin1String("] ")) + 2);
    return lines;
}

class ScreenSharingControlTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also skips the test body. The real root helpers these tests run must
        // write files as root.
        if (::geteuid() != 0)
            GTEST_SKIP() << "root runs need root here (CI runs as root)";
        ASSERT_TRUE(root.isValid());
        // Each test gets a fresh, empty root, and every child process inherits it through the
        // environment set here.
        qputenv("CORVANE_SYSTEM_ROOT", QFile::encodeName(root.path()));
        // The helpers come from the source tree's libexec folder until useStandInScript points
        // this variable at the test's own folder.
        qputenv("CORVANE_HELPERS_DIR", qgetenv("CORVANE_SOURCE_DIR") + "/libexec");
        // With DISPLAY unset, the control helper's start cannot find an X display.
        // WithoutAnXDisplayNothingStarts depends on this.
        qunsetenv("DISPLAY");
    }
    // absolute must begin with "/", because it is appended to the root's path as it stands.
    QString path(const char* absolute) const { return root.path() + QString::fromLatin1(absolute); }

    // Replaces the control script by one that records its words and input in
    // <root>/record and then runs `body`.
    void useStandInScript(const QString& body)
    {
        ASSERT_TRUE(resources.isValid());
        // The script writes its words joined by 0x1f and ended by 0x1e, and for setpwd adds all of
        // its standard input. It then runs body. Because it opens the record with '>', record()
        // shows only the last call.
        const QString standIn = resources.filePath(QStringLiteral("mac_screen_sharing_control.pl"));
        writeFile(standIn,
                  ("#!/usr/bin/perl\nopen(my $r, '>', \"$ENV{CORVANE_SYSTEM_ROOT}/record\") or die;\n"
                   "print $r join(\"\\x1f\", @ARGV), \"\\x1e\";\n"
                   "if ($ARGV[0] eq 'setpwd') { local $/; print $r scalar <STDIN>; }\n"
                   "close $r;\n" + body).toUtf8());
        ::chmod(QFile::encodeName(standIn).constData(), 0755);
        // Only the control script is replaced. The preference helper is linked from the source
        // tree, so start's switch to password access still runs the real one. When a test calls
        // this a second time, the link already exists and is kept.
        const QString prefsHelper = resources.filePath(QStringLiteral("install_screen_sharing_prefs.pl"));
        if (!QFileInfo::exists(prefsHelper))
            QFile::link(QString::fromLocal8Bit(qgetenv("CORVANE_SOURCE_DIR")) + QStringLiteral("/libexec/install_screen_sharing_prefs.pl"),
                        prefsHelper);
        // From here on, ScreenSharingControl finds the helpers in resources rather than in the
        // source tree.
        qputenv("CORVANE_HELPERS_DIR", QFile::encodeName(resources.path()));
    }
    // The words and the input the stand-in script got last.
    QPair<QStringList, QByteArray> record() const
    {
        // Everything before the first 0x1e is the words, split on 0x1f, and everything after it is
        // the input. For example, "setpwd\x1eabcdefgh\n" gives {"setpwd"} and "abcdefgh\n".
        const QByteArray r = readAll(root.filePath(QStringLiteral("record")));
        const qsizetype end = r.indexOf('\x1e');
        return {QString::fromUtf8(r.left(end)).split(QChar(0x1f)), r.mid(end + 1)};
    }

    QTemporaryDir root;
    // Used only once useStandInScript has written the control script into it.
    QTemporaryDir resources;
};

TEST_F(ScreenSharingControlTest, PasswordAccessIsOnOnlyForATrueKeyInADictionary)
{
    // A true dictionary written in binary form by libplist, so the reader is shown to accept
    // binary files as well as XML.
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "VNCLegacyConnectionsEnabled", plist_new_bool(1));
    char* bin = nullptr;
    uint32_t binLength = 0;
    plist_to_bin(dict, &bin, &binLength);
    const QByteArray binary(bin, binLength);
    plist_to_bin_free(bin);
    plist_free(dict);

    // Read by the same guarded reader as the settings: a list nested 200,000
    // deep would overflow the stack inside libplist.
    QByteArray deep = xmlPlist("<dict><key>VNCLegacyConnectionsEnabled</key><true/><key>x</key>");
    // Inserts 200,000 unclosed "<array>" openers after the "x" key, while the wanted key stays
    // true. Only the nesting depth can make this case read as false.
    deep.insert(deep.indexOf("</plist>"), QByteArray("<array>").repeated(200000));
    // A string of maxFileBytes bytes on its own pushes the file past that limit, while the key
    // stays true, so only the size can make this case false.
    const QByteArray huge = xmlPlist("<dict><key>VNCLegacyConnectionsEnabled</key><true/><key>x</key><string>"
                                     + QByteArray(OptionsSerializer::maxFileBytes, 'a') + "</string></dict>");

    struct Case {
        const char* name;
        QByteArray contents; // empty: no file
        bool enabled;
    };
    const Case cases[] = {
        {"nested 200,000 deep", deep, false},
        {"larger than a settings file may be", huge, false},
        {"no file", {}, false},
        {"true", xmlPlist("<dict><key>VNCLegacyConnectionsEnabled</key><true/></dict>"), true},
        {"false", xmlPlist("<dict><key>VNCLegacyConnectionsEnabled</key><false/></dict>"), false},
        {"key missing", xmlPlist("<dict><key>ScreenSharingReqPermEnabled</key><true/></dict>"), false},
        {"not a boolean", xmlPlist("<dict><key>VNCLegacyConnectionsEnabled</key><string>true</string></dict>"), false},
        {"not a dictionary", xmlPlist("<array><true/></array>"), false},
        {"malformed", "<plist><dict><key>VNCLegacyConnectionsEnabled</key><true/>", false},
        {"garbage", QByteArray("\x00\x01\xff garbage", 11), false},
        {"binary true", binary, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no file; an empty contents value then leaves it that way.
        QFile::remove(path(kPrefs));
        if (!c.contents.isEmpty())
            writeFile(path(kPrefs), c.contents);
        EXPECT_EQ(ScreenSharingControl::isScreenSharingPasswordAccessEnabled(), c.enabled);
    }
    // A path that cannot be read as a file.
    QFile::remove(path(kPrefs));
    // A folder at the preference file's path must read as "not enabled" rather than fail in some
    // other way.
    ASSERT_TRUE(QDir().mkpath(path(kPrefs)));
    EXPECT_FALSE(ScreenSharingControl::isScreenSharingPasswordAccessEnabled());
}

TEST_F(ScreenSharingControlTest, EnablingPasswordAccessWithoutAFileInstallsTheTwoKeys)
{
    // The root starts empty, so the helper has to make /Library and /Library/Preferences itself.
    ASSERT_FALSE(QFileInfo::exists(path("/Library")));
    ASSERT_TRUE(ScreenSharingControl::enableScreenSharingPasswordAccess());
    EXPECT_TRUE(Logger::sharedLogger()->logText().contains(
        QStringLiteral("] Enabled screen sharing password access.  cmdSuccess=1\n")));
    // Both sides go through libplist before they are compared, so formatting differences do not
    // count. The file also has to gain ScreenSharingReqPermEnabled set to false.
    EXPECT_EQ(normalised(readAll(path(kPrefs))),
              normalised(xmlPlist("<dict><key>ScreenSharingReqPermEnabled</key><false/>"
                                  "<key>VNCLegacyConnectionsEnabled</key><true/></dict>")));
    // Readable by the users whose programs read it, writable by root alone.
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(path(kPrefs)).constData(), &st), 0);
    // The mode is expected to be exactly 0644, whatever umask this process has.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_TRUE(ScreenSharingControl::isScreenSharingPasswordAccessEnabled());
}

TEST_F(ScreenSharingControlTest, EnablingPasswordAccessKeepsEveryOtherKey)
{
    // Values of every kind, plus a nested dictionary that holds the same key name. Only the
    // top-level VNCLegacyConnectionsEnabled may change, and ScreenSharingReqPermEnabled keeps its
    // true rather than being set to false.
    const QByteArray before = xmlPlist(
        "<dict><key>AdminUser</key><string>alice &amp; bob</string>"
        "<key>Count</key><integer>42</integer>"
        "<key>When</key><date>2010-06-01T09:05:07Z</date>"
        "<key>Blob</key><data>AAECAw==</data>"
        "<key>Nested</key><dict><key>VNCLegacyConnectionsEnabled</key><false/></dict>"
        "<key>VNCLegacyConnectionsEnabled</key><false/>"
        "<key>ScreenSharingReqPermEnabled</key><true/></dict>");
    const QByteArray expected = xmlPlist(
        "<dict><key>AdminUser</key><string>alice &amp; bob</string>"
        "<key>Count</key><integer>42</integer>"
        "<key>When</key><date>2010-06-01T09:05:07Z</date>"
        "<key>Blob</key><data>AAECAw==</data>"
        "<key>Nested</key><dict><key>VNCLegacyConnectionsEnabled</key><false/></dict>"
        "<key>VNCLegacyConnectionsEnabled</key><true/>"
        "<key>ScreenSharingReqPermEnabled</key><true/></dict>");
    writeFile(path(kPrefs), before);
    ASSERT_TRUE(ScreenSharingControl::enableScreenSharingPasswordAccess());
    EXPECT_EQ(normalised(readAll(path(kPrefs))), normalised(expected));
}

TEST_F(ScreenSharingControlTest, AFileThatCannotBeReadIsNeitherReplacedNorLost)
{
    // An unclosed property list, which the reader cannot parse.
    const QByteArray malformed = "<plist><dict><key>AdminUser</key><string>alice</string>";
    writeFile(path(kPrefs), malformed);
    // Enabling must fail rather than write a fresh dictionary over a file it could not read. The
    // next line checks that the bytes are untouched.
    EXPECT_FALSE(ScreenSharingControl::enableScreenSharingPasswordAccess());
    EXPECT_EQ(readAll(path(kPrefs)), malformed);
    // The "cmdSuccess" message is not logged when enabling fails.
    EXPECT_FALSE(Logger::sharedLogger()->logText().contains(QStringLiteral("cmdSuccess")));

    // start goes on (the access switch's result is not used), but the script
    // starts no server without password access.
    writeFile(path(kPasswordFile), "12345678");
    EXPECT_FALSE(ScreenSharingControl::start());
    EXPECT_EQ(readAll(path(kPrefs)), malformed);
}

TEST_F(ScreenSharingControlTest, PasswordRoundTripsThroughTheScriptAndTheStandardFileFormat)
{
    struct Case {
        QString given;
        QString kept;
    };
    // A password longer than eight characters is kept as its first eight (12 characters become
    // "abcdefgh"). Shell characters pass through unchanged.
    const Case cases[] = {
        {QStringLiteral("abcdefghijkl"), QStringLiteral("abcdefgh")},
        {QStringLiteral("abcde"), QStringLiteral("abcde")},
        {QStringLiteral("a;$(id)`"), QStringLiteral("a;$(id)`")},
        {QStringLiteral("12345678"), QStringLiteral("12345678")},
    };
    // Before any password is set, isPasswordSet is false and getPassword gives a null string.
    EXPECT_FALSE(ScreenSharingControl::isPasswordSet());
    EXPECT_TRUE(ScreenSharingControl::getPassword().isNull()); // none set: the script fails
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given.toStdString());
        ASSERT_TRUE(ScreenSharingControl::setPassword(c.given));
        EXPECT_TRUE(ScreenSharingControl::isPasswordSet());
        EXPECT_EQ(ScreenSharingControl::getPassword(), c.kept);

        // The same bytes vncpasswd writes for that password.
        QProcess vncpasswd;
        // vncpasswd -f reads a password on standard input and writes password file bytes to
        // standard output. Comparing hex forms makes a mismatch readable in the failure message.
        vncpasswd.start(QStringLiteral("vncpasswd"), {QStringLiteral("-f")});
        ASSERT_TRUE(vncpasswd.waitForStarted());
        vncpasswd.write(c.kept.toUtf8() + '\n');
        vncpasswd.closeWriteChannel();
        ASSERT_TRUE(vncpasswd.waitForFinished());
        EXPECT_EQ(readAll(path(kPasswordFile)).toHex(), vncpasswd.readAllStandardOutput().toHex());

        struct stat st;
        ASSERT_EQ(::stat(QFile::encodeName(path(kPasswordFile)).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // The password itself must never reach the log.
        EXPECT_FALSE(Logger::sharedLogger()->logText().contains(c.kept));
    }
    // An empty password is refused and the last one stays.
    EXPECT_FALSE(ScreenSharingControl::setPassword(QString()));
    // "12345678" is the last case's kept value, so the refused empty password left the previous
    // file in place.
    EXPECT_EQ(ScreenSharingControl::getPassword(), QStringLiteral("12345678"));
}

// This process as another user (real and effective ids, so that getuid()
// says so) until destroyed; root keeps the saved id to come back.
class ActingAsUser {
public:
    // The group is changed first: once the real and effective uids are no longer 0, setresgid
    // would be refused. The saved ids stay 0 so that the destructor can switch back.
    ActingAsUser(uid_t uid, gid_t gid)
        : _acting(::setresgid(gid, gid, 0) == 0 && ::setresuid(uid, uid, 0) == 0)
    {
    }
    ~ActingAsUser()
    {
        // The uid is restored first, because only uid 0 may set the group ids back.
        if (::setresuid(0, 0, 0) != 0 || ::setresgid(0, 0, 0) != 0)
            std::abort(); // nothing after this could run as root
    }
    ActingAsUser(const ActingAsUser&) = delete;
    ActingAsUser& operator=(const ActingAsUser&) = delete;
    // Callers must check this, because a failed switch would leave the checks running as root.
    bool acting() const { return _acting; }

private:
    bool _acting;
};

// Each desktop user's managed password is their own file, root's alone:
// their agent, run as them, sees whether theirs is set, and neither root's
// nor another user's counts for them.
TEST_F(ScreenSharingControlTest, EachUserSeesWhetherTheirOwnPasswordIsSet)
{
    // Searchable on the way down, as /Library/Preferences is.
    ASSERT_EQ(::chmod(QFile::encodeName(root.path()).constData(), 0755), 0);
    const char kNobodysFile[] = "/Library/Preferences/com.apple.VNCSettings.65534.txt";
    struct Check {
        const char* who;
        const char* desktopUid; // the helper's test mode, run as root
        uid_t runAs;            // the agent's own user
        bool set;
    };
    // The variable is always cleared first, so one check's desktop uid never carries over to the
    // next. With desktopUid set, the question is asked as root in the helper's test mode. With
    // runAs set, it is asked as that user.
    const auto check = [&](const Check& c) {
        SCOPED_TRACE(c.who);
        qunsetenv("CORVANE_DESKTOP_UID");
        if (c.desktopUid)
            qputenv("CORVANE_DESKTOP_UID", c.desktopUid);
        if (c.runAs == 0) {
            EXPECT_EQ(ScreenSharingControl::isPasswordSet(), c.set);
        } else {
            // Scoped to this branch, so the process is root again before the next check.
            ActingAsUser user(c.runAs, c.runAs);
            ASSERT_TRUE(user.acting());
            EXPECT_EQ(ScreenSharingControl::isPasswordSet(), c.set);
        }
    };
    const Check afterRootSetsItsOwn[] = {
        {"root", nullptr, 0, true},
        {"nobody, named in the test mode", "65534", 0, false},
        {"nobody's agent", nullptr, 65534, false},
    };
    ASSERT_TRUE(ScreenSharingControl::setPassword(QStringLiteral("r00t")));
    for (const Check& c : afterRootSetsItsOwn)
        check(c);

    // With the desktop uid set to nobody's, setpwd writes nobody's own file, whose mode and owner
    // are checked below.
    qputenv("CORVANE_DESKTOP_UID", "65534");
    ASSERT_TRUE(ScreenSharingControl::setPassword(QStringLiteral("n0body")));
    const Check afterNobodySetsTheirs[] = {
        {"nobody, named in the test mode", "65534", 0, true},
        {"nobody's agent", nullptr, 65534, true},
        {"daemon, named in the test mode", "1", 0, false},
        {"daemon's agent", nullptr, 1, false},
        {"root", nullptr, 0, true},
    };
    for (const Check& c : afterNobodySetsTheirs)
        check(c);
    // Cleared so that later tests in this process do not inherit nobody as the desktop user.
    qunsetenv("CORVANE_DESKTOP_UID");

    // Root's alone: the user finds it and cannot read it.
    struct stat st;
    ASSERT_EQ(::lstat(QFile::encodeName(path(kNobodysFile)).constData(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Stays nobody until the end of the test; the destructor then returns the process to root.
    ActingAsUser nobody(65534, 65534);
    ASSERT_TRUE(nobody.acting());
    EXPECT_FALSE(QFile(path(kNobodysFile)).open(QIODevice::ReadOnly));
}

TEST_F(ScreenSharingControlTest, ThePasswordTravelsOnStandardInputNeverAsAnArgument)
{
    // The script answers getpwd with "  pw \n" and exits 0 for every word.
    useStandInScript(QStringLiteral("print \"  pw \\n\" if $ARGV[0] eq 'getpwd'; exit 0;\n"));
    ASSERT_TRUE(ScreenSharingControl::setPassword(QStringLiteral("abcdefghijkl")));
    // Only the word "setpwd" is passed as an argument. The password arrives on standard input, cut
    // to eight characters and ended by a newline.
    EXPECT_EQ(record().first, QStringList{QStringLiteral("setpwd")});
    EXPECT_EQ(record().second, QByteArray("abcdefgh\n"));

    // The captured output is the password, untrimmed.
    EXPECT_EQ(ScreenSharingControl::getPassword(), QStringLiteral("  pw \n"));
    EXPECT_EQ(record().first, QStringList{QStringLiteral("getpwd")});

    EXPECT_TRUE(ScreenSharingControl::stop());
    EXPECT_EQ(record().first, QStringList{QStringLiteral("stop")});

    // start switches password access on first.
    EXPECT_TRUE(ScreenSharingControl::start());
    EXPECT_EQ(record().first, QStringList{QStringLiteral("start")});
    // True because start ran the real preference helper, which useStandInScript links into the
    // helpers folder.
    EXPECT_TRUE(ScreenSharingControl::isScreenSharingPasswordAccessEnabled());
    const QString log = Logger::sharedLogger()->logText();
    // A missing message gives -1, which fails the chained comparison. The order must be: starting,
    // then enabled, then done.
    const qsizetype starting = log.indexOf(QStringLiteral("] Starting screen sharing...\n"));
    const qsizetype enabled = log.indexOf(QStringLiteral("] Enabled screen sharing password access.  cmdSuccess=1\n"));
    const qsizetype done = log.indexOf(QStringLiteral("] done.\n"));
    EXPECT_TRUE(starting >= 0 && starting < enabled && enabled < done) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("] Setting screen sharing password\n")));
    EXPECT_TRUE(log.contains(QStringLiteral("] Getting screen sharing password\n")));
}

TEST_F(ScreenSharingControlTest, RunningOnlyWhenStatusPrintsExactlyEnabled)
{
    // Anything but "enabled" is no server; a one-line "disabled: <reason>"
    // is passed on and logged after the usual line.
    struct Case {
        const char* body;
        bool running;
        const char* reason;
    };
    // Whitespace and blank lines around "enabled" are accepted. "enabled." or "enabled" printed
    // twice is not. A reason comes only from a single "disabled: " line with text after it.
    const Case cases[] = {
        {"print \"enabled\\n\";", true, ""},
        {"print \" \\t enabled \\n\\n\";", true, ""},
        {"print \"enabled.\";", false, ""},
        {"print \"disabled\";", false, ""},
        {"print \"disabled: 127.0.0.1 port 5900 is held by another user's program (user bob, uid 1001)\\n\";", false,
         "127.0.0.1 port 5900 is held by another user's program (user bob, uid 1001)"},
        // The next status that gives none leaves none.
        {"print \"disabled:  \\n\";", false, ""},
        {"print \"disabled: one\\ntwo\\n\";", false, ""},
        {"print \"enabled\\nenabled\";", false, ""},
        {"print \"\\x00\\xff\\x01garbage\";", false, ""},
        {"exit 2;", false, ""},
        {"$| = 1; print \"enabled\"; sleep 1000;", false, ""}, // hangs: stopped at the limit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // Each case rewrites the script. The link to the preference helper from the first call is
        // kept.
        useStandInScript(QString::fromLatin1(c.body));
        EXPECT_EQ(ScreenSharingControl::isRunning(), c.running);
        EXPECT_EQ(record().first, QStringList{QStringLiteral("status")});
        const QString reason = QString::fromUtf8(c.reason);
        // The reason belongs to the last status only, so a case that gives none clears the
        // previous case's reason.
        EXPECT_EQ(ScreenSharingControl::notRunningReason(), reason);
        // The expected log is the usual line, then the reason with a full stop when there is one.
        // lastLogMessages takes exactly that many trailing entries.
        QStringList expected{c.running ? QStringLiteral("Screen Sharing or Remote Management is running.")
                                       : QStringLiteral("Both Screen Sharing and Remote Management are not running.")};
        if (!reason.isEmpty())
            expected << reason + QLatin1Char('.');
        EXPECT_EQ(lastLogMessages(expected.size()), expected);
    }
}

TEST_F(ScreenSharingControlTest, AScriptThatFailsOrHangsIsAFailure)
{
    // A nonzero exit is a failure even when the script printed output: start fails and getPassword
    // stays null.
    useStandInScript(QStringLiteral("print 'garbage'; exit 1;\n"));
    EXPECT_FALSE(ScreenSharingControl::start());
    EXPECT_TRUE(ScreenSharingControl::getPassword().isNull());
    useStandInScript(QStringLiteral("$| = 1; print 'pw'; sleep 1000;\n"));
    // rootRun is cut to two seconds so the hanging script is stopped quickly. Only EXPECTs stand
    // between this and the restore, so the saved timings are always put back.
    CommandExecutorTimings& timings = CommandExecutor::timings();
    const CommandExecutorTimings saved = timings;
    timings.rootRun = std::chrono::seconds(2);
    EXPECT_TRUE(ScreenSharingControl::getPassword().isNull());
    // setpwd hits the same limit: the script prints and then sleeps, so the run is stopped and
    // counts as a failure.
    EXPECT_FALSE(ScreenSharingControl::setPassword(QStringLiteral("abc")));
    timings = saved;
}

TEST_F(ScreenSharingControlTest, WithoutAnXDisplayNothingStarts)
{
    // These are the real helpers, with DISPLAY unset by SetUp.
    ASSERT_TRUE(ScreenSharingControl::setPassword(QStringLiteral("secret")));
    EXPECT_FALSE(ScreenSharingControl::start());
    EXPECT_FALSE(ScreenSharingControl::isRunning());
    // No x11vnc pid file may be left behind by the failed start.
    EXPECT_FALSE(QFileInfo::exists(path("/run/corvane-connect/x11vnc.pid")));
    EXPECT_TRUE(ScreenSharingControl::stop()); // nothing to stop is no failure
    EXPECT_EQ(ScreenSharingControl::defaultPort(), 5900);
}

// The control helper runs as root for whoever passed polkit: one known word,
// nothing after it (the password comes on standard input).
TEST_F(ScreenSharingControlTest, TheControlHelperTakesOneKnownWordAndNothingElse)
{
    // The helper is run directly, as root, without going through ScreenSharingControl.
    const QString helper = QString::fromLocal8Bit(qgetenv("CORVANE_SOURCE_DIR")) + QStringLiteral("/libexec/mac_screen_sharing_control.pl");
    ASSERT_TRUE(ScreenSharingControl::setPassword(QStringLiteral("secret")));
    // A known password file, so that any change made by a refused call would show.
    const QByteArray before = readAll(path(kPasswordFile));
    const QList<QStringList> refused{
        {},
        {QStringLiteral("bogus")},
        {QStringLiteral("setpwd"), QStringLiteral("newpass")},
        {QStringLiteral("start"), QStringLiteral("-listen"), QStringLiteral("0.0.0.0")},
        {QStringLiteral("stop"), QStringLiteral("/etc")},
    };
    for (const QStringList& words : refused) {
        SCOPED_TRACE(words.join(QLatin1Char(' ')).toStdString());
        QProcess p;
        p.start(helper, words);
        ASSERT_TRUE(p.waitForStarted(60000));
        // Closing standard input keeps a helper that reads it from waiting forever.
        p.closeWriteChannel();
        ASSERT_TRUE(p.waitForFinished(60000));
        EXPECT_NE(p.exitCode(), 0);
    }
    // None of the refused calls changed the password or started a server.
    EXPECT_EQ(readAll(path(kPasswordFile)), before);
    EXPECT_FALSE(QFileInfo::exists(path("/run/corvane-connect/x11vnc.pid")));
}

// The preference helper runs as root for whoever passed polkit: it takes no
// arguments, reads no file by name and installs only a property list dictionary.
TEST_F(ScreenSharingControlTest, ThePreferenceHelperInstallsOnlyADictionaryFromItsInput)
{
    const QString helper = QString::fromLocal8Bit(qgetenv("CORVANE_SOURCE_DIR")) + QStringLiteral("/libexec/install_screen_sharing_prefs.pl");
    // Gives the helper's exit code, or -1 when it did not exit normally.
    const auto run = [&](const QStringList& args, const QByteArray& input) {
        QProcess p;
        p.start(helper, args);
        EXPECT_TRUE(p.waitForStarted(60000));
        p.write(input);
        p.closeWriteChannel();
        EXPECT_TRUE(p.waitForFinished(60000));
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    };
    const QByteArray dict = xmlPlist("<dict><key>VNCLegacyConnectionsEnabled</key><true/></dict>");
    // A property list whose path the first case passes as an argument. The helper must refuse it
    // rather than install it.
    writeFile(root.filePath(QStringLiteral("secret")), xmlPlist("<dict><key>secret</key><string>root only</string></dict>"));
    struct Case {
        const char* what;
        QStringList args;
        QByteArray input;
    };
    // 70,000 bytes of string data pass the 64 KB limit. After each case, no preference file may
    // exist.
    const Case cases[] = {
        {"a file named as an argument", {root.filePath(QStringLiteral("secret"))}, QByteArray()},
        {"an argument beside good input", {QStringLiteral("/etc/shadow")}, dict},
        {"not a property list", {}, QByteArray("root:x:0:0:root:/root:/bin/bash\n")},
        {"an array", {}, xmlPlist("<array><true/></array>")},
        {"more than 64 KB", {}, xmlPlist("<dict><key>k</key><string>" + QByteArray(70000, 'a') + "</string></dict>")},
        {"nothing", {}, QByteArray()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NE(run(c.args, c.input), 0);
        EXPECT_FALSE(QFileInfo::exists(path(kPrefs)));
    }
    // A good dictionary on standard input, with no arguments, is installed exactly as it was
    // given, byte for byte.
    ASSERT_EQ(run({}, dict), 0);
    EXPECT_EQ(readAll(path(kPrefs)), dict);
}

} // namespace
