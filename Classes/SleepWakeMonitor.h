#pragma once

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>

#include <cstddef>
#include <cstdint>
#include <functional>

class QDBusPendingCallWatcher;
class QDBusServiceWatcher;

// The system's sleep and wake announcements, from logind on the system D-Bus
// (org.freedesktop.login1.Manager.PrepareForSleep): true becomes willSleep(),
// false didWake(). While the system is awake the monitor holds a logind
// "delay" inhibitor for sleep, so that the system waits (up to logind's
// InhibitDelayMaxSec) until releaseSleepInhibitor() says the sign-out has
// gone out; it takes a new one after the wake.
//
// Without logind on the bus (a container, a minimal system) it logs one line
// and never signals. A logind that leaves the bus is logged, its inhibitor
// dropped; one that comes back is watched again.
//
// Main thread only.
class SleepWakeMonitor : public QObject {
    Q_OBJECT
public:
    // The offset of CLOCK_BOOTTIME over CLOCK_MONOTONIC: the time the system
    // has spent suspended since boot, which grows at each resume and stays
    // put in between.
    struct WakeTime {
        std::int32_t seconds = 0;
        std::int32_t microseconds = 0;
        friend bool operator==(const WakeTime&, const WakeTime&) = default;
    };
    // result is 0 with size sizeof(WakeTime) when the time was read, -1 with
    // size 0 and a zero time when it could not be.
    struct WakeTimeReading {
        WakeTime time;
        int result = -1;
        std::size_t size = 0;
        bool ok() const { return result == 0; }
    };
    using WakeTimeReader = std::function<WakeTimeReading()>;

    // Subscribes on the system bus and takes the inhibitor (asynchronously).
    explicit SleepWakeMonitor(QObject* parent = nullptr);
    ~SleepWakeMonitor() override;

    // logind is on the bus and its announcements are watched.
    bool isWatching() const { return _watching; }
    bool holdsSleepInhibitor() const { return _inhibitor.isValid(); }
    // Lets the system go to sleep: call it once the sign-out has been issued
    // after willSleep(). Nothing to do when no inhibitor is held.
    void releaseSleepInhibitor();
    // A wake the monitor did not hear from logind (the controller saw the
    // wake time move, or gave up waiting for the sleep): takes the inhibitor
    // again, so that the next sleep still waits for the sign-out. Nothing to
    // do while one is held or asked for, or when logind is not watched.
    void noteWake();

    // Any thread. Reads through the reader a test put in place, else the clocks.
    static WakeTimeReading readWakeTime();
    // An empty reader puts the clocks back.
    static void setWakeTimeReaderForTesting(WakeTimeReader reader);

signals:
    void willSleep();
    void didWake();

private slots:
    void prepareForSleep(bool start);
    void logindRegistered();
    void logindUnregistered();

private:
    void watch();
    void takeSleepInhibitor();
    void inhibitReplied(QDBusPendingCallWatcher* call);

    QDBusConnection _bus;
    QDBusServiceWatcher* _serviceWatcher = nullptr;
    QDBusPendingCallWatcher* _pendingInhibit = nullptr;
    QDBusUnixFileDescriptor _inhibitor;
    bool _watching = false;
    bool _sleeping = false;
};
