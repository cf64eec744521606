// CommandExecutor against real tools: perl one-liners stand in for the tools
// the program runs as root, so every byte the tool sees and prints is checked.
#include "AESStreamEncryptor.h"
#include "CommandExecutor.h"
#include "EnvironmentSecrets.h"
#include "InstallPaths.h"
#include "Logger.h"
#include "OptionsManager.h"

#include "AvahiNamespace.h"
#include "ChildProcess.h"
#include "QtTestApp.h"
#include "Wait.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

#include <csignal>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Every tool in these tests is this interpreter given a one-line script with -e, so the script
// decides exactly what the tool reads, prints and returns.
const QString kPerl = QStringLiteral("/usr/bin/perl");

// Each test gets the shared executor and a temporary folder of its own for marker and pid files,
// which QTemporaryDir removes when the test object is destroyed.
class CommandExecutorTest : public testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP in SetUp stops the test body from running, so every test of this fixture is
        // skipped together when the process is not root.
        if (::geteuid() != 0)
            GTEST_SKIP() << "root runs need root here (CI runs as root); pkexec would ask for a password";
        // Every marker path below is built from this folder, so an invalid one would make the file
        // checks meaningless.
        ASSERT_TRUE(dir.isValid());
    }
    // sharedCommandExecutor returns one object per process, so state such as outputStr,
    // lastFailure and the delegate carries from one test to the next; a test that sets a delegate
    // clears it again.
    CommandExecutor* executor = CommandExecutor::sharedCommandExecutor();
    QTemporaryDir dir;
};

// A process is gone (or a zombie nobody has reaped yet).
bool processGone(qint64 pid)
{
    // The stat line reads "pid (comm) state ...", and the command name may itself hold spaces or
    // parentheses, so the state is found after the last ')' rather than by splitting on spaces.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // No stat file means the pid no longer exists at all, i.e. it was already reaped, which counts
    // as gone.
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    // close + 2 skips the ')' and the space before the one-letter state: "123 (perl) Z 1 ..."
    // gives "Z". A line with no ')' is treated as gone too.
    return close < 0 || text.mid(close + 2, 1) == "Z";
}

TEST_F(CommandExecutorTest, IsOneInstanceAndRootIsAuthorizedWithoutAsking)
{
    // Counts the delegate's callbacks, so the test can see doAuthorization report success exactly
    // once and failure never.
    struct Recorder : CommandExecutorDelegate {
        int successes = 0, failures = 0;
        void authorizationSuccess() override { ++successes; }
        void authorizationFailure() override { ++failures; }
    } recorder;
    // Two calls give the same pointer: one executor for the whole process.
    EXPECT_EQ(executor, CommandExecutor::sharedCommandExecutor());
    EXPECT_EQ(executor->delegate(), nullptr);
    // Null, not just empty: a root run that prints nothing leaves an empty string, as the "exit 0"
    // case further down shows, so null means no root run has set it.
    EXPECT_TRUE(executor->outputStr().isNull()); // no root run yet
    EXPECT_FALSE(executor->authorizationSuccessful());
    // The delegate is set only around doAuthorization and cleared at once, so the stack-local
    // recorder is never called once this test has ended.
    executor->setDelegate(&recorder);
    executor->doAuthorization();
    executor->setDelegate(nullptr);
    // As root, authorization succeeds without asking anyone.
    EXPECT_TRUE(executor->authorizationSuccessful());
    EXPECT_EQ(recorder.successes, 1);
    EXPECT_EQ(recorder.failures, 0);
}

TEST_F(CommandExecutorTest, EveryArgumentArrivesAsOneLiteralArgument)
{
    // This file appears only if some argument reaches a shell; its absence at the end shows that
    // none of the tricky arguments was expanded or run.
    const QString marker = dir.filePath(QStringLiteral("injected"));
    // Each entry would be split, unquoted, expanded or run by a shell: a space, both quote kinds,
    // a command separator, both forms of command substitution, a pipe with background, a glob, an
    // empty argument, an embedded newline and non-ASCII text.
    const QStringList tricky{
        QStringLiteral("two words"),
        QStringLiteral("quo\"te's"),
        QStringLiteral("a;touch %1").arg(marker),
        QStringLiteral("$(touch %1)").arg(marker),
        QStringLiteral("`touch %1`").arg(marker),
        QStringLiteral("| touch %1 &").arg(marker),
        QStringLiteral("*"),
        QStringLiteral(""),
        QStringLiteral("line\nbreak"),
        QStringLiteral("\u00e9t\u00e9"),
    };
    // Prints the arguments separated by 0x1f, so that each one can be told apart.
    QStringList args{QStringLiteral("-e"), QStringLiteral("print join(qq(\\x1f), @ARGV)")};
    // Arguments after the script become perl's @ARGV, in order.
    args << tricky;

    ASSERT_TRUE(executor->executeCommand(kPerl, args));
    // Splitting on 0x1f gives back the same list only if each argument arrived whole; the empty
    // one shows up as an empty field between two separators. The joined output stays well below
    // the 1024-byte root-run limit tested next.
    EXPECT_EQ(executor->outputStr().split(QChar(0x1f)), tricky);

    // The current-user path returns the output directly instead of through outputStr, and is held
    // to the same rule.
    EXPECT_EQ(executor->executeCommandAsCurrentUser(kPerl, args).split(QChar(0x1f)), tricky);
    // Checked after both runs, so neither path may have gone through a shell.
    EXPECT_FALSE(QFile::exists(marker));
}

TEST_F(CommandExecutorTest, RootRunKeepsTheFirst1024BytesAndStopsAtAZeroByte)
{
    struct Case {
        const char* script;
        QString expected;
    };
    // Cases around the 1024-byte limit: 5000 bytes are cut to 1024, exactly 1024 and 1023 pass
    // whole, a zero byte ends the text at "abc", and no output gives an empty string.
    const Case cases[] = {
        {"print q(a) x 5000", QString(1024, QLatin1Char('a'))},
        {"print q(b) x 1024", QString(1024, QLatin1Char('b'))},
        {"print q(c) x 1023", QString(1023, QLatin1Char('c'))},
        {"print qq(abc\\0def)", QStringLiteral("abc")},
        {"exit 0", QStringLiteral("")},
    };
    for (const Case& c : cases) {
        // Names the script in every failure message of this loop pass, so a failing case can be
        // told from the others.
        SCOPED_TRACE(c.script);
        // A tool that prints past the limit still runs to its end and succeeds.
        EXPECT_TRUE(executor->executeCommand(kPerl, {QStringLiteral("-e"), QString::fromLatin1(c.script)}));
        // outputStr holds only what the latest root run printed, after the cut at 1024 bytes or at
        // the first zero byte, whichever comes first.
        EXPECT_EQ(executor->outputStr(), c.expected);
    }
    // Current-user runs return the whole output.
    EXPECT_EQ(executor->executeCommandAsCurrentUser(kPerl, {QStringLiteral("-e"), QStringLiteral("print q(a) x 5000")}).size(), 5000);
}

