// A private system D-Bus with a mocked logind on it (python3-dbusmock's logind template), for
// the host's sleep and wake tests. Nothing here touches the machine's own system bus.
//
//   LogindMock logind;
//   logind.start();                 // bus + logind; DBUS_SYSTEM_BUS_ADDRESS now names the bus
//   ... create the code under test (QDBusConnection::systemBus() reads the variable once per
//       process, so create the mock before the first use of the system bus) ...
//   logind.emitPrepareForSleep(true);   // the system is about to sleep
//   logind.inhibitors();                // the inhibitors held, as logind lists them
//   logind.stopLogind();                // logind leaves the bus (the bus stays)
//
// startBus() alone gives a system bus without logind. The destructor stops both and puts
// DBUS_SYSTEM_BUS_ADDRESS back as it was. Every call throws std::runtime_error with the
// reason (and the daemons' output) when it fails. Call it from the test's main thread.
#pragma once

#include "ChildProcess.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::test {

class LogindMock {
public:
    // One inhibitor as logind's ListInhibitors reports it.
    struct Inhibitor {
        std::string what, who, why, mode;
    };

    LogindMock() = default;
    ~LogindMock();
    LogindMock(const LogindMock&) = delete;
    LogindMock& operator=(const LogindMock&) = delete;

    // startBus(), then startLogind().
    void start();
    // A dbus-daemon of type system on a unix socket in a temporary folder; sets
    // DBUS_SYSTEM_BUS_ADDRESS to it. Returns once the bus answers.
    void startBus();
    // The logind mock on the bus; returns once "org.freedesktop.login1" has an owner.
    void startLogind();
    // Kills the mock; returns once its name has left the bus.
    void stopLogind();
    bool logindRunning();

    // PrepareForSleep(start) from logind's manager object, as logind sends it around a suspend.
    void emitPrepareForSleep(bool start);
    // The inhibitors the mock holds, in the order they were taken. An inhibitor is dropped
    // when its taker closes the descriptor logind handed out (or exits).
    std::vector<Inhibitor> inhibitors();

    // "unix:path=..."; empty before startBus().
    const std::string& busAddress() const { return address_; }

    // Runs gdbus against the private system bus with these arguments (after "gdbus");
    // returns its output, throws when it fails.
    std::string gdbus(const std::vector<std::string>& args);

private:
    bool nameHasOwner(const std::string& name);

    std::string dir_;
    std::string address_;
    std::unique_ptr<ChildProcess> bus_;
    std::unique_ptr<ChildProcess> logind_;
    bool envSet_ = false;
    std::optional<std::string> previousAddress_;
};

} // namespace corvane::test
