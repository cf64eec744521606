#pragma once

// A private X display for tests: Xvfb on a display it picks itself (-displayfd),
// optionally with the openbox window manager, and helpers to run real X clients
// and switch the active window with xdotool.

#include "ChildProcess.h"
#include "Wait.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <X11/Xlib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace corvane::test {

class XSession {
public:
    explicit XSession(bool windowManager = true)
    {
        const std::string displayFile = dir.filePath(QStringLiteral("display")).toStdString();
        // Local connections only: no TCP listener. -noreset: our probes come and go, and a
        // server that resets when its last client leaves refuses the window manager meanwhile.
        xvfb = std::make_unique<ChildProcess>(std::vector<std::string>{"/bin/sh", "-c",
            "f=$1; shift; exec \"$@\" 3>\"$f\"", "sh", displayFile, "Xvfb", "-displayfd", "3", "-screen", "0",
            "1024x768x24", "-nolisten", "tcp", "-noreset"});
        xvfb->start();
        EXPECT_TRUE(waitForDisplayFile(displayFile)) << xvfb->outputText();
        if (windowManager) {
            wm = std::make_unique<ChildProcess>(std::vector<std::string>{"openbox", "--sm-disable"}, env());
            wm->start();
            EXPECT_TRUE(waitUntil([&] { return hasRootProperty("_NET_SUPPORTING_WM_CHECK"); }, std::chrono::seconds(30)))
                << wm->outputText();
        }
    }

    std::string name() const { return display; }
    std::vector<std::string> env() const { return {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb"}; }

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

    bool hasRootProperty(const char* property) const
    {
        Display* d = XOpenDisplay(display.c_str());
        if (!d)
            return false;
        Atom type = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        const bool found = XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, property, False), 0, 1, False,
                               AnyPropertyType, &type, &format, &items, &after, &data)
                == Success
            && type != 0;
        if (data)
            XFree(data);
        XCloseDisplay(d);
        return found;
    }

    QTemporaryDir dir;
    std::string display;
    std::unique_ptr<ChildProcess> xvfb;
    std::unique_ptr<ChildProcess> wm;

private:
    bool waitForDisplayFile(const std::string& path)
    {
        return waitUntil(
            [&] {
                if (!xvfb->running())
                    return true;
                std::ifstream in(path);
                std::stringstream text;
                text << in.rdbuf();
                const std::string number = text.str();
                if (number.empty() || number.back() != '\n')
                    return false;
                display = ":" + number.substr(0, number.size() - 1);
                return true;
            },
            std::chrono::seconds(30))
            && !display.empty();
    }
};

} // namespace corvane::test
