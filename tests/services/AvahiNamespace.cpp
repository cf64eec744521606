/*
 * Sets up an isolated network with its own mDNS responder for tests. NetworkNamespace moves the
 * calling thread into a fresh network namespace, runs setup commands there, spawns tracked child
 * processes, and on destruction stops them and returns to the previous namespace. PrivateSystemBus
 * starts a dbus-daemon on a socket whose path depends on the process id, and points
 * DBUS_SYSTEM_BUS_ADDRESS at it until it is cleaned up. AvahiNamespace builds on both: a veth pair
 * with two addresses, then the bus, then avahi-daemon on one end, then avahi-publish children that
 * each wait for their record to be established. Teardown runs in reverse: publishers and the
 * daemon, then the bus, then the temporary folder.
 */
#include "AvahiNamespace.h"

#include "FixtureFiles.h"

#include <QTest>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace corvane::test {

namespace {

// Reads errno through strerror, so it must be called right after the failing call, before anything
// else can change errno.
std::string errnoText(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// The pointers point into strings, so strings must outlive the result and must not be resized. The
// trailing nullptr ends the array as exec expects.
std::vector<char*> cArgs(std::vector<std::string>& strings)
{
    std::vector<char*> out;
    for (std::string& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Waits for a child's exit for at most timeoutMs; true when it was reaped.
bool reapWithin(pid_t pid, int timeoutMs)
{
    // pidfd_open gives a descriptor that becomes readable when the child exits, and poll waits up
    // to timeoutMs for it. If pidfd_open fails, waitpid blocks with no time limit.
    const int fd = int(syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, timeoutMs);
        close(fd);
    }
    int status = 0;
    return waitpid(pid, &status, fd >= 0 ? WNOHANG : 0) == pid;
}

// One end of the veth pair. Only this end is given to avahi-daemon, and its peer is kIfB.
constexpr const char* kIfA = "cva";

std::string busSocketFolder()
{
    // The folder name holds the process id, so test processes running at the same time use
    // different sockets. The name can be computed without an instance, which lets the static
    // address() use it.
    return "/tmp/corvane-avahi-bus-" + std::to_string(getpid());
}

std::string busSocketPath()
{
    return busSocketFolder() + "/system_bus_socket";
}
constexpr const char* kIfB = "cvb";

} // namespace

bool NetworkNamespace::available()
{
    // Only root can create a namespace. The probe runs unshare in a child, so the test process's
    // own namespace stays unchanged.
    if (geteuid() != 0)
        return false;
    const pid_t pid = fork();
    if (pid == 0)
        _exit(unshare(CLONE_NEWNET) == 0 ? 0 : 1);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

NetworkNamespace::NetworkNamespace()
{
    // Keeps a descriptor for the current thread's namespace, so the destructor can setns back to
    // it.
    _previous = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (_previous < 0)
        throw std::runtime_error(errnoText("open /proc/thread-self/ns/net"));
    if (unshare(CLONE_NEWNET) != 0) {
        close(_previous);
        throw std::runtime_error(errnoText("unshare(CLONE_NEWNET)"));
    }
}

NetworkNamespace::~NetworkNamespace()
{
    stopAll();
    // Children are stopped first, then the thread returns to the saved namespace.
    setns(_previous, CLONE_NEWNET);
    close(_previous);
}

void NetworkNamespace::run(const std::vector<std::string>& argv)
{
    int fds[2];
    // With O_CLOEXEC, the original pipe ends close at exec, and the child keeps only its copies on
    // 1 and 2. The parent closes its write end so that read sees end of file once the child exits.
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(errnoText("pipe"));
    // cArgs needs strings it can modify, so it works on a copy of argv.
    std::vector<std::string> copy = argv;
    std::vector<char*> args = cArgs(copy);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        execvp(args[0], args.data());
        // 127 marks a failed exec, which is reported below as a failed command.
        _exit(127);
    }
    close(fds[1]);
    std::string output;
    char buf[512];
    // Gathers all output until end of file, retrying reads interrupted by a signal.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        output.append(buf, size_t(n));
    }
    close(fds[0]);
    int status = 0;
    // A failed fork, a wait that fails, a signal or a non-zero exit all throw, with the command
    // line and its output in the message.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string line;
        for (const std::string& a : argv)
            line += a + " ";
        throw std::runtime_error("command failed: " + line + "\n" + output);
    }
}

