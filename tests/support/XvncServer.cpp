#include "XvncServer.h"

#include "FixtureFiles.h"
#include "TcpClient.h"
#include "Wait.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace corvane::test {

namespace {

using namespace std::chrono_literals;

constexpr auto kStartDeadline = 60s;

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
    // The port was free when chosen; another test may have taken it since.
    for (int attempt = 1; !launch(attempt < 3); ++attempt) {
    }
}

bool XvncServer::launch(bool mayRetry)
{
    rfbPort_ = freeTcpPort();
    display_ = -1;
    const std::string displayFile = dir_ + "/display";
    std::filesystem::remove(displayFile);
    // -displayfd lets the X server pick a free display itself, race-free against other tests;
    // the shell only opens the file it writes the number to as fd 3.
    std::vector<std::string> argv{"/bin/sh", "-c", "f=$1; shift; exec \"$@\" 3>\"$f\"", "sh", displayFile,
                                  "Xvnc", "-displayfd", "3",
                                  "-rfbport", std::to_string(rfbPort_), "-localhost",
                                  "-desktop", desktopName_,
                                  "-geometry", std::to_string(width_) + "x" + std::to_string(height_),
                                  "-depth", "24", "-nolisten", "tcp",
                                  "-SecurityTypes", security_ == Security::VncAuth ? "VncAuth" : "None"};
    if (security_ == Security::VncAuth)
        argv.insert(argv.end(), {"-rfbauth", dir_ + "/passwd"});
    process_ = std::make_unique<ChildProcess>(argv);
    process_->start();

    std::string problem;
    const bool ready = waitUntil(
        [&] {
            if (display_ < 0) {
                const std::string text = readFile(displayFile);
                if (!text.empty() && text.back() == '\n')
                    display_ = std::stoi(text);
            }
            if (display_ >= 0) {
                // Up once the port greets with the protocol version (RFC 6143, 7.1.1).
                TcpClient c;
                if (c.connect(rfbPort_, 0ms)) {
                    const auto greeting = c.readExactly(12, kStartDeadline);
                    if (greeting == "RFB 003.008\n")
                        return true;
                    problem = "the RFB port answered \"" + greeting.value_or("") + "\"";
                    return true;
                }
            }
            if (!process_->running()) {
                problem = "Xvnc exited";
                return true;
            }
            return false;
        },
        kStartDeadline);
    if (ready && problem.empty())
        return true;
    if (!ready)
        problem = "it did not greet on its RFB port in time";
    const std::string output = process_->outputText();
    stop();
    if (mayRetry && output.find("Address already in use") != std::string::npos)
        return false;
    std::string hint;
    if (output.find("Xvnc: not found") != std::string::npos)
        hint = " (install tigervnc-standalone-server)";
    throw std::runtime_error("XvncServer: Xvnc failed to start: " + problem + hint + "\n--- output ---\n" + tailLines(output, 30));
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
