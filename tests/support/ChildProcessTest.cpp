#include "ChildProcess.h"
#include "Wait.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

// Orphans of our children come back to this process, so a test can see how they ended.
class ChildProcessTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

    // How an orphan handed back to us ended: 128 + signal, the exit code, or -1 if it still runs.
    static int orphanEnd(pid_t pid)
    {
        int status = 0;
        if (!waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30s))
            return -1;
        return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    }

    // The first line of output, once there is one.
    static pid_t firstLinePid(ChildProcess& p)
    {
        std::string text;
        waitUntil([&] { return (text = p.outputText()).find('\n') != std::string::npos; }, 30s);
        return static_cast<pid_t>(std::atoi(text.c_str()));
    }
};

TEST_F(ChildProcessTest, CapturesOutputAndReportsHowItEnded)
{
    struct Case {
        const char* script;
        int expected;
    } cases[] = {
        {"echo out; echo err >&2", 0},
        {"echo out; echo err >&2; exit 3", 3},
        {"echo out; echo err >&2; kill -TERM $$", 128 + SIGTERM},
        // The test main ignores SIGPIPE; the child must get the default back.
        {"echo out; echo err >&2; kill -PIPE $$", 128 + SIGPIPE},
    };
    for (const auto& c : cases) {
        ChildProcess p({"sh", "-c", c.script});
        p.start();
        EXPECT_EQ(p.wait(30s), c.expected) << c.script;
        EXPECT_FALSE(p.running());
        EXPECT_EQ(p.outputText(), "out\nerr\n") << c.script;
    }
}

TEST_F(ChildProcessTest, MissingProgramThrowsWithTheReason)
{
    ChildProcess p({"corvane-no-such-program"});
    try {
        p.start();
        FAIL() << "start() did not throw";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("corvane-no-such-program"), std::string::npos) << what;
        EXPECT_NE(what.find("No such file"), std::string::npos) << what;
    }
    EXPECT_FALSE(p.running());
}

TEST_F(ChildProcessTest, ExtraEnvironmentOverridesAndAdds)
{
    ::setenv("CORVANE_FIXTURE_A", "parent", 1);
    ::setenv("CORVANE_FIXTURE_B", "kept", 1);
    ChildProcess p({"sh", "-c", "echo $CORVANE_FIXTURE_A $CORVANE_FIXTURE_B $CORVANE_FIXTURE_C"},
                   {"CORVANE_FIXTURE_A=child", "CORVANE_FIXTURE_C=added"});
    p.start();
    EXPECT_EQ(p.wait(30s), 0);
    EXPECT_EQ(p.outputText(), "child kept added\n");
}

TEST_F(ChildProcessTest, RunsInItsOwnProcessGroup)
{
    ChildProcess p({"sh", "-c", "echo ready; exec sleep 1000"});
    p.start();
    ASSERT_TRUE(p.running());
    EXPECT_EQ(::getpgid(p.pid()), p.pid());
    EXPECT_NE(::getpgid(p.pid()), ::getpgrp());
}

TEST_F(ChildProcessTest, TerminateEscalatesToKillAndWakesStoppedGroups)
{
    {
        ChildProcess p({"sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"});
        p.start();
        ASSERT_TRUE(waitUntil([&] { return p.outputText() == "ready\n"; }, 30s));
        EXPECT_EQ(p.terminate(100ms), 128 + SIGKILL);
        EXPECT_FALSE(p.running());
    }
    {
        ChildProcess p({"sh", "-c", "echo ready; exec sleep 1000"});
        p.start();
        ASSERT_TRUE(waitUntil([&] { return p.outputText() == "ready\n"; }, 30s));
        p.signalGroup(SIGSTOP);
        EXPECT_EQ(p.terminate(30s), 128 + SIGTERM);
    }
}

TEST_F(ChildProcessTest, DestructorKillsTheWholeGroup)
{
    pid_t grandchild = 0;
    {
        ChildProcess p({"sh", "-c", "sleep 1000 & echo $!; wait"});
        p.start();
        grandchild = firstLinePid(p);
        ASSERT_GT(grandchild, 0);
        EXPECT_EQ(::getpgid(grandchild), p.pid());
    }
    EXPECT_EQ(orphanEnd(grandchild), 128 + SIGKILL);
}

TEST_F(ChildProcessTest, WhatTheLeaderLeavesBehindIsKilledWhenItExits)
{
    ChildProcess p({"sh", "-c", "sleep 1000 & echo $!"});
    p.start();
    const pid_t grandchild = firstLinePid(p);
    ASSERT_GT(grandchild, 0);
    EXPECT_EQ(p.wait(30s), 0);
    EXPECT_EQ(orphanEnd(grandchild), 128 + SIGKILL);
}

TEST_F(ChildProcessTest, NothingOutlivesACrashedTest)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t crashing = ::fork();
    ASSERT_GE(crashing, 0);
    if (crashing == 0) {
        // A test that dies without running destructors.
        auto* p = new ChildProcess({"sleep", "1000"});
        p->start();
        const pid_t pid = p->pid();
        ::unlink(p->outputPath().c_str()); // the one thing a real crash would leave behind
        [[maybe_unused]] auto n = ::write(fds[1], &pid, sizeof pid);
        ::_exit(0);
    }
    ::close(fds[1]);
    pid_t orphan = 0;
    ASSERT_EQ(::read(fds[0], &orphan, sizeof orphan), static_cast<ssize_t>(sizeof orphan));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(crashing, &status, 0), crashing);
    EXPECT_EQ(orphanEnd(orphan), 128 + SIGKILL);
}

} // namespace
} // namespace corvane::test