pid_t NetworkNamespace::spawn(const std::vector<std::string>& argv, const std::string& outputFile,
                              const std::vector<std::string>& extraEnv, bool privateRun)
{
    std::vector<std::string> copy = argv;
    std::vector<char*> args = cArgs(copy);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    for (const std::string& extra : extraEnv) {
        // The key keeps its '=', so "PATH=" matches only PATH and not a longer name that starts
        // with PATH. Inherited entries with that key are removed before the extra one is appended.
        const std::string key = extra.substr(0, extra.find('=') + 1);
        env.erase(std::remove_if(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(key, 0) == 0; }),
                  env.end());
        env.push_back(extra);
    }
    // The argument and environment arrays are built before fork, so the child only makes syscalls.
    std::vector<char*> envp = cArgs(env);

    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error(errnoText("fork"));
    if (pid == 0) {
        setpgid(0, 0);
        const int out = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0)
            _exit(126);
        dup2(out, 1);
        dup2(out, 2);
        // For a private run, the child gets a new mount namespace with recursive private
        // propagation, so its mounts do not reach the host. It mounts a fresh tmpfs on /run and an
        // empty, read-only tmpfs on /etc/avahi/services, so the host's service files are not seen.
        if (privateRun) {
            // Only syscalls between fork and exec: the parent may have other threads.
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
                || mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0
                || mount("tmpfs", "/etc/avahi/services", "tmpfs", MS_RDONLY, "mode=0755") != 0) {
                // Reported with plain write and _exit(125), which sets this failure apart from 126
                // (the log file could not be opened) and 127 (exec failed).
                static const char msg[] = "private /run mount failed\n";
                (void)!write(2, msg, sizeof msg - 1);
                _exit(125);
            }
        }
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }
    setpgid(pid, pid);
    // Recorded so that stop and stopAll can end the child later.
    _children.push_back(pid);
    return pid;
}

void NetworkNamespace::stopAll()
{
    // Stops the most recently spawned child first.
    while (!_children.empty())
        stop(_children.back());
}

void NetworkNamespace::stop(pid_t pid)
{
    auto it = std::find(_children.begin(), _children.end(), pid);
    // A pid that is not tracked, or was already stopped, is ignored.
    if (it == _children.end())
        return;
    _children.erase(it);
    // Sends SIGTERM and waits up to 5000 ms. If the child has not exited, it gets SIGKILL and a
    // blocking wait.
    kill(pid, SIGTERM);
    if (!reapWithin(pid, 5000)) {
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
    }
}

PrivateSystemBus::PrivateSystemBus()
{
    try {
        // The mkdtemp folder holds the bus configuration. The socket lives in the separate
        // per-process folder from busSocketFolder.
        char folder[] = "/tmp/corvane-bus-XXXXXX";
        if (!mkdtemp(folder))
            throw std::runtime_error(errnoText("mkdtemp"));
        _folder = folder;
        const std::string socket = busSocketPath();
        // Open to every user: a test's other users reach the bus as well.
        mkdir(busSocketFolder().c_str(), 0755);
        // chmod sets 0755 even when mkdir failed because the folder already existed, or when the
        // umask narrowed the mode. A stale socket left by an earlier process with the same pid is
        // unlinked next.
        chmod(busSocketFolder().c_str(), 0755);
        unlink(socket.c_str());
        writeOpenSystemBusConfig(_folder + "/bus.conf", address());
        _daemon = std::make_unique<ChildProcess>(std::vector<std::string>{
            "dbus-daemon", "--config-file=" + _folder + "/bus.conf", "--nofork", "--nopidfile"});
        _daemon->start();
        // Waits up to 30 s for the socket to appear or for the daemon to exit. If the socket is
        // missing, it throws with the daemon's output.
        if (!QTest::qWaitFor([&] { return access(socket.c_str(), F_OK) == 0 || !_daemon->running(); }, 30000)
            || access(socket.c_str(), F_OK) != 0)
            throw std::runtime_error("dbus-daemon did not create its socket:\n" + _daemon->outputText());

        // Keeps whether DBUS_SYSTEM_BUS_ADDRESS was set, and its value, so cleanup can restore it
        // exactly.
        const char* previous = getenv("DBUS_SYSTEM_BUS_ADDRESS");
        _hadAddress = previous != nullptr;
        if (previous)
            _previousAddress = previous;
        // Set before setenv, so cleanup restores the variable only when this constructor has
        // reached this point.
        _addressSet = true;
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address().c_str(), 1);
    } catch (...) {
        // cleanup also handles a partly built object: it resets a null daemon, and it skips the
        // folder when _folder is still empty.
        cleanup();
        throw;
    }
}

PrivateSystemBus::~PrivateSystemBus()
{
    cleanup();
}

std::string PrivateSystemBus::address()
{
    return "unix:path=" + busSocketPath();
}

// The daemon is stopped before its socket and folders are removed.
void PrivateSystemBus::cleanup()
{
    _daemon.reset();
    if (_addressSet) {
        if (_hadAddress)
            setenv("DBUS_SYSTEM_BUS_ADDRESS", _previousAddress.c_str(), 1);
        else
            unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        _addressSet = false;
    }
    unlink(busSocketPath().c_str());
    rmdir(busSocketFolder().c_str());
    if (!_folder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(_folder, ignored);
    }
}

AvahiNamespace::AvahiNamespace()
{
    try {
        start();
    } catch (...) {
        cleanup();
        throw;
    }
}