TEST_F(CommandExecutorTest, InputReachesTheToolOnItsStandardInput)
{
    // The third argument (true) waits for the tool; the fourth is the bytes written to its
    // standard input.
    ASSERT_TRUE(executor->executeCommand(kPerl, {QStringLiteral("-e"), QStringLiteral("print scalar <STDIN>")}, true,
                                         QByteArray("pass word\n")));
    // The newline is kept, since perl's readline returns the line with its terminator.
    EXPECT_EQ(executor->outputStr(), QStringLiteral("pass word\n"));
    // No input: the tool reads end of file at once instead of waiting.
    ASSERT_TRUE(executor->executeCommand(kPerl, {QStringLiteral("-e"), QStringLiteral("my @l = <STDIN>; print scalar @l")}));
    // The count of lines read; "0" shows standard input gave end of file with no bytes.
    EXPECT_EQ(executor->outputStr(), QStringLiteral("0"));
}

TEST_F(CommandExecutorTest, AToolThatLeavesItsInputUnreadDoesNotEndTheProgram)
{
    // The program does not ignore SIGPIPE; the test main does.
    std::signal(SIGPIPE, SIG_DFL);
    // One MiB is more than a pipe holds (64 KiB by default on Linux), so the executor is still
    // writing when the tool closes its end; with SIGPIPE at its default action such a write would
    // kill this process, so reaching the checks below shows it did not.
    EXPECT_TRUE(executor->executeCommand(kPerl, {QStringLiteral("-e"), QStringLiteral("close STDIN; print q(done)")}, true,
                                         QByteArray(1 << 20, 'x')));
    // The tool still ran to its end and its output was kept though its input was cut off.
    EXPECT_EQ(executor->outputStr(), QStringLiteral("done"));
    // Puts back the handling the test main installs, so later tests see the same signal state.
    std::signal(SIGPIPE, SIG_IGN);
}

TEST_F(CommandExecutorTest, ExitStatusDecidesSuccessAndFailuresAreLogged)
{
    struct Case {
        QString command;
        QStringList args;
        QString logLine;
    };
    // Statuses: /bin/false gives 1, "exit 3" gives 3 even after printing, a SIGKILL shows as 128 +
    // 9 = 137, and a tool that cannot be started gives -1. The number in parentheses is the
    // argument count: 0, 2 for "-e script", 2, and 1 for "x".
    const Case cases[] = {
        {QStringLiteral("/bin/false"), {}, QStringLiteral("executeCommand /bin/false(0) returned 1")},
        {kPerl, {QStringLiteral("-e"), QStringLiteral("print q(partial); exit 3")}, QStringLiteral("executeCommand /usr/bin/perl(2) returned 3")},
        {kPerl, {QStringLiteral("-e"), QStringLiteral("kill q(KILL), $$")}, QStringLiteral("executeCommand /usr/bin/perl(2) returned 137")},
        {dir.filePath(QStringLiteral("no-such-tool")), {QStringLiteral("x")}, QStringLiteral("no-such-tool(1) returned -1")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.toStdString() + " " + c.args.join(' ').toStdString());
        EXPECT_FALSE(executor->executeCommand(c.command, c.args));
        // The log grows over the whole process, so contains() can also see earlier tests' lines;
        // the distinct command names, counts and statuses keep the cases apart.
        EXPECT_TRUE(Logger::sharedLogger()->logText().contains(c.logLine)) << Logger::sharedLogger()->logText().toStdString();
    }
    // Status 0 is success, with no arguments at all.
    EXPECT_TRUE(executor->executeCommand(QStringLiteral("/bin/true"), {}));
    // A current-user run returns the output whatever the status; a missing tool gives nothing.
    EXPECT_EQ(executor->executeCommandAsCurrentUser(kPerl, {QStringLiteral("-e"), QStringLiteral("print q(out); exit 3")}),
              QStringLiteral("out"));
    // Null tells a tool that never started apart from one that printed nothing, which would give
    // an empty string.
    EXPECT_TRUE(executor->executeCommandAsCurrentUser(dir.filePath(QStringLiteral("no-such-tool")), {}).isNull());
}

