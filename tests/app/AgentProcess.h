#pragma once

// The real program as a test runs it: corvane-connect in its own process
// group with a private settings world, on the offscreen platform or on an X
// server the test starts (XSession: Xvfb with openbox, and tint2 as a tray
// host), where xdotool finds its windows and presses keys as a person would.

#include "ChildProcess.h"
#include "Wait.h"
#include "XSession.h"

#include <QDir>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::test {

inline std::string agentProgram()
{
    return std::string(std::getenv("CORVANE_BINARY_DIR")) + "/Classes/corvane-connect";
}

// The full JID the agent signed in with, as its full JID lock in tmpFolder
// names it ('/' written '|'); a null QString unless there is exactly one.
inline QString lockedFullJid(const QString& tmpFolder)
{
    const QStringList locks = QDir(tmpFolder).entryList({QStringLiteral("*|*.CorvaneLock")}, QDir::Files);
    if (locks.size() != 1)
        return QString();
    return QString(locks.first()).replace(QLatin1Char('|'), QLatin1Char('/')).chopped(int(sizeof ".CorvaneLock") - 1);
}

// lockedFullJid once there is one: the agent logs "Signed in." before it takes
// the lock, so the file may still be missing when that line shows.
inline QString waitForLockedFullJid(const QString& tmpFolder,
                                    std::chrono::milliseconds deadline = std::chrono::seconds(60))
{
    QString jid;
    waitUntil(
        [&] {
            jid = lockedFullJid(tmpFolder);
            return !jid.isNull();
        },
        deadline);
    return jid;
}

// One run of the program with the environment of a settings world.
class AgentRun {
public:
    AgentRun(std::vector<std::string> env) : env_(std::move(env)) {}

    void start()
    {
        process = std::make_unique<ChildProcess>(std::vector<std::string>{agentProgram()}, env_);
        process->start();
    }
    std::string output() const { return process->outputText(); }
    bool waitForOutput(const std::string& text, std::chrono::milliseconds deadline = std::chrono::seconds(60)) const
    {
        return waitUntil([&] { return output().find(text) != std::string::npos; }, deadline);
    }
    std::optional<int> terminate() { return process->terminate(std::chrono::seconds(20)); }

    std::unique_ptr<ChildProcess> process;

private:
    std::vector<std::string> env_;
};

} // namespace corvane::test
