#pragma once

// A private X display for tests: Xvfb on a display of its own (XDisplay.h says
// how it is picked), optionally with the openbox window manager and a tint2 panel
// as the tray host, and helpers to run real X clients, find windows and press
// keys in them with xdotool. Everything started here stops with it. Programs get
// no session bus: under a display they would otherwise autolaunch a dbus-daemon
// of their own that outlives the test.

#include "ChildProcess.h"
#include "Wait.h"
#include "XDisplay.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace corvane::test {

class XSession {
public:
    explicit XSession(bool windowManager = true, bool trayHost = false)
    {
        startServer();
        if (windowManager) {
            // Ready once it runs its start-up command. It claims the screen (and says so on
            // the root window) well before it is done starting, and a window mapped in
            // between is at times never managed, so it never shows.
            const QString ready = dir.filePath(QStringLiteral("window-manager-ready"));
            wm = std::make_unique<ChildProcess>(
                std::vector<std::string>{"openbox", "--sm-disable", "--startup", "touch '" + ready.toStdString() + "'"},
                env());
            wm->start();
            EXPECT_TRUE(waitUntil([&] { return QFileInfo::exists(ready) || !wm->running(); }, std::chrono::seconds(60))
                        && wm->running())
                << wm->outputText();
        }
        if (trayHost) {
            tray = std::make_unique<ChildProcess>(std::vector<std::string>{"tint2"}, env());
            tray->start();
            // tint2 says so once it owns the tray selection; its panel shows earlier.
            EXPECT_TRUE(waitUntil([&] { return tray->outputText().find("systray started") != std::string::npos; },
                                  std::chrono::seconds(30)))
                << tray->outputText();
        }
    }

    // In order, and each allowed to end cleanly: a server ended by SIGKILL leaves its
    // lock file and socket behind for the next one on its display to clear away.
    ~XSession()
    {
        for (std::unique_ptr<ChildProcess>* process : {&tray, &wm, &xvfb}) {
            if (*process)
                (*process)->terminate(std::chrono::seconds(5));
        }
    }
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    std::string name() const { return display; }
    std::vector<std::string> env() const
    {
        return {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb", "DBUS_SESSION_BUS_ADDRESS=disabled:"};
    }

    // Runs a tool on this display to its end; its standard output, whatever its exit code.
    QString tool(const QString& program, const QStringList& args) const
    {
        QProcess p;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const std::string& entry : env()) {
            const QString text = QString::fromStdString(entry);
            const qsizetype equals = text.indexOf(QLatin1Char('='));
            environment.insert(text.left(equals), text.mid(equals + 1));
        }
        p.setProcessEnvironment(environment);
        p.start(program, args);
        if (!p.waitForFinished(30000)) {
            p.kill();
            p.waitForFinished();
        }
        return QString::fromUtf8(p.readAllStandardOutput());
    }

    // The visible windows whose title is exactly title, now.
    QStringList windows(const QString& title) const
    {
        return tool(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                QStringLiteral("--name"),
                                                QLatin1Char('^') + QRegularExpression::escape(title) + QLatin1Char('$')})
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    bool waitForWindow(const QString& title, std::chrono::milliseconds deadline = std::chrono::seconds(60)) const
    {
        return waitUntil([&] { return !windows(title).isEmpty(); }, deadline);
    }
    // Activates the window and presses Return in it (a panel's default button).
    void pressReturnIn(const QString& title) const
    {
        const QStringList ids = windows(title);
        ASSERT_FALSE(ids.isEmpty()) << qPrintable(title);
        tool(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QStringLiteral("--sync"), ids.first()});
        tool(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("--clearmodifiers"), QStringLiteral("Return")});
    }

    // Runs a short X command to its end; its output, or "" and a test failure when it fails.
    std::string run(std::vector<std::string> argv) const
    {
        ChildProcess process(argv, env());
        process.start();
        const auto code = process.wait(std::chrono::seconds(30));
        EXPECT_EQ(code, std::optional<int>(0)) << argv[0] << ": " << process.outputText();
        return process.outputText();
    }

    // The id of the visible window titled exactly title, once it exists (0 when it never does).
    unsigned long windowTitled(const std::string& title) const
    {
        unsigned long id = 0;
        waitUntil(
            [&] {
                ChildProcess search({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, env());
                search.start();
                search.wait(std::chrono::seconds(30));
                std::istringstream out(search.outputText());
                return static_cast<bool>(out >> id);
            },
            std::chrono::seconds(30));
        return id;
    }

    void activate(unsigned long window) const
    {
        run({"xdotool", "windowactivate", "--sync", std::to_string(window)});
    }

    QTemporaryDir dir;
    std::string display;
    // Stopped in the reverse order: the tray host, the window manager, the server.
    std::unique_ptr<ChildProcess> xvfb;
    std::unique_ptr<ChildProcess> wm;
    std::unique_ptr<ChildProcess> tray;

    // What a test that finds no window wants to know: the window tree, and what
    // the window manager is doing (its state and where it waits, from /proc).
    std::string describe() const
    {
        std::string text = "windows on " + display + ":\n"
            + tool(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")}).toStdString();
        if (wm) {
            for (const char* file : {"stat", "wchan"}) {
                std::ifstream in("/proc/" + std::to_string(wm->pid()) + "/" + file);
                std::stringstream content;
                content << in.rdbuf();
                text += std::string("openbox ") + file + ": " + content.str() + "\n";
            }
            text += "openbox said: " + wm->outputText();
        }
        return text;
    }

private:
    // Xvfb on the next display that is free, once it takes connections. -noreset: our
    // probes come and go, and a server that resets when its last client leaves refuses
    // the window manager meanwhile. Local connections only: no TCP listener.
    void startServer()
    {
        std::string output;
        for (int tries = 0; tries < 64; ++tries) {
            const int number = nextXDisplay();
            xvfb = std::make_unique<ChildProcess>(std::vector<std::string>{"Xvfb", ":" + std::to_string(number),
                "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"});
            xvfb->start();
            // A display another server holds (its lock file, or its socket here) ends it at once.
            waitUntil([&] { return !xvfb->running() || xDisplayListening(number); }, std::chrono::seconds(30));
            if (xvfb->running() && xDisplayListening(number)) {
                display = ":" + std::to_string(number);
                return;
            }
            output = xvfb->outputText();
            xvfb.reset();
            if (output.find("Server is already active for display") == std::string::npos
                && output.find("Cannot establish any listening sockets") == std::string::npos)
                break;
        }
        ADD_FAILURE() << "Xvfb did not start:\n" << output;
    }
};

} // namespace corvane::test