TEST_F(CommandExecutorTest, AToolStillRunningAtTheReadLimitIsStoppedWithItsChildren)
{
    // Both scripts write their own pid and their forked child's pid here, so the test can check
    // afterwards that both processes ended.
    const QString pids = dir.filePath(QStringLiteral("pids"));
    // Prints a little, starts a child in its group, then hangs with its output open.
    const QString hang = QStringLiteral(
        "my $c = fork; if (!$c) { sleep 1000; exit 0 } "
        "open(my $f, q(>), $ARGV[0]); print $f qq($$ $c\\n); close $f; $| = 1; print q(started); sleep 1000");
    // The same, with its output closed first: the limit applies to the whole run.
    const QString closedHang = QStringLiteral(
        "my $c = fork; if (!$c) { close STDOUT; sleep 1000; exit 0 } "
        "open(my $f, q(>), $ARGV[0]); print $f qq($$ $c\\n); close $f; close STDOUT; sleep 1000");
    // timings() is a reference to settings shared by the whole process; the copy is put back below
    // so the short limit does not carry into later tests.
    CommandExecutorTimings& timings = CommandExecutor::timings();
    const CommandExecutorTimings saved = timings;
    // The log line and failure description checked below name this same number of seconds.
    timings.rootRun = std::chrono::seconds(4);
    // hang keeps its output open, so reading never sees end of file; closedHang closes it in both
    // processes, so output ends at once while the process still sleeps, which shows the limit
    // covers waiting for the exit too, not only reading.
    for (const QString& script : {hang, closedHang}) {
        SCOPED_TRACE(script.toStdString());
        QFile::remove(pids);
        // The run counts as failed though the tool never returned an error status.
        EXPECT_FALSE(executor->executeCommand(kPerl, {QStringLiteral("-e"), script, pids}));
        // What was printed before the stop is kept ("started", flushed at once by $| = 1);
        // closedHang printed nothing.
        EXPECT_EQ(executor->outputStr(), script == hang ? QStringLiteral("started") : QStringLiteral(""));
        EXPECT_TRUE(Logger::sharedLogger()->logText().contains(
            QStringLiteral("executeCommand /usr/bin/perl still ran after 4 seconds and was stopped")));
        EXPECT_EQ(executor->lastFailureDescription(),
                  QStringLiteral("The program's helper failed: perl did not finish within 4 seconds and was stopped."));
        QFile f(pids);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        // "parent child" as the script wrote them, trimmed of the trailing newline.
        const QList<QByteArray> ids = f.readAll().trimmed().split(' ');
        ASSERT_EQ(ids.size(), 2);
        // The direct child must already be reaped or a zombie by the time executeCommand returns.
        EXPECT_TRUE(processGone(ids[0].toLongLong())); // reaped by us
        // The child was ours too; init reaps it in its own time.
        EXPECT_TRUE(QTest::qWaitFor([&] { return processGone(ids[1].toLongLong()); }, 30000));
    }
    // Restores the saved limits; the current-user run below runs under them.
    timings = saved;
    // A current-user run that hangs gives nothing, and no hang either.
    EXPECT_TRUE(executor->executeCommandAsCurrentUser(kPerl, {QStringLiteral("-e"), hang, pids}).isNull());
}

TEST_F(CommandExecutorTest, AnAsynchronousRunStartsTheToolAndKeepsNoOutput)
{
    const QString marker = dir.filePath(QStringLiteral("ran"));
    // With false the executor starts the tool and returns without waiting, so success means only
    // that it started.
    ASSERT_TRUE(executor->executeCommand(kPerl, {QStringLiteral("-e"), QStringLiteral("print q(ignored); open(my $f, q(>), $ARGV[0])"), marker}, false));
    // Nothing an asynchronous run prints is kept: "ignored" never reaches outputStr, which is left
    // empty.
    EXPECT_EQ(executor->outputStr(), QStringLiteral(""));
    // The marker appears only if the tool really ran; the 30 s wait allows for a slow start.
    EXPECT_TRUE(QTest::qWaitFor([&] { return QFile::exists(marker); }, 30000));
    // A tool that cannot be started fails even when nobody waits for it.
    EXPECT_FALSE(executor->executeCommand(dir.filePath(QStringLiteral("no-such-tool")), {}, false));
}

// Every line of what the program printed is one of the log's: stamped, with
// its level. Nothing a tool says reaches the console bare.
void expectOnlyLogLines(const std::string& console)
{
    // The log prefix: date and time to the millisecond, a program name without spaces and its pid
    // in brackets, and one of three levels followed by a colon. Static, so it is compiled only
    // once across calls.
    static const QRegularExpression logLine(
        QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \S+\[\d+\] (INFO|WARNING|ERROR): )"));
    // Empty lines are skipped, so the trailing newline does not leave an empty last line that
    // could never match.
    const QStringList lines = QString::fromStdString(console).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& line : lines)
        EXPECT_TRUE(logLine.match(line).hasMatch()) << line.toStdString();
}