void AvahiNamespace::start()
{
    char folder[] = "/tmp/corvane-avahi-XXXXXX";
    if (!mkdtemp(folder))
        throw std::runtime_error(errnoText("mkdtemp"));
    _folder = folder;

    // Brings lo up and adds the veth pair. Each end gets its address in a /24, and multicast is
    // switched on for mDNS.
    _netns.run({"ip", "link", "set", "lo", "up"});
    _netns.run({"ip", "link", "add", kIfA, "type", "veth", "peer", "name", kIfB});
    _netns.run({"ip", "addr", "add", std::string(kAddressA) + "/24", "dev", kIfA});
    _netns.run({"ip", "addr", "add", std::string(kAddressB) + "/24", "dev", kIfB});
    _netns.run({"ip", "link", "set", kIfA, "multicast", "on", "up"});
    _netns.run({"ip", "link", "set", kIfB, "multicast", "on", "up"});

    // The bus is started after the links are set up and before avahi-daemon, which connects to it
    // through busAddress.
    _bus = std::make_unique<PrivateSystemBus>();
    const std::string busAddress = systemBusAddress();

    {
        // One interface only: a daemon on both ends would hear its own probes and rename itself.
        std::ofstream conf(_folder + "/avahi-daemon.conf");
        // The stream is flushed and closed when the enclosing block ends, so the file is complete
        // before avahi-daemon reads it.
        conf << "[server]\n"
                "host-name=corvane-netns\n"
                "use-ipv4=yes\n"
                "use-ipv6=no\n"
                "allow-interfaces=" << kIfA << "\n"
                "enable-dbus=yes\n"
                "ratelimit-burst=1000\n"
                "[wide-area]\nenable-wide-area=no\n"
                "[publish]\npublish-hinfo=no\npublish-workstation=no\n"
                "[reflector]\nenable-reflector=no\n";
    }
    // Only the daemon gets the private mount namespace. Publishers spawn without it and reach the
    // daemon over the same bus address.
    _avahi = _netns.spawn({"avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits", "--no-proc-title",
                           "-f", _folder + "/avahi-daemon.conf"},
                          _folder + "/avahi.log", {"DBUS_SYSTEM_BUS_ADDRESS=" + busAddress}, true);
    // Startup counts as done once the log shows "Server startup complete", with a 30 s limit.
    if (!QTest::qWaitFor([&] { return readFile(_folder + "/avahi.log").find("Server startup complete") != std::string::npos; },
                         30000))
        throw std::runtime_error("avahi-daemon did not start:\n" + readFile(_folder + "/avahi.log")
                                 + readFile(_folder + "/dbus.log"));
}

AvahiNamespace::~AvahiNamespace()
{
    cleanup();
}

std::string AvahiNamespace::systemBusAddress()
{
    return PrivateSystemBus::address();
}

void AvahiNamespace::cleanup()
{
    // Publishers first (started last), then the daemon, then its bus.
    _netns.stopAll();
    _bus.reset();
    if (!_folder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(_folder, ignored);
    }
}

// A file that cannot be opened reads as an empty string, so the waits simply keep polling until it
// appears.
std::string AvahiNamespace::readFile(const std::string& path) const
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

pid_t AvahiNamespace::publish(const std::vector<std::string>& argv, const std::string& established)
{
    // Each publisher gets its own numbered log, so the wait below reads only that process's
    // output.
    const std::string log = _folder + "/publish-" + std::to_string(++_published) + ".log";
    const pid_t pid = _netns.spawn(argv, log, {"DBUS_SYSTEM_BUS_ADDRESS=" + systemBusAddress()});
    // avahi-publish prints this line once the name given as established is registered.
    const std::string line = "Established under name '" + established + "'";
    if (!QTest::qWaitFor([&] { return readFile(log).find(line) != std::string::npos; }, 30000))
        throw std::runtime_error("avahi-publish did not establish " + established + ":\n" + readFile(log)
                                 + readFile(_folder + "/avahi.log"));
    return pid;
}

void AvahiNamespace::publishService(const std::string& name, const std::string& type, int port,
                                    std::optional<unsigned> uid)
{
    std::vector<std::string> argv{"avahi-publish", "-s", name, type, std::to_string(port)};
    if (uid) {
        const std::string id = std::to_string(*uid);
        // The setpriv prefix runs the publisher under that uid, with the same number as gid and no
        // supplementary groups. The bus socket folder is open to every user, so it can still
        // connect.
        argv.insert(argv.begin(), {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
    }
    publish(argv, name);
}

void AvahiNamespace::publishServiceOfOtherHost(const std::string& name, const std::string& type, int port,
                                               const std::string& hostName, const std::string& address)
{
    // The address record for hostName comes first, then a service on that host with -H. Both
    // processes stay tracked until stopAll.
    publish({"avahi-publish", "-R", "-a", hostName, address}, hostName);
    publish({"avahi-publish", "-s", "-H", hostName, name, type, std::to_string(port)}, name);
}

} // namespace corvane::test
