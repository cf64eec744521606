#pragma once

// The real program as a test runs it: corvane-connect in its own process
// group with a private settings world, on the offscreen platform or on an X
// server the test starts (Xvfb with openbox, and tint2 as a tray host), plus
// xdotool to find its windows and press keys in them as a person would.

#include "ChildProcess.h"
#include "Wait.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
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

// Runs a tool to its end; its standard output.
inline QString runTool(const QString& program, const QStringList& args, const QString& display)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    p.setProcessEnvironment(env);
    p.start(program, args);
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished();
    }
    return QString::fromUtf8(p.readAllStandardOutput());
}

// An X server of our own on a free display number, with a window manager and
// a tray host. Everything stops with it.
class XSession {
public:
    explicit XSession(bool trayHost = false)
    {
        for (int n = 70 + (getpid() % 200); n < 400; ++n) {
            if (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) || QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)))
                continue;
            display = QStringLiteral(":%1").arg(n);
            break;
        }
        xvfb = std::make_unique<ChildProcess>(std::vector<std::string>{
            "Xvfb", display.toStdString(), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"});
        xvfb->start();
        const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(display.mid(1));
        EXPECT_TRUE(waitUntil([&] { return QFile::exists(socket) && xvfb->running(); }, std::chrono::seconds(30)))
            << xvfb->outputText();
        const std::string env = "DISPLAY=" + display.toStdString();
        wm = std::make_unique<ChildProcess>(std::vector<std::string>{"openbox", "--sm-disable"},
                                            std::vector<std::string>{env});
        wm->start();
        // openbox owns the WM selection once it manages the screen.
        EXPECT_TRUE(waitUntil([&] { return runTool(QStringLiteral("xprop"), {QStringLiteral("-root"),
                                                QStringLiteral("_NET_SUPPORTING_WM_CHECK")}, display)
                                               .contains(QStringLiteral("window id")); },
                              std::chrono::seconds(30)));
        if (trayHost) {
            tray = std::make_unique<ChildProcess>(std::vector<std::string>{"tint2"}, std::vector<std::string>{env});
            tray->start();
            // tint2 takes the XEmbed tray selection of screen 0.
            EXPECT_TRUE(waitUntil([&] { return runTool(QStringLiteral("xdotool"), {QStringLiteral("search"),
                                                    QStringLiteral("--class"), QStringLiteral("tint2")}, display)
                                                   .trimmed().size() > 0; },
                                  std::chrono::seconds(30)));
        }
    }
    ~XSession()
    {
        tray.reset();
        wm.reset();
        xvfb.reset();
    }

    // The visible windows whose title is exactly `title`.
    QStringList windows(const QString& title) const
    {
        const QString out = runTool(QStringLiteral("xdotool"),
                                    {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                                     QLatin1Char('^') + QRegularExpression::escape(title) + QLatin1Char('$')},
                                    display);
        return out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    bool waitForWindow(const QString& title, std::chrono::milliseconds deadline = std::chrono::seconds(60)) const
    {
        return waitUntil([&] { return !windows(title).isEmpty(); }, deadline);
    }
    // Activates the window and presses Return in it (the panel's default button).
    void pressReturnIn(const QString& title) const
    {
        const QStringList ids = windows(title);
        ASSERT_FALSE(ids.isEmpty()) << qPrintable(title);
        runTool(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QStringLiteral("--sync"), ids.first()},
                display);
        runTool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("--clearmodifiers"),
                                            QStringLiteral("Return")}, display);
    }

    QString display;
    std::unique_ptr<ChildProcess> xvfb;
    std::unique_ptr<ChildProcess> wm;
    std::unique_ptr<ChildProcess> tray;
};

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