TEST_F(CommandExecutorTest, WhatAToolSaysOnItsStandardErrorIsLoggedAndNamesTheFailure)
{
    // Where the log stood before this test, so only its own lines are searched below.
    const qsizetype before = Logger::sharedLogger()->logText().size();
    // gtest's capture redirects this process's standard error into a buffer until
    // GetCapturedStderr, so the console output of both runs can be checked.
    testing::internal::CaptureStderr();
    // A root run printing two lines on standard error and failing with status 1.
    EXPECT_FALSE(executor->executeCommand(
        kPerl, {QStringLiteral("-e"), QStringLiteral("print STDERR qq(agent_control: the program is not there\\nsecond line\\n); exit 1")}));
    // A current-user run writing a warning on standard error and its result on standard output.
    const QString userRun = executor->executeCommandAsCurrentUser(
        kPerl, {QStringLiteral("-e"), QStringLiteral("print STDERR qq(a warning\\n); print q(out)")});
    const std::string console = testing::internal::GetCapturedStderr();
    const QString log = Logger::sharedLogger()->logText().mid(before);

    // Each line from standard error is logged on its own, prefixed with the tool's base name
    // "perl: " rather than its full path.
    EXPECT_TRUE(log.contains(QStringLiteral("] perl: agent_control: the program is not there\n"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("] perl: second line\n"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("] perl: a warning\n"))) << log.toStdString();
    // Standard error does not mix into the returned output.
    EXPECT_EQ(userRun, QStringLiteral("out"));
    // The tool's lines are logged at INFO level, and that logging reaches the console too.
    EXPECT_NE(console.find("INFO: perl: agent_control: the program is not there\n"), std::string::npos) << console;
    expectOnlyLogLines(console);

    // The first thing the tool said is why it failed, in the words for the user.
    EXPECT_FALSE(executor->executeCommand(
        kPerl, {QStringLiteral("-e"), QStringLiteral("print STDERR qq(agent_control: the program is not there\\n); exit 1")}));
    // Status 1 with a message is the helper's own failure, not an authorization problem.
    EXPECT_EQ(executor->lastFailure(), RootRunFailure::HelperFailed);
    // Made of the tool's base name, its status and, in parentheses, the first line it printed on
    // standard error.
    EXPECT_EQ(executor->lastFailureDescription(),
              QStringLiteral("The program's helper failed: perl ended with status 1 (agent_control: the program is not there)."));
    // A successful run clears the failure state, so lastFailure never describes an earlier run.
    EXPECT_TRUE(executor->executeCommand(QStringLiteral("/bin/true"), {}));
    EXPECT_EQ(executor->lastFailure(), RootRunFailure::None);
    EXPECT_TRUE(executor->lastFailureDescription().isEmpty());
}

// Installed under another prefix than the one configured, the program finds
// none of its helpers where it looks, at every connect: the console says once
// which path is missing and that the prefix is chosen when configuring, the
// log keeps every attempt, and the cause goes with the run.
TEST_F(CommandExecutorTest, AMissingHelperIsNamedOnceWithThePrefixChosenWhenConfiguring)
{
    // Without the override, privilegedHelperPath gives the configured helper folder, as in an
    // installed program.
    qunsetenv("CORVANE_HELPERS_DIR");
    const QString helper = privilegedHelperPath(QStringLiteral("mac_screen_sharing_control.pl"));
    // Where the helper really exists there is nothing missing to report, so the test cannot run.
    if (QFileInfo::exists(helper))
        GTEST_SKIP() << helper.toStdString() << " is installed on this machine";
    const qsizetype before = Logger::sharedLogger()->logText().size();
    testing::internal::CaptureStderr();
    // Three current-user runs stand for three connects; each returns null because the helper
    // cannot be started.
    for (int connect = 0; connect < 3; ++connect)
        EXPECT_TRUE(executor->executeCommandAsCurrentUser(helper, {QStringLiteral("status")}).isNull());
    // Then one root run of the same helper, whose failure cause is checked at the end.
    EXPECT_FALSE(executor->executeCommand(helper, {QStringLiteral("stop")}));
    const std::string console = testing::internal::GetCapturedStderr();
    const QString log = Logger::sharedLogger()->logText().mid(before);

    // Only the console lines that name the helper's path; exactly one means the console said it
    // once over four attempts.
    const QStringList said = QString::fromStdString(console).split(QLatin1Char('\n')).filter(helper);
    ASSERT_EQ(said.size(), 1) << console;
    EXPECT_TRUE(said[0].contains(QStringLiteral("ERROR: %1 is missing.").arg(helper))) << console;
    // The configured prefix is a compile-time string literal pasted onto the text, so the message
    // must name exactly the prefix this build was configured with.
    EXPECT_TRUE(said[0].contains(QStringLiteral("CMAKE_INSTALL_PREFIX=" CORVANE_INSTALL_PREFIX))) << console;
    EXPECT_TRUE(said[0].contains(QStringLiteral("configured"))) << console;
    expectOnlyLogLines(console);
    // The log, unlike the console, keeps one line per current-user attempt: three.
    EXPECT_EQ(log.count(QStringLiteral("Could not start %1: it is missing").arg(helper)), 3) << log.toStdString();

    // The root run records the missing helper as its cause.
    EXPECT_EQ(executor->lastFailure(), RootRunFailure::HelperMissing);
    EXPECT_TRUE(executor->lastFailureDescription().contains(helper));
    // The description for the user uses the "CMAKE_INSTALL_PREFIX, here ..." form, not the
    // console's "=" form.
    EXPECT_TRUE(executor->lastFailureDescription().contains(QStringLiteral("CMAKE_INSTALL_PREFIX, here " CORVANE_INSTALL_PREFIX)));
}

// The tunnel key and the pass phrase of the stored passwords come in the
// environment: taken out of it at start, they still serve their readers, and
// no tool run, waited for or not, inherits them.
TEST_F(CommandExecutorTest, NoToolInheritsTheSecretsOfTheEnvironment)
{
    // Both secrets are placed in the environment as the program would get them at start.
    setenv("CORVANE_TUNNEL_KEY", "000102030405060708090a0b0c0d0e0f", 1);
    setenv("CORVANE_PASSWORD_PASSPHRASE", "phrase of the test", 1);
    // take() removes them from the environment while keeping their values for the readers checked
    // next.
    EnvironmentSecrets::take();
    // Its destructor runs on every way out of the test, a failed ASSERT included: it calls take()
    // again now that the variables are gone and removes the extra setting made below.
    struct Forget {
        ~Forget()
        {
            EnvironmentSecrets::take();
            unsetenv("CORVANE_SYSTEM_ROOT");
        }
    } forget;
    // Gone from the environment right after take().
    EXPECT_FALSE(qEnvironmentVariableIsSet("CORVANE_TUNNEL_KEY"));
    EXPECT_FALSE(qEnvironmentVariableIsSet("CORVANE_PASSWORD_PASSPHRASE"));
    // The readers still see the values that were taken.
    EXPECT_EQ(AESStreamEncryptor::tunnelStreamKey(), QByteArray::fromHex("000102030405060708090a0b0c0d0e0f"));
    EXPECT_EQ(OptionsManager::settingsPassphrase(), QStringLiteral("phrase of the test"));

    // Each run prints the names of its environment that begin with CORVANE_.
    const QString marker = dir.filePath(QStringLiteral("environment"));
    // With a file argument the script writes there, otherwise to standard output; the detached run
    // needs the file since nothing it prints is kept. Each matching name goes on a line of its
    // own.
    const QStringList printNames{QStringLiteral("-e"),
                                 QStringLiteral("open(my $f, q(>), $ARGV[0]) if @ARGV; "
                                                "print {@ARGV ? $f : *STDOUT} map { qq($_\\n) } grep { /^CORVANE_/ } keys %ENV")};
    // A setting of the same family that is no secret passes, so the runs do see the environment.
    setenv("CORVANE_SYSTEM_ROOT", qPrintable(dir.path()), 1);
    // A root run, read back through outputStr.
    ASSERT_TRUE(executor->executeCommand(kPerl, printNames));
    const QString rootRun = executor->outputStr();
    // A current-user run, with its output returned directly.
    const QString userRun = executor->executeCommandAsCurrentUser(kPerl, printNames);
    // A detached run writing its names to the marker file.
    ASSERT_TRUE(executor->executeCommand(kPerl, QStringList(printNames) << marker, false));
    // Waits for content, not existence: open() creates the file before anything is printed, so
    // existence alone could lead to reading an empty file.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo(marker).size() > 0; }, 30000));
    QFile detached(marker);
    ASSERT_TRUE(detached.open(QIODevice::ReadOnly));
    const QString detachedRun = QString::fromUtf8(detached.readAll());
    // Each of the three ways of running must pass the ordinary variable and drop both secrets.
    for (const QString& names : {rootRun, userRun, detachedRun}) {
        EXPECT_TRUE(names.contains(QStringLiteral("CORVANE_SYSTEM_ROOT\n"))) << names.toStdString();
        EXPECT_FALSE(names.contains(QStringLiteral("CORVANE_TUNNEL_KEY"))) << names.toStdString();
        EXPECT_FALSE(names.contains(QStringLiteral("CORVANE_PASSWORD_PASSPHRASE"))) << names.toStdString();
    }
}

TEST(BundleResourcePath, NamesAFileInTheResourceFolder)
{
    // The result is the folder from the environment and the name, joined with one slash.
    qputenv("CORVANE_RESOURCES_DIR", "/opt/corvane/res");
    EXPECT_EQ(bundleResourcePath(QStringLiteral("mac_screen_sharing_control.pl")),
              QStringLiteral("/opt/corvane/res/mac_screen_sharing_control.pl"));
    // Removed again so later tests do not see this folder.
    qunsetenv("CORVANE_RESOURCES_DIR");
}

} // namespace

// The polkit question a non-root process asks, against python-dbusmock's polkitd
// on a private bus standing in for the system bus.
TEST(AskPolkitAuthority, AsksForTheActionAndTakesPolkitsAnswer)
{
    using corvane::test::ChildProcess;
    using namespace std::chrono_literals;
    // Qt's D-Bus expects an application object, as the program has.
    int argc = 1;
    // A writable array, as QCoreApplication takes char**; argc is taken by reference and must
    // outlive the application object.
    char name[] = "command_executor_test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    // A fresh bus daemon that prints its address as its first output line; --nofork keeps the
    // daemon itself as the tracked child.
    ChildProcess bus({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
    bus.start();
    std::string address;
    // Polls until a whole first line is there; text without a newline could be an address cut off
    // mid-write.
    ASSERT_TRUE(corvane::test::waitUntil([&] {
        const std::string out = bus.outputText();
        const size_t end = out.find('\n');
        if (end == std::string::npos)
            return false;
        address = out.substr(0, end);
        return true;
    }, 30000ms)) << bus.outputText();
    // This process's system-bus lookups now go to the private bus.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", QByteArray::fromStdString(address));

    // Nobody answers for polkit yet: a refusal, not a wait.
    EXPECT_FALSE(askPolkitAuthority(QStringLiteral("com.corvane.connect.screen-sharing")));
    EXPECT_FALSE(polkitMayAuthorize(QStringLiteral("com.corvane.connect.screen-sharing")));

    // python-dbusmock's polkitd template registers the PolicyKit1 name on the bus named in the
    // child's environment.
    ChildProcess polkitd({"/usr/bin/python3", "-m", "dbusmock", "--template", "polkitd"},
                         {"DBUS_SYSTEM_BUS_ADDRESS=" + address});
    polkitd.start();
    // A named connection of the test's own, so it can be dropped at the end by that name.
    QDBusConnection system = QDBusConnection::connectToBus(QString::fromStdString(address), QStringLiteral("polkit-test"));
    ASSERT_TRUE(system.isConnected());
    // Waits until the mock owns its name; otherwise the calls below could race its start.
    ASSERT_TRUE(corvane::test::waitUntil([&] {
        return system.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.PolicyKit1")).value();
    }, 30000ms)) << polkitd.outputText();
    // A method of the mock's control interface that sets which action ids the mock authority
    // allows.
    QDBusMessage allow = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.PolicyKit1"),
        QStringLiteral("/org/freedesktop/PolicyKit1/Authority"), QStringLiteral("org.freedesktop.DBus.Mock"),
        QStringLiteral("SetAllowed"));
    allow << QStringList{QStringLiteral("com.corvane.connect.screen-sharing")};
    // Must come back as a reply, not an error, before the checks below mean anything.
    ASSERT_EQ(system.call(allow).type(), QDBusMessage::ReplyMessage);

    // Only the allowed action id is granted, by both functions; any other id is refused.
    EXPECT_TRUE(askPolkitAuthority(QStringLiteral("com.corvane.connect.screen-sharing")));
    EXPECT_FALSE(askPolkitAuthority(QStringLiteral("com.corvane.connect.other")));
    EXPECT_TRUE(polkitMayAuthorize(QStringLiteral("com.corvane.connect.screen-sharing")));
    EXPECT_FALSE(polkitMayAuthorize(QStringLiteral("com.corvane.connect.other")));
    // Releases the named connection; the application object goes with the end of the scope.
    QDBusConnection::disconnectFromBus(QStringLiteral("polkit-test"));
}

namespace {

// One polkit action as read from the policy XML, with only the fields these tests check.
struct PolicyAction {
    QString execPath;
    QStringList defaults; // allow_any, allow_inactive, allow_active
    QString allowGui;
    QString implies;      // org.freedesktop.policykit.imply
};

// Walks the XML once: an <action id> sets the current action, and the elements after it up to the
// next <action> fill its entry. If the file cannot be opened, error is set and nothing is
// returned; on a parse error, error is set and what was read so far is kept.
QMap<QString, PolicyAction> readPolicy(const QString& file, QString& error)
{
    QMap<QString, PolicyAction> actions;
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot open ") + file;
        return actions;
    }
    QXmlStreamReader xml(&f);
    QString action;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == QLatin1String("action")) {
            action = xml.attributes().value(QStringLiteral("id")).toString();
            // operator[] inserts an empty entry, so an action with no defaults or annotations
            // still shows up in the map.
            actions[action];
        } else if (xml.name() == QLatin1String("allow_any") || xml.name() == QLatin1String("allow_inactive")
                   || xml.name() == QLatin1String("allow_active")) {
            // Appended in the order they appear; readElementText consumes the element up to its
            // end tag.
            actions[action].defaults << xml.readElementText();
        } else if (xml.name() == QLatin1String("annotate")) {
            // The key attribute is read before readElementText moves the reader past the element.
            const QString key = xml.attributes().value(QStringLiteral("key")).toString();
            const QString value = xml.readElementText();
            if (key == QLatin1String("org.freedesktop.policykit.exec.path"))
                actions[action].execPath = value;
            else if (key == QLatin1String("org.freedesktop.policykit.exec.allow_gui"))
                actions[action].allowGui = value;
            else if (key == QLatin1String("org.freedesktop.policykit.imply"))
                actions[action].implies = value;
        }
    }
    if (xml.hasError())
        error = xml.errorString();
    return actions;
}

