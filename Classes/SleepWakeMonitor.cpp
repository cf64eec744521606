/*
 * Watches logind on the system bus for sleep and resume, and holds a delay-mode sleep inhibitor so
 * that work can be done before the system sleeps. The constructor subscribes only when the bus and
 * logind are both present. watch() connects PrepareForSleep to prepareForSleep, follows logind
 * leaving and returning, and requests the inhibitor. The request is asynchronous: _pendingInhibit
 * marks the one request in flight, and _sleeping keeps a late reply from being held during sleep.
 * Separately, readWakeTime reports the time spent suspended, from two kernel clocks or from a
 * reader installed for tests.
 */
#include "SleepWakeMonitor.h"

#include "Logger.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>

#include <time.h>

#include <cstdlib>
#include <mutex>

namespace {

const QString kLogindService = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindManager = QStringLiteral("org.freedesktop.login1.Manager");

// Guards testReader, which readWakeTime copies under this lock and then calls outside it.
std::mutex& readerMutex()
{
    static std::mutex mutex;
    return mutex;
}

SleepWakeMonitor::WakeTimeReader& testReader()
{
    static SleepWakeMonitor::WakeTimeReader reader;
    return reader;
}

std::int64_t nanoseconds(const timespec& t)
{
    // For example, 2 s and 500 ns give 2000000500.
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The two clocks are read one after the other, so their difference wobbles by
// the time between the reads; the suspended time itself only ever jumps at a
// resume. A reading within this much of the last one is the last one, so that
// callers comparing readings for equality see a wake and nothing else.
constexpr std::int64_t kReadSkewNs = 50 * 1000000;

SleepWakeMonitor::WakeTimeReading readClocks()
{
    static std::mutex mutex;
    // Shared by every caller; -1 means no reading yet.
    static std::int64_t lastOffset = -1;
    std::lock_guard<std::mutex> lock(mutex);
    SleepWakeMonitor::WakeTimeReading reading;
    timespec boot {};
    timespec monotonic {};
    // If either clock fails, the reading goes back as constructed, without result set to 0.
    if (clock_gettime(CLOCK_MONOTONIC, &monotonic) != 0 || clock_gettime(CLOCK_BOOTTIME, &boot) != 0)
        return reading;
    // CLOCK_BOOTTIME keeps counting during suspend and CLOCK_MONOTONIC does not, so the difference
    // is the total time suspended since boot.
    std::int64_t offset = nanoseconds(boot) - nanoseconds(monotonic);
    if (offset < 0)
        offset = 0;
    // For example, last 5.000 s and now 5.030 s lie within 50 ms, so 5.000 s is reported, while
    // 5.2 s would be a new value. Because the kept value is stored back, small wobbles are
    // measured against it and cannot creep.
    if (lastOffset >= 0 && std::llabs(offset - lastOffset) < kReadSkewNs)
        offset = lastOffset;
    lastOffset = offset;
    // For example, 3250000000 ns gives 3 s and 250000 µs.
    reading.time.seconds = std::int32_t(offset / 1000000000);
    reading.time.microseconds = std::int32_t(offset % 1000000000 / 1000);
    reading.result = 0;
    reading.size = sizeof(SleepWakeMonitor::WakeTime);
    return reading;
}

} // namespace

SleepWakeMonitor::SleepWakeMonitor(QObject* parent)
    : QObject(parent)
    , _bus(QDBusConnection::systemBus())
{
    // Without a bus or logind, the monitor stays idle: _watching stays false and noteWake does
    // nothing.
    if (!_bus.isConnected()) {
        Logger::sharedLogger()->info(QStringLiteral("No system bus (%1); sleep and wake are not watched")
                                         .arg(_bus.lastError().message()));
        return;
    }
    // A synchronous bus call: value() waits for the reply.
    if (!_bus.interface() || !_bus.interface()->isServiceRegistered(kLogindService).value()) {
        Logger::sharedLogger()->info(QStringLiteral("logind is not on the system bus; sleep and wake are not watched"));
        return;
    }
    watch();
}

SleepWakeMonitor::~SleepWakeMonitor() = default;

void SleepWakeMonitor::watch()
{
    // PrepareForSleep carries true before sleep and false after resume.
    _watching = _bus.connect(kLogindService, kLogindPath, kLogindManager, QStringLiteral("PrepareForSleep"), this,
                             SLOT(prepareForSleep(bool)));
    if (!_watching) {
        Logger::sharedLogger()->info(QStringLiteral("Cannot watch logind's sleep announcements (%1); sleep and wake are not watched")
                                         .arg(_bus.lastError().message()));
        return;
    }
    // Created only once the signal subscription works, so logind restarts are followed only in
    // that case.
    _serviceWatcher = new QDBusServiceWatcher(kLogindService, _bus,
                                              QDBusServiceWatcher::WatchForRegistration
                                                  | QDBusServiceWatcher::WatchForUnregistration,
                                              this);
    connect(_serviceWatcher, &QDBusServiceWatcher::serviceRegistered, this, &SleepWakeMonitor::logindRegistered);
    connect(_serviceWatcher, &QDBusServiceWatcher::serviceUnregistered, this, &SleepWakeMonitor::logindUnregistered);
    takeSleepInhibitor();
}

void SleepWakeMonitor::takeSleepInhibitor()
{
    // At most one inhibitor and one request: while one is held or pending, this does nothing.
    if (_inhibitor.isValid() || _pendingInhibit)
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(kLogindService, kLogindPath, kLogindManager,
                                                       QStringLiteral("Inhibit"));
    // The arguments are what, who, why and mode. The "delay" mode holds sleep only until the
    // descriptor is closed or logind's delay limit passes.
    call << QStringLiteral("sleep") << QStringLiteral("Corvane Connect")
         << QStringLiteral("Signing out before the system sleeps") << QStringLiteral("delay");
    _pendingInhibit = new QDBusPendingCallWatcher(_bus.asyncCall(call), this);
    connect(_pendingInhibit, &QDBusPendingCallWatcher::finished, this, &SleepWakeMonitor::inhibitReplied);
}

void SleepWakeMonitor::inhibitReplied(QDBusPendingCallWatcher* call)
{
    // Every reply watcher is deleted, including stale ones.
    call->deleteLater();
    // A reply to a request dropped by logindUnregistered no longer matches and is ignored.
    if (call != _pendingInhibit)
        return;
    _pendingInhibit = nullptr;
    QDBusPendingReply<QDBusUnixFileDescriptor> reply = *call;
    if (reply.isError()) {
        Logger::sharedLogger()->info(QStringLiteral("logind refused a sleep inhibitor: %1").arg(reply.error().message()));
        return;
    }
    // Asked for while awake but answered after the sleep announcement: holding
    // it now would only hold up the sleep.
    if (_sleeping)
        return;
    // Keeping this descriptor open is what keeps the inhibitor in force.
    _inhibitor = reply.value();
}

void SleepWakeMonitor::releaseSleepInhibitor()
{
    // Closing our copy of the descriptor is what lets logind go on.
    _inhibitor = QDBusUnixFileDescriptor();
}

void SleepWakeMonitor::noteWake()
{
    if (!_watching)
        return;
    // logind's resume report went missing: the system is awake all the same.
    _sleeping = false;
    takeSleepInhibitor();
}

void SleepWakeMonitor::prepareForSleep(bool start)
{
    _sleeping = start;
    if (start) {
        emit willSleep();
    } else {
        // Requests an inhibitor for the next sleep; if one is still held, this does nothing.
        takeSleepInhibitor();
        emit didWake();
    }
}

void SleepWakeMonitor::logindRegistered()
{
    Logger::sharedLogger()->info(QStringLiteral("logind is back on the system bus"));
    // The sleep state is reset and a new inhibitor is requested from the logind that has just
    // registered.
    _sleeping = false;
    takeSleepInhibitor();
}

void SleepWakeMonitor::logindUnregistered()
{
    Logger::sharedLogger()->info(QStringLiteral("logind left the system bus; sleep inhibitor dropped"));
    releaseSleepInhibitor();
    // Once the pending request is dropped, a later reply no longer matches in inhibitReplied.
    if (_pendingInhibit) {
        _pendingInhibit->deleteLater();
        _pendingInhibit = nullptr;
    }
}

SleepWakeMonitor::WakeTimeReading SleepWakeMonitor::readWakeTime()
{
    // Copied under the lock and called outside it, so a slow test reader does not hold the lock.
    // An empty function means the real clocks.
    WakeTimeReader reader;
    {
        std::lock_guard<std::mutex> lock(readerMutex());
        reader = testReader();
    }
    return reader ? reader() : readClocks();
}

void SleepWakeMonitor::setWakeTimeReaderForTesting(WakeTimeReader reader)
{
    // Passing an empty function goes back to reading the real clocks.
    std::lock_guard<std::mutex> lock(readerMutex());
    testReader() = std::move(reader);
}
