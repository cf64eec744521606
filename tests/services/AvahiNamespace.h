#pragma once

#include "ChildProcess.h"

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::test {

// A fresh network namespace for the calling thread (the test's main thread),
// holding only a loopback interface that is down. Commands run through run()
// and processes started by spawn() are made from this thread, so they live in
// it too. The destructor stops the spawned processes by pid and returns the
// thread to the namespace it came from; the kernel deletes the namespace once
// nothing is left in it, so no named namespace can outlive a crashed test.
// Needs root (CAP_SYS_ADMIN); available() says whether it can be made here.
class NetworkNamespace {
public:
    NetworkNamespace();
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    static bool available();

    // Runs argv (searched in PATH) inside the namespace and waits for it; throws
    // std::runtime_error with its output when it fails.
    void run(const std::vector<std::string>& argv);

    // Starts argv with stdout and stderr going to outputFile; privateRun gives the
    // process its own mount namespace with an empty /run, so that daemons with
    // fixed pid and socket paths there do not meet those of other tests.
    pid_t spawn(const std::vector<std::string>& argv, const std::string& outputFile,
                const std::vector<std::string>& extraEnv = {}, bool privateRun = false);
    // SIGTERM, then SIGKILL when it has not ended within a few seconds; reaps it.
    void stop(pid_t pid);
    // stop() for every spawned process, the last started first.
    void stopAll();

private:
    int _previous = -1;
    std::vector<pid_t> _children;
};

// A system D-Bus of the test's own, with nothing on it unless the test puts it
// there: a dbus-daemon listening at address(), which is DBUS_SYSTEM_BUS_ADDRESS
// of this process while it lives. libdbus reads that variable once per
// process, so every bus of a process uses this same socket path; with no bus
// alive nothing listens there.
class PrivateSystemBus {
public:
    // Throws std::runtime_error with the daemon's output when it does not start.
    PrivateSystemBus();
    ~PrivateSystemBus();
    PrivateSystemBus(const PrivateSystemBus&) = delete;
    PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

    static std::string address();

private:
    void cleanup();

    std::string _folder;
    std::unique_ptr<ChildProcess> _daemon;
    std::string _previousAddress;
    bool _hadAddress = false;
    bool _addressSet = false;
};

// Bonjour inside a NetworkNamespace: a veth pair with addresses and multicast,
// a PrivateSystemBus, and an avahi-daemon bound to the veth pair.
class AvahiNamespace {
public:
    // Throws std::runtime_error with the daemons' output when a step fails.
    AvahiNamespace();
    ~AvahiNamespace();

    // The addresses of the two veth ends.
    static constexpr const char* kAddressA = "10.77.0.1";
    static constexpr const char* kAddressB = "10.77.0.2";

    // avahi-publish -s NAME TYPE PORT, returning once Avahi has established it;
    // with a uid, run as that user (as any local user may publish).
    void publishService(const std::string& name, const std::string& type, int port,
                        std::optional<unsigned> uid = std::nullopt);
    // The same service announced for another host name, whose address record
    // (hostName -> address) is published too; the address is on no interface here.
    void publishServiceOfOtherHost(const std::string& name, const std::string& type, int port,
                                   const std::string& hostName, const std::string& address);

    // The private bus's address (PrivateSystemBus::address()).
    static std::string systemBusAddress();

    NetworkNamespace& netns() { return _netns; }
    const std::string& folder() const { return _folder; }

private:
    void start();
    void cleanup();
    pid_t publish(const std::vector<std::string>& argv, const std::string& established);
    std::string readFile(const std::string& path) const;

    NetworkNamespace _netns;
    std::string _folder;
    std::unique_ptr<PrivateSystemBus> _bus;
    pid_t _avahi = -1;
    int _published = 0;
};

} // namespace corvane::test
