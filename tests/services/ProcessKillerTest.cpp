// ProcessKiller against real processes: copies of perl under a name of this
// test process's own (so that parallel tests never see each other's copies),
// each logging the signals it gets.
#include "ProcessKiller.h"

#include "ChildProcess.h"
#include "Wait.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <chrono>
#include <csignal>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using corvane::test::ChildProcess;
using corvane::test::waitUntil;
using namespace std::chrono_literals;

namespace {

// Logs "READY" once its handlers are in place, "TERM" (then ends) on SIGTERM,
// and "BARRIER" on SIGRTMIN. Real-time signals are delivered after every
// pending standard signal, so a log that shows BARRIER without TERM proves that
// no SIGTERM was sent before the barrier.
const char kCopyScript[] =
    "my $log = $ARGV[0];"
    "sub note { open(my $f, '>>', $log) or die; print $f \"$_[0]\\n\"; close $f }"
    "$SIG{TERM} = sub { note('TERM'); exit 0 };"
    "$SIG{RTMIN} = sub { note('BARRIER') };"
    "note('READY');"
    "sleep 1 while 1;";

class ProcessKillerTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // The kernel keeps 15 bytes of a command name.
        name = QStringLiteral("cck%1").arg(::getpid());
        copy = dir.filePath(name);
        ASSERT_TRUE(QFile::copy(QStringLiteral("/usr/bin/perl"), copy));
        ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
        ::chmod(QFile::encodeName(copy).constData(), 0755);
    }

    QString logOf(int index) const { return dir.filePath(QStringLiteral("log%1").arg(index)); }
    QByteArray log(int index) const
    {
        QFile f(logOf(index));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    void createLog(int index) const
    {
        QFile f(logOf(index));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther | QFileDevice::WriteOther);
    }

    // A copy in a process group of its own, optionally run as another user.
    std::unique_ptr<ChildProcess> startCopy(int index, const char* asUser = nullptr)
    {
        createLog(index);
        std::vector<std::string> argv;
        if (asUser)
            argv = {"/usr/bin/setpriv", std::string("--reuid=") + asUser, "--regid=nogroup", "--clear-groups"};
        for (const QString& a : {copy, QStringLiteral("-e"), QString::fromLatin1(kCopyScript), logOf(index)})
            argv.push_back(a.toStdString());
        auto child = std::make_unique<ChildProcess>(argv);
        child->start();
        return child;
    }

    bool ready(int index) const
    {
        return waitUntil([&] { return log(index).contains("READY"); }, 30000ms);
    }

    // True when the process got no SIGTERM before this call.
    bool gotNoTerm(int index, pid_t pid) const
    {
        if (::kill(pid, SIGRTMIN) != 0)
            return false;
        if (!waitUntil([&] { return log(index).contains("BARRIER"); }, 30000ms))
            return false;
        return !log(index).contains("TERM");
    }

    QTemporaryDir dir;
    QString name;
    QString copy;
};

TEST_F(ProcessKillerTest, SignalsOnlyTheGroupsOfOurOwnCopies)
{
    std::vector<std::unique_ptr<ChildProcess>> ours;
    for (int i = 0; i < 3; ++i)
        ours.push_back(startCopy(i));
    // A copy in the test's own process group: never signalled, or we would end too.
    createLog(3);
    QProcess sameGroup;
    sameGroup.start(copy, {QStringLiteral("-e"), QString::fromLatin1(kCopyScript), logOf(3)});
    ASSERT_TRUE(sameGroup.waitForStarted());
    ASSERT_EQ(::getpgid(static_cast<pid_t>(sameGroup.processId())), ::getpgrp());
    // A copy of another user's.
    std::unique_ptr<ChildProcess> foreign;
    if (::geteuid() == 0)
        foreign = startCopy(4, "nobody");
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(ready(i)) << i;
    if (foreign) {
        ASSERT_TRUE(ready(4));
    }

    EXPECT_EQ(ProcessKiller::killOtherProcesses(name), 3);

    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(ours[i]->wait(30000ms).has_value()) << i;
        EXPECT_TRUE(log(i).contains("TERM")) << i;
    }
    EXPECT_TRUE(gotNoTerm(3, static_cast<pid_t>(sameGroup.processId())));
    if (foreign) {
        EXPECT_TRUE(gotNoTerm(4, static_cast<pid_t>(foreign->pid())));
    }
    sameGroup.kill();
    sameGroup.waitForFinished();
}

TEST_F(ProcessKillerTest, MoreThanTenCopiesGetNothingAtAll)
{
    std::vector<std::unique_ptr<ChildProcess>> copies;
    for (int i = 0; i < 11; ++i)
        copies.push_back(startCopy(i));
    for (int i = 0; i < 11; ++i)
        ASSERT_TRUE(ready(i)) << i;

    EXPECT_EQ(ProcessKiller::killOtherProcesses(name), -1);
    for (int i = 0; i < 11; ++i)
        EXPECT_TRUE(gotNoTerm(i, static_cast<pid_t>(copies[i]->pid()))) << i;

    // Ten are within the room: all ten groups are signalled.
    copies[10]->terminate();
    ASSERT_TRUE(waitUntil([&] { return !copies[10]->running(); }, 30000ms));
    EXPECT_EQ(ProcessKiller::killOtherProcesses(name), 10);
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(copies[i]->wait(30000ms).has_value()) << i;
        EXPECT_EQ(log(i).count("TERM"), 1) << i;
    }
}

TEST_F(ProcessKillerTest, NoMatchSignalsNothing)
{
    EXPECT_EQ(ProcessKiller::killOtherProcesses(name), 0);
}

} // namespace
