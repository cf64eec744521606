/*
 * Brings up a private D-Bus system bus from a generated open config, then python-dbusmock's logind
 * template on it. While the mock lives, this process's DBUS_SYSTEM_BUS_ADDRESS points at that bus.
 * Every query and signal goes through a gdbus child run against the bus, and readiness is judged
 * by polling: the bus by connecting to its socket, logind by asking the bus whether
 * org.freedesktop.login1 has an owner. startBus must come before startLogind; after that,
 * stopLogind and startLogind can be repeated on the same bus.
 */
#include "LogindMock.h"

#include "FixtureFiles.h"
#include "Wait.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <stdexcept>

namespace corvane::test {

namespace {

using namespace std::chrono_literals;

// The distribution's interpreter: dbusmock is a Debian package, which a python3 earlier in
// PATH (a virtual environment) may not see.
const char kPython[] = "/usr/bin/python3";

// Reports whether something accepts a connection on the Unix socket at path. It also returns false
// when the path does not fit in sun_path.
bool socketAnswers(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un sun {};
    sun.sun_family = AF_UNIX;
    if (path.size() >= sizeof sun.sun_path) {
        ::close(fd);
        return false;
    }
    // No terminator is copied. sun was zeroed, and the size check leaves at least one zero byte
    // after the path.
    path.copy(sun.sun_path, path.size());
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) == 0;
    ::close(fd);
    return ok;
}

} // namespace

LogindMock::~LogindMock()
{
    // logind is ended before the bus it is connected to. The environment is restored only if
    // startBus changed it.
    logind_.reset();
    bus_.reset();
    if (envSet_) {
        if (previousAddress_)
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previousAddress_->c_str(), 1);
        else
            ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

void LogindMock::start()
{
    startBus();
    startLogind();
}

void LogindMock::startBus()
{
    if (bus_)
        throw std::runtime_error("LogindMock: the bus is already running");
    std::string pattern = tempPattern("logind");
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("LogindMock: mkdtemp failed");
    dir_ = pattern;
    const std::string socket = dir_ + "/system_bus_socket";
    address_ = "unix:path=" + socket;
    writeOpenSystemBusConfig(dir_ + "/bus.conf", address_);
    bus_ = std::make_unique<ChildProcess>(std::vector<std::string> {
        "dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork", "--nopidfile"});
    bus_->start();
    // The wait also ends when dbus-daemon exits, so the second running() check tells a dead daemon
    // apart from a ready one.
    if (!waitUntil([&] { return socketAnswers(socket) || !bus_->running(); }, 30s) || !bus_->running())
        throw std::runtime_error("LogindMock: dbus-daemon did not start:\n" + bus_->outputText());

    // The caller's address is saved only the first time, so a later call cannot save the mock's
    // own address as the one to restore.
    if (!envSet_) {
        if (const char* previous = ::getenv("DBUS_SYSTEM_BUS_ADDRESS"))
            previousAddress_ = previous;
        envSet_ = true;
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
}

void LogindMock::startLogind()
{
    if (!bus_)
        throw std::runtime_error("LogindMock: start the bus first");
    if (logind_ && logind_->running())
        throw std::runtime_error("LogindMock: logind is already running");
    logind_ = std::make_unique<ChildProcess>(
        std::vector<std::string> {kPython, "-m", "dbusmock", "--system", "--template", "logind"},
        std::vector<std::string> {"DBUS_SYSTEM_BUS_ADDRESS=" + address_});
    logind_->start();
    // Each poll runs a gdbus NameHasOwner call. The wait ends once the mock owns
    // org.freedesktop.login1 or has exited.
    if (!waitUntil([&] { return !logind_->running() || nameHasOwner("org.freedesktop.login1"); }, 60s)
        || !logind_->running())
        throw std::runtime_error("LogindMock: the logind mock did not come up:\n" + logind_->outputText());
}

void LogindMock::stopLogind()
{
    if (!logind_)
        return;
    logind_->terminate(5s);
    logind_.reset();
    // Waits until the bus has dropped the name, so a later startLogind's readiness check is not
    // satisfied by the old owner.
    if (!waitUntil([&] { return !nameHasOwner("org.freedesktop.login1"); }, 30s))
        throw std::runtime_error("LogindMock: logind's name stayed on the bus");
}

bool LogindMock::logindRunning()
{
    return logind_ && logind_->running();
}

std::string LogindMock::gdbus(const std::vector<std::string>& args)
{
    if (!bus_)
        throw std::runtime_error("LogindMock: no bus");
    std::vector<std::string> argv {"gdbus"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess call(argv, {"DBUS_SYSTEM_BUS_ADDRESS=" + address_});
    call.start();
    const auto code = call.wait(60s);
    // gdbus giving no exit code within 60 s, or a non-zero one, both throw with gdbus's output.
    if (!code || *code != 0)
        throw std::runtime_error("LogindMock: gdbus failed:\n" + call.outputText());
    return call.outputText();
}

bool LogindMock::nameHasOwner(const std::string& name)
{
    const std::string out = gdbus({"call", "--system", "--dest", "org.freedesktop.DBus", "--object-path",
                                   "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name});
    // gdbus prints the reply as a tuple, such as (true,).
    return out.find("true") != std::string::npos;
}

void LogindMock::emitPrepareForSleep(bool start)
{
    // Mock.EmitSignal takes the interface, the signal name, its signature "b" and the arguments as
    // a GVariant text array, here one boxed boolean.
    gdbus({"call", "--system", "--dest", "org.freedesktop.login1", "--object-path", "/org/freedesktop/login1",
           "--method", "org.freedesktop.DBus.Mock.EmitSignal", "org.freedesktop.login1.Manager", "PrepareForSleep",
           "b", start ? "[<true>]" : "[<false>]"});
}

std::vector<LogindMock::Inhibitor> LogindMock::inhibitors()
{
    const std::string out = gdbus({"call", "--system", "--dest", "org.freedesktop.login1", "--object-path",
                                   "/org/freedesktop/login1", "--method",
                                   "org.freedesktop.login1.Manager.ListInhibitors"});
    // ([('sleep', 'Corvane Connect', "why it's", 'delay', uint32 1000, uint32 123456)],)
    // gdbus quotes a text with ' unless it holds one.
    static const std::string text = R"(('[^']*'|"[^"]*"))";
    // Matches one inhibitor tuple: four quoted texts, then two numbers with or without the uint32
    // prefix. Groups 1 to 4 capture the texts.
    static const std::regex entry("\\(" + text + ", " + text + ", " + text + ", " + text
                                  + R"(, (?:uint32 )?\d+, (?:uint32 )?\d+\))");
    // Drops the surrounding quote characters, whichever kind gdbus used.
    const auto unquote = [](const std::string& quoted) { return quoted.substr(1, quoted.size() - 2); };
    std::vector<Inhibitor> result;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), entry); it != std::sregex_iterator(); ++it)
        result.push_back({unquote((*it)[1]), unquote((*it)[2]), unquote((*it)[3]), unquote((*it)[4])});
    return result;
}

} // namespace corvane::test