// The three helper file names the program runs as root, shared by the policy and install checks.
const QStringList kHelpers{QStringLiteral("mac_screen_sharing_control.pl"), QStringLiteral("install_screen_sharing_prefs.pl"),
                           QStringLiteral("agent_control.pl")};

} // namespace

// pkexec finds a program's action by its exact path: each root helper has its
// own action, nothing else has one. Each asks for an administrator's password,
// which polkit keeps a few minutes for the program (pkexec's parent), so the
// root runs of one user action ask once; the Screen Sharing action covers the
// preference helper, run first when Screen Sharing starts without password
// access, and nothing else.
TEST(PolkitPolicy, OneActionPerInstalledHelperWithAnAdministratorKeptForOneUserAction)
{
    // The policy as generated in the build tree, found through the binary folder given in the
    // environment.
    QString error;
    const QMap<QString, PolicyAction> actions =
        readPolicy(QString::fromLocal8Bit(qgetenv("CORVANE_BINARY_DIR")) + QStringLiteral("/generated/com.corvane.connect.policy"), error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    // Each action id maps to one helper in the configured helper folder; comparing whole maps also
    // catches an extra or missing action.
    const QMap<QString, QString> expected{
        {QStringLiteral("com.corvane.connect.screen-sharing"), QStringLiteral(CORVANE_HELPER_DIR "/mac_screen_sharing_control.pl")},
        {QStringLiteral("com.corvane.connect.screen-sharing-preferences"), QStringLiteral(CORVANE_HELPER_DIR "/install_screen_sharing_prefs.pl")},
        {QStringLiteral("com.corvane.connect.launch-agent"), QStringLiteral(CORVANE_HELPER_DIR "/agent_control.pl")},
    };
    QMap<QString, QString> execPaths;
    for (auto it = actions.cbegin(); it != actions.cend(); ++it)
        execPaths[it.key()] = it->execPath;
    EXPECT_EQ(execPaths, expected);
    for (auto it = actions.cbegin(); it != actions.cend(); ++it) {
        SCOPED_TRACE(it.key().toStdString());
        // auth_admin_keep for inactive, active and any session alike.
        EXPECT_EQ(it->defaults, (QStringList{QStringLiteral("auth_admin_keep"), QStringLiteral("auth_admin_keep"),
                                             QStringLiteral("auth_admin_keep")}));
        // The helpers the code runs are the ones the actions name.
        EXPECT_TRUE(kHelpers.contains(QFileInfo(it->execPath).fileName()));
        EXPECT_EQ(QFileInfo(it->execPath).path(), QStringLiteral(CORVANE_HELPER_DIR));
    }
    // Only actions that carry an implication are collected, so the expected map below lists every
    // implication there is.
    QMap<QString, QString> implied;
    for (auto it = actions.cbegin(); it != actions.cend(); ++it) {
        if (!it->implies.isEmpty())
            implied[it.key()] = it->implies;
    }
    EXPECT_EQ(implied, (QMap<QString, QString>{{QStringLiteral("com.corvane.connect.screen-sharing"),
                                                QStringLiteral("com.corvane.connect.screen-sharing-preferences")}}));
    // The VNC server runs on the user's display: pkexec must keep DISPLAY and XAUTHORITY.
    EXPECT_EQ(actions.value(QStringLiteral("com.corvane.connect.screen-sharing")).allowGui, QStringLiteral("true"));
    // No allow_gui annotation for the launch agent, so the field stays empty.
    EXPECT_TRUE(actions.value(QStringLiteral("com.corvane.connect.launch-agent")).allowGui.isEmpty());
}

// What `cmake --install` lays down: the helpers where the actions say, as
// programs, the policy where polkit reads it, the resources where the code looks.
TEST(PolkitPolicy, InstallPutsTheHelpersWhereTheActionsPoint)
{
    // DESTDIR stages the install into this folder instead of the real prefix.
    QTemporaryDir destdir;
    ASSERT_TRUE(destdir.isValid());
    QProcess install;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DESTDIR"), destdir.path());
    install.setProcessEnvironment(env);
    // Merged channels, so a failure message shows everything cmake printed.
    install.setProcessChannelMode(QProcess::MergedChannels);
    install.start(QStringLiteral("cmake"), {QStringLiteral("--install"), QString::fromLocal8Bit(qgetenv("CORVANE_BINARY_DIR"))});
    // Two minutes for the whole install.
    ASSERT_TRUE(install.waitForFinished(120000));
    ASSERT_EQ(install.exitCode(), 0) << install.readAll().toStdString();

    const QString staged = destdir.path();
    QString error;
    const QMap<QString, PolicyAction> actions =
        readPolicy(staged + QStringLiteral(CORVANE_INSTALL_FULL_DATADIR "/polkit-1/actions/com.corvane.connect.policy"), error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    // Exactly three actions, one per helper.
    ASSERT_EQ(actions.size(), 3);
    const QString source = QString::fromLocal8Bit(qgetenv("CORVANE_SOURCE_DIR"));
    for (const PolicyAction& action : actions) {
        SCOPED_TRACE(action.execPath.toStdString());
        // execPath is absolute, so prefixing the staging folder gives the staged copy.
        QFile helper(staged + action.execPath);
        ASSERT_TRUE(helper.exists());
        // Neither group nor others may write a helper that runs as root: the masked bits must be
        // empty.
        EXPECT_EQ(helper.permissions() & (QFileDevice::WriteGroup | QFileDevice::WriteOther), QFileDevice::Permissions());
        // Others must be able to execute it, as pkexec runs it for any user.
        EXPECT_TRUE(helper.permissions() & QFileDevice::ExeOther);
        // The source with the paths fixed at configuration written in, and nothing else changed.
        QFile original(source + QStringLiteral("/libexec/") + QFileInfo(action.execPath).fileName());
        // Both the staged helper and its source must open for the byte comparison.
        ASSERT_TRUE(helper.open(QIODevice::ReadOnly) && original.open(QIODevice::ReadOnly));
        // Only the two placeholders are replaced with the configured values; any other difference
        // fails.
        EXPECT_EQ(helper.readAll(), original.readAll()
                                        .replace("@CORVANE_INSTALLED_PROGRAM@", CORVANE_INSTALLED_PROGRAM)
                                        .replace("@CORVANE_HELPER_DIR@", CORVANE_HELPER_DIR));
    }
    // A resource that is not one of the helpers still lands in the resource folder.
    EXPECT_TRUE(QFileInfo::exists(staged + QStringLiteral(CORVANE_RESOURCE_DIR "/qxvc_clean.pl")));
    // Where the code looks for them, with no test setting in the way.
    qunsetenv("CORVANE_HELPERS_DIR");
    // privilegedHelperPath gives absolute installed paths, so with the staging folder in front
    // each must exist.
    for (const QString& name : kHelpers)
        EXPECT_TRUE(QFileInfo::exists(staged + privilegedHelperPath(name))) << name.toStdString();
}

// Another local user (here: nobody) who runs the program: no test setting
// moves a root run elsewhere, and nothing but the installed helpers goes to pkexec.
TEST(CommandExecutorAsAnotherUser, RunsNothingButTheInstalledHelpers)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "becoming another user needs root (CI runs as root)";
    // The user change happens in a forked child so this process stays root; the child reports
    // through its exit status, a bit mask.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int failures = 0;
        // Groups, then gid, then uid: once the uid is dropped, setgid would no longer be allowed.
        // Any failing step exits with 100.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(100);
        // Points the override at the source tree's helpers, something any user can set.
        const QByteArray buildTree = qgetenv("CORVANE_SOURCE_DIR") + "/libexec";
        qputenv("CORVANE_HELPERS_DIR", buildTree);
        // The attacker's folder is not where root runs come from.
        if (privilegedHelperPath(QStringLiteral("agent_control.pl")) != QStringLiteral(CORVANE_HELPER_DIR "/agent_control.pl"))
            failures |= 1;
        // The child's copy of the executor, now running as nobody.
        CommandExecutor* executor = CommandExecutor::sharedCommandExecutor();
        // A plain interpreter, a system tool, a helper in the overridden folder, a path that
        // starts in the helper folder but climbs out with "..", and a file in the helper folder
        // that is not one of the three helpers.
        const QStringList refused{
            QStringLiteral("/usr/bin/perl"),
            QStringLiteral("/bin/cp"),
            QString::fromLocal8Bit(buildTree) + QStringLiteral("/agent_control.pl"),
            QStringLiteral(CORVANE_HELPER_DIR "/../../../usr/bin/perl"),
            QStringLiteral(CORVANE_HELPER_DIR "/qxvc_clean.pl"),
        };
        for (const QString& command : refused) {
            const qsizetype before = Logger::sharedLogger()->logText().size();
            // A refused command must make the run fail; bit 2 otherwise.
            if (executor->executeCommand(command, {QStringLiteral("-e"), QStringLiteral("exit 0")}))
                failures |= 2;
            // And the refusal must be logged, naming the command; bit 4 otherwise.
            if (!Logger::sharedLogger()->logText().mid(before).contains(
                    QStringLiteral("executeCommand %1 refused: not one of the program's root helpers").arg(command)))
                failures |= 4;
        }
        ::_exit(failures);
    }
    int status = 0;
    // Waits for the child and checks it exited normally before decoding its bits.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the helper path followed the caller's setting, 2: a refused run "
                                         "succeeded, 4: no refusal logged, 100: could not become nobody";
}

