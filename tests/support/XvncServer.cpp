#include "XvncServer.h"

#include "FixtureFiles.h"
#include "TcpClient.h"
#include "Wait.h"
#include "XDisplay.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

namespace corvane::test {

namespace {

using namespace std::chrono_literals;

constexpr auto kStartDeadline = 60s;
constexpr int kAttempts = 3;
constexpr int kDisplayTries = 64;

} // namespace

XvncServer::XvncServer(Security sec, std::string password, std::string desktopName, int width, int height)
    : security_(sec)
    , password_(std::move(password))
    , desktopName_(std::move(desktopName))
    , width_(width)
    , height_(height)
{
}

XvncServer::~XvncServer()
{
    stop();
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

void XvncServer::start()
{
    if (process_)
        throw std::runtime_error("XvncServer: already running");
    if (dir_.empty()) {
        std::string pattern = tempPattern("xvnc");
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("XvncServer: mkdtemp failed");
        dir_ = pattern;
    }
    if (security_ == Security::VncAuth) {
        // Through a file in the private folder rather than argv, where other users could read it.
        const std::string plain = dir_ + "/passwd.txt";
        {
            std::ofstream out(plain, std::ios::trunc);
            out << password_ << "\n";
        }
        ChildProcess p({"/bin/sh", "-c", "vncpasswd -f < \"$1\" > \"$2\"", "sh", plain, dir_ + "/passwd"});
        p.start();
        const auto code = p.wait(kStartDeadline);
        std::filesystem::remove(plain);
        std::error_code ec;
        if (code != 0 || std::filesystem::file_size(dir_ + "/passwd", ec) == 0)
            throw std::runtime_error("XvncServer: vncpasswd -f failed (install tigervnc-tools):\n" + p.outputText());
    }
    // A failed start is retried on a fresh display and port: the port was free when chosen but
    // another test may have taken it since, and the display may be claimed by a server in another
    // network namespace that our lock check could not see.
    std::string failures;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        if (launch(attempt < kAttempts, failures))
            return;
    }
}

bool XvncServer::launch(bool mayRetry, std::string& failures)
{
    rfbPort_ = fixedPort_ ? fixedPort_ : freeTcpPort();
    display_ = -1;
    // An explicit display makes Xvnc take its lock file /tmp/.X<n>-lock, which every network
    // namespace sees. With -displayfd it takes none and judges a display free by its abstract
    // socket, which is per namespace: a test inside a namespace would get a display a server
    // outside already has, and the two would compile their keymaps into the same file
    // (server-<n>.xkm), one failing with "XKB: Failed to compile keymap".
    std::string output;
    for (int tries = 0; tries < kDisplayTries; ++tries) {
        const int display = nextXDisplay();
        std::vector<std::string> argv{"Xvnc", ":" + std::to_string(display),
                                      "-rfbport", std::to_string(rfbPort_), "-localhost",
                                      "-desktop", desktopName_,
                                      "-geometry", std::to_string(width_) + "x" + std::to_string(height_),
                                      "-depth", "24", "-nolisten", "tcp",
                                      "-SecurityTypes", security_ == Security::VncAuth ? "VncAuth" : "None"};
        if (security_ == Security::VncAuth)
            argv.insert(argv.end(), {"-rfbauth", dir_ + "/passwd"});
        argv.insert(argv.end(), extraArguments_.begin(), extraArguments_.end());
        process_ = std::make_unique<ChildProcess>(argv);
        try {
            process_->start();
        } catch (const std::exception& e) {
            process_.reset();
            throw std::runtime_error(std::string("XvncServer: ") + e.what() + " (install tigervnc-standalone-server)");
        }

        std::string problem;
        const bool ready = waitUntil(
            [&] {
                // Up once the port greets with the protocol version (RFC 6143, 7.1.1).
                TcpClient c;
                if (c.connect(rfbPort_, 0ms)) {
                    const auto greeting = c.readExactly(12, kStartDeadline);
                    if (greeting == "RFB 003.008\n")
                        return true;
                    problem = "the RFB port answered \"" + greeting.value_or("") + "\"";
                    return true;
                }
                if (!process_->running()) {
                    problem = "Xvnc exited";
                    return true;
                }
                return false;
            },
            kStartDeadline);
        if (ready && problem.empty()) {
            display_ = display;
            return true;
        }
        if (!ready)
            problem = "it did not greet on its RFB port in time";
        output = process_->outputText();
        stop();
        // Held by a live server (its lock file) or by one we could not see the lock of (its socket).
        if (output.find("Server is already active for display") != std::string::npos
            || output.find("Cannot establish any listening sockets") != std::string::npos)
            continue;
        failures += "on display :" + std::to_string(display) + ": " + problem + "\n--- output ---\n"
            + tailLines(output, 30) + "\n";
        // Port taken since it was chosen, or a keymap compile that met a server outside our locks.
        if (mayRetry
            && (output.find("Address already in use") != std::string::npos
                || output.find("Failed to compile keymap") != std::string::npos))
            return false;
        throw std::runtime_error("XvncServer: Xvnc failed to start\n" + failures);
    }
    throw std::runtime_error("XvncServer: no free X display after " + std::to_string(kDisplayTries)
                             + " tries\n--- output ---\n" + tailLines(output, 30));
}

void XvncServer::stop()
{
    if (!process_)
        return;
    process_->terminate(30s);
    lastOutput_ = process_->outputText();
    process_.reset();
}

std::string XvncServer::outputText() const { return process_ ? process_->outputText() : lastOutput_; }

} // namespace corvane::test