TEST(PrivilegedHelperPath, RootMayUseTheBuildTreesHelpers)
{
    // Without the override the configured helper folder is used.
    qunsetenv("CORVANE_HELPERS_DIR");
    EXPECT_EQ(privilegedHelperPath(QStringLiteral("agent_control.pl")), QStringLiteral(CORVANE_HELPER_DIR "/agent_control.pl"));
    qputenv("CORVANE_HELPERS_DIR", "/build/libexec");
    // Only root follows the override; anyone else still gets the configured folder.
    EXPECT_EQ(privilegedHelperPath(QStringLiteral("agent_control.pl")),
              ::geteuid() == 0 ? QStringLiteral("/build/libexec/agent_control.pl")
                               : QStringLiteral(CORVANE_HELPER_DIR "/agent_control.pl"));
    qunsetenv("CORVANE_HELPERS_DIR");
}

// pkexec's own exit statuses (pkexec(1)), and polkit's words it passes on.
TEST(PkexecExitStatus, TellsADismissedDialogFromAMissingAgentAndARefusal)
{
    // Status 126 is a dismissed dialog; 127 is told apart by polkit's words, with no words
    // counting as not authorized; any other status belongs to the helper and gives None.
    const struct {
        int status;
        QByteArray errors;
        RootRunFailure expected;
    } cases[] = {
        {126, "", RootRunFailure::AuthenticationDismissed},
        {127, "Error executing command as another user: No authentication agent found.\n",
         RootRunFailure::NoAuthenticationAgent},
        {127, "Error executing command as another user: Not authorized\n\nThis incident has been reported.\n",
         RootRunFailure::NotAuthorized},
        {127, "", RootRunFailure::NotAuthorized},
        // The helper's own statuses are the helper's.
        {1, "agent_control: could not remove the agent\n", RootRunFailure::None},
        {2, "", RootRunFailure::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(CommandExecutor::pkexecFailure(c.status, c.errors), c.expected);
    }
}

// Another local user (nobody) asks for administrator rights the way the
// program does, in a process of its own: each reason polkit can give has its
// own cause and its own words.
TEST(CommandExecutorAsAnotherUser, SaysWhyAdministratorRightsCannotBeHad)
{
    using corvane::test::ChildProcess;
    using namespace std::chrono_literals;
    if (::geteuid() != 0)
        GTEST_SKIP() << "becoming another user needs root (CI runs as root)";
    if (!QFileInfo(QStringLiteral("/usr/bin/pkexec")).isExecutable())
        GTEST_SKIP() << "without pkexec every case is \"pkexec is not installed\"";
    // Climbs from the probe to "/", and each step must be searchable by others, since the probe
    // runs as nobody; a build tree under a home folder of mode 700, for example, stops the test.
    for (QFileInfo step(QStringLiteral(CORVANE_ROOT_RUN_PROBE)); step.filePath() != QLatin1String("/");
         step = QFileInfo(step.path())) {
        if (!(step.permissions() & QFileDevice::ExeOther))
            GTEST_SKIP() << step.filePath().toStdString() << " is closed to other users";
    }
    // A Qt application object for the D-Bus connection below.
    corvane::test::qtTestApp();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());

    // Runs the probe as nobody; its cause and words.
    auto probe = [](const std::vector<std::string>& env) {
        // setpriv sets real and effective ids to nobody and clears supplementary groups before
        // running the probe with the extra environment given.
        ChildProcess run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", CORVANE_ROOT_RUN_PROBE}, env);
        run.start();
        // The probe exits 0 in every case; the outcome is in its output.
        EXPECT_EQ(run.wait(60s), std::optional<int>(0)) << run.outputText();
        const QString out = QString::fromStdString(run.outputText());
        // Multiline, so ^ and $ match at each line: the probe prints "cause=<number>" and
        // "words=<text>" lines.
        const QRegularExpressionMatch cause = QRegularExpression(QStringLiteral("^cause=(\\d+)$"),
                                                                 QRegularExpression::MultilineOption).match(out);
        const QRegularExpressionMatch words = QRegularExpression(QStringLiteral("^words=(.*)$"),
                                                                 QRegularExpression::MultilineOption).match(out);
        EXPECT_TRUE(cause.hasMatch() && words.hasMatch()) << out.toStdString();
        // The number is turned back into the RootRunFailure it stands for.
        return std::make_pair(static_cast<RootRunFailure>(cause.captured(1).toInt()), words.captured(1));
    };

    {
        SCOPED_TRACE("no system bus");
        // A socket path in the empty temporary folder: nothing listens there, so polkit cannot be
        // asked.
        const auto [cause, words] = probe({"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir.filePath(QStringLiteral("no-bus")).toStdString()});
        EXPECT_EQ(cause, RootRunFailure::PolkitUnavailable);
        EXPECT_TRUE(words.startsWith(QStringLiteral("Administrator rights are not available: polkit could not be asked ("))) << words.toStdString();
        // The words point to polkit's action folder.
        EXPECT_TRUE(words.contains(QStringLiteral("/usr/share/polkit-1/actions"))) << words.toStdString();
    }

    // The private bus is this process's system bus while it lives.
    corvane::test::PrivateSystemBus bus;
    ChildProcess polkitd({"/usr/bin/python3", "-m", "dbusmock", "--template", "polkitd"},
                         {"DBUS_SYSTEM_BUS_ADDRESS=" + corvane::test::PrivateSystemBus::address()});
    // The mock starts with nothing allowed, which the next case relies on.
    polkitd.start();
    QDBusConnection system = QDBusConnection::connectToBus(QString::fromStdString(corvane::test::PrivateSystemBus::address()),
                                                           QStringLiteral("polkit-users"));
    ASSERT_TRUE(system.isConnected());
    ASSERT_TRUE(corvane::test::waitUntil([&] {
        return system.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.PolicyKit1")).value();
    }, 30000ms)) << polkitd.outputText();
    {
        SCOPED_TRACE("polkit says no");
        // The mock allows nothing yet, so the probe is refused.
        const auto [cause, words] = probe({});
        EXPECT_EQ(cause, RootRunFailure::PolkitRefused);
        EXPECT_EQ(words, QStringLiteral("Administrator rights were refused: polkit does not allow this user to make this change."));
    }
    QDBusMessage allow = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.PolicyKit1"),
        QStringLiteral("/org/freedesktop/PolicyKit1/Authority"), QStringLiteral("org.freedesktop.DBus.Mock"),
        QStringLiteral("SetAllowed"));
    // Allows the screen-sharing action only.
    allow << QStringList{QStringLiteral("com.corvane.connect.screen-sharing")};
    ASSERT_EQ(system.call(allow).type(), QDBusMessage::ReplyMessage);
    const QString helper = QStringLiteral(CORVANE_HELPER_DIR "/agent_control.pl");
    // This case is checked only where the helper is not installed.
    if (!QFileInfo::exists(helper)) {
        SCOPED_TRACE("polkit says yes, and the helper is not installed");
        const auto [cause, words] = probe({});
        EXPECT_EQ(cause, RootRunFailure::HelperMissing);
        EXPECT_TRUE(words.startsWith(QStringLiteral("The program's helper %1 is missing.").arg(helper))) << words.toStdString();
        EXPECT_TRUE(words.contains(QStringLiteral("CMAKE_INSTALL_PREFIX, here " CORVANE_INSTALL_PREFIX))) << words.toStdString();
    }
    // Drops the named connection before the bus and the mock go.
    QDBusConnection::disconnectFromBus(QStringLiteral("polkit-users"));
}

// `cmake --install --prefix` with another prefix than the configured one says
// so before it copies anything: nothing there would be found.
TEST(PolkitPolicy, InstallingUnderAnotherPrefixSaysWhichOneWasConfigured)
{
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    QProcess install;
    install.setProcessChannelMode(QProcess::MergedChannels);
    install.start(QStringLiteral("cmake"), {QStringLiteral("--install"), QString::fromLocal8Bit(qgetenv("CORVANE_BINARY_DIR")),
                                            QStringLiteral("--prefix"), elsewhere.path()});
    ASSERT_TRUE(install.waitForFinished(120000));
    // simplified() folds newlines and runs of spaces into one space, so a message wrapped over
    // lines still matches as one string.
    const QString output = QString::fromUtf8(install.readAll()).simplified();
    // Exit code 0: the warning does not stop the install.
    EXPECT_EQ(install.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("CMAKE_INSTALL_PREFIX=" CORVANE_INSTALL_PREFIX ":"))) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("-DCMAKE_INSTALL_PREFIX=") + elsewhere.path())) << output.toStdString();
    // The warning comes before the first "Installing:" line, so before anything is copied.
    EXPECT_LT(output.indexOf(QStringLiteral("CMAKE_INSTALL_PREFIX=" CORVANE_INSTALL_PREFIX)), output.indexOf(QStringLiteral("Installing:")));

    // Where it was configured for, nothing to say.
    QTemporaryDir staged;
    // The same DESTDIR install as the earlier test, under the configured prefix.
    QProcess same;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DESTDIR"), staged.path());
    same.setProcessEnvironment(env);
    same.setProcessChannelMode(QProcess::MergedChannels);
    same.start(QStringLiteral("cmake"), {QStringLiteral("--install"), QString::fromLocal8Bit(qgetenv("CORVANE_BINARY_DIR"))});
    ASSERT_TRUE(same.waitForFinished(120000));
    // Under the configured prefix no warning appears.
    EXPECT_FALSE(same.readAll().contains("configured for")) ;
}
