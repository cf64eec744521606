/*
 * Tests of service discovery: an agent is given a list of service types and answers its delegate
 * with one ServiceList, while a ServiceFinder looks up one type and answers its own delegate once
 * with port, address and whether it found a match. The tests cover the plain Service records,
 * lookups with no Avahi daemon, a finder fed resolved addresses by hand, and lookups against a
 * real avahi-daemon in a network namespace. ServiceFinder::timings() is process-wide, so tests
 * that change it put the defaults back. Log checks count only text written after a mark taken just
 * before the action.
 */
#include "ServiceDiscoveryAgent.h"
#include "VNCService.h"

#include "AvahiNamespace.h"
#include "ForeignListener.h"
#include "Logger.h"
#include "QtTestApp.h"

#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTest>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <optional>

using corvane::test::AvahiNamespace;
using corvane::test::ForeignListener;
using corvane::test::NetworkNamespace;
using corvane::test::PrivateSystemBus;

namespace {

// Keeps every report and the thread it came on, so tests can count reports and check where they
// were delivered.
class Recorder : public ServiceDiscoveryDelegate {
public:
    void discoveredServices(const ServiceList& services) override
    {
        reports.append(services);
        threads.append(QThread::currentThread());
    }
    QList<ServiceList> reports;
    QList<QThread*> threads;
};

// Returns the first service of the given type, or null when there is none; tests use it because a
// report's order is not checked.
std::shared_ptr<Service> ofType(const ServiceList& list, std::int32_t type)
{
    for (const auto& s : list)
        if (s->serviceType() == type)
            return s;
    return nullptr;
}

// Counts text in the shared log only past offset from, so lines left by earlier tests in the same
// process do not count.
qsizetype logCount(qsizetype from, const QString& text)
{
    return Logger::sharedLogger()->logText().mid(from).count(text);
}

TEST(Service, RecordsAndBonjourTypes)
{
    // Types without a Bonjour descriptor, such as 7 or -1, fall back to "_unknown._tcp".
    EXPECT_EQ(Service::serviceDescriptorForType(ServiceTypeVNC), QStringLiteral("_rfb._tcp"));
    EXPECT_EQ(Service::serviceDescriptorForType(ServiceTypeSSH), QStringLiteral("_ssh._tcp"));
    EXPECT_EQ(Service::serviceDescriptorForType(7), QStringLiteral("_unknown._tcp"));
    EXPECT_EQ(Service::serviceDescriptorForType(-1), QStringLiteral("_unknown._tcp"));
    const Service s;
    EXPECT_TRUE(s.name().isNull());
    EXPECT_EQ(s.port(), 0);
    EXPECT_TRUE(s.ip().isNull());
    EXPECT_EQ(s.serviceType(), 0);
    const VNCService v;
    EXPECT_EQ(v.serviceType(), ServiceTypeVNC);
    // A VNCService starts with an empty, non-null version string, which is what a found service
    // with no version reports.
    EXPECT_EQ(v.version(), QStringLiteral(""));
    EXPECT_FALSE(v.version().isNull());
    EXPECT_EQ(v.computerType(), 0);
    EXPECT_FALSE(v.supportsDHAuthentication());
}

// Without a daemon the finder cannot browse, and nothing will come: it answers
// at once, not at its lookup timer (set here far beyond the test's deadline).
TEST(ServiceDiscovery, WithoutAvahiTheAnswerComesWithoutTheTimer)
{
    corvane::test::qtTestApp();
    // With an hour's timeout, a report within the 30-second wait below can only come from the
    // no-Avahi path, never from the timer.
    ServiceFinder::timings().lookupTimeout = std::chrono::hours(1);
    // No bus at all; then a bus of our own with no Avahi daemon on it.
    for (bool bus : {false, true}) {
        SCOPED_TRACE(bus ? "a bus without Avahi" : "no bus");
        // Both rounds point the system bus at the private bus's address; in the first round no bus
        // is made there, so connecting fails.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", PrivateSystemBus::address().c_str(), 1);
        std::optional<PrivateSystemBus> systemBus;
        if (bus)
            systemBus.emplace();
        const qsizetype mark = Logger::sharedLogger()->logText().size();
        ServiceDiscoveryAgent agent;
        Recorder recorder;
        agent.setDelegate(&recorder);
        agent.discoverServices({ServiceTypeVNC, ServiceTypeSSH});
        ASSERT_TRUE(QTest::qWaitFor([&] { return !recorder.reports.isEmpty(); }, 30000));
        EXPECT_EQ(recorder.reports.size(), 1);
        EXPECT_TRUE(recorder.reports[0].isEmpty());
        // Two types were asked for, so two lookups each log the end once; a count of 2 for the
        // timeout line would mean the timer answered instead.
        EXPECT_EQ(logCount(mark, QStringLiteral("Service lookup ended without Avahi.")), 2);
        EXPECT_EQ(logCount(mark, QStringLiteral("Service lookup timed out.")), 0);
        if (bus) {
            EXPECT_EQ(logCount(mark, QStringLiteral("Avahi is not available: Daemon not running")), 2);
        }
    }
    // Puts the default timings back, since later tests in this process rely on them.
    ServiceFinder::timings() = ServiceFinderTimings{};
}

// No Avahi daemon is an ordinary set-up that every lookup meets again: the
// console says so once, as information, and the log at every lookup.
TEST(ServiceDiscovery, AMissingAvahiIsToldOnceAsInformation)
{
    corvane::test::qtTestApp();
    ServiceFinder::timings().lookupTimeout = std::chrono::hours(1);
    PrivateSystemBus systemBus;
    const qsizetype mark = Logger::sharedLogger()->logText().size();
    // Stderr is captured to see what reaches the console across three lookups of two types each.
    testing::internal::CaptureStderr();
    for (int signIn = 0; signIn < 3; ++signIn) {
        ServiceDiscoveryAgent agent;
        Recorder recorder;
        agent.setDelegate(&recorder);
        agent.discoverServices({ServiceTypeVNC, ServiceTypeSSH});
        // Leaving the loop on a timeout still lets the capture below end and the assertions report
        // what was seen.
        if (!QTest::qWaitFor([&] { return !recorder.reports.isEmpty(); }, 30000))
            break;
    }
    const QString console = QString::fromStdString(testing::internal::GetCapturedStderr());
    const QStringList said = console.split(QLatin1Char('\n')).filter(QStringLiteral("Avahi is not available"));
    ASSERT_EQ(said.size(), 1) << console.toStdString();
    EXPECT_TRUE(said[0].contains(QStringLiteral("INFO: Service discovery: Avahi is not available: Daemon not running")))
        << console.toStdString();
    // Three lookups of two types give 6 log lines, though the console said it once.
    EXPECT_EQ(logCount(mark, QStringLiteral("Avahi is not available: Daemon not running")), 6);
    ServiceFinder::timings() = ServiceFinderTimings{};
}

TEST(ServiceDiscovery, NoTypesStartNothingAndReportNothing)
{
    corvane::test::qtTestApp();
    ServiceDiscoveryAgent agent;
    Recorder recorder;
    agent.setDelegate(&recorder);
    const qsizetype mark = Logger::sharedLogger()->logText().size();
    // An empty type list starts no lookup: even after pending events run there is no report, no
    // findService log line and no requested service.
    agent.discoverServices({});
    QCoreApplication::processEvents();
    EXPECT_TRUE(recorder.reports.isEmpty());
    EXPECT_EQ(logCount(mark, QStringLiteral("findService with type=")), 0);
    EXPECT_EQ(agent.requestedServiceCount(), 0);
}

TEST(ServiceFinder, AnswersOnceWithTheFirstLocalMatch)
{
    corvane::test::qtTestApp();
    struct Answers : ServiceFinderDelegate {
        void networkServiceOfType(std::int32_t type, std::int32_t port, const QString& address, bool found,
                                  ServiceFinder*) override
        {
            log.append(QStringLiteral("%1 %2 %3 %4").arg(type).arg(port).arg(address).arg(found));
        }
        QStringList log;
    } answers;
    // Builds the raw sockaddr_in bytes a resolver hands over, with the port in network byte order.
    auto raw4 = [](const char* ip, uint16_t port) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        inet_pton(AF_INET, ip, &sin.sin_addr);
        return QByteArray(reinterpret_cast<const char*>(&sin), sizeof sin);
    };
    // The service's listener, of this user.
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
    const quint16 port = listener.serverPort();
    ServiceFinder finder;
    finder.setDelegate(&answers);
    // Another host's service resolves first: no answer from it.
    finder.netServiceDidResolveAddress({raw4("192.0.2.77", 5900)});
    EXPECT_TRUE(answers.log.isEmpty());
    // This machine's loopback address is one of its interface addresses.
    finder.netServiceDidResolveAddress({raw4("127.0.0.1", port)});
    // The answer reads type, port, address and found flag; for this finder, which was never given
    // a type, the type is 0.
    EXPECT_EQ(answers.log, QStringList{QStringLiteral("0 %1 127.0.0.1 1").arg(port)});
    // After the first answer, neither a failed resolve nor an empty one produces another.
    finder.netServiceDidNotResolve();
    finder.netServiceDidResolveAddress({});
    EXPECT_EQ(answers.log.size(), 1) << "a finder answers once";

    ServiceFinder notFoundFirst;
    notFoundFirst.setDelegate(&answers);
    // An empty address list answers as not found, with port 0 and an empty address (hence two
    // spaces); the later local address is then ignored.
    notFoundFirst.netServiceDidResolveAddress({});
    notFoundFirst.netServiceDidResolveAddress({raw4("127.0.0.1", 5900)});
    EXPECT_EQ(answers.log.size(), 2);
    EXPECT_EQ(answers.log[1], QStringLiteral("0 0  0"));
    EXPECT_TRUE(ServiceFinder::getLocalIPAddresses().contains(QStringLiteral("127.0.0.1")));
}

// Each case runs a real avahi-daemon on a private system bus inside a network
// namespace of its own, with services published by avahi-publish.
class AvahiDiscovery : public testing::Test {
protected:
    void SetUp() override
    {
        if (!NetworkNamespace::available())
            GTEST_SKIP() << "needs root to make a network namespace";
        app = corvane::test::qtTestApp();
        avahi.emplace();
        // Starts each case from default timings whatever an earlier test left set.
        ServiceFinder::timings() = ServiceFinderTimings{};
        agent.setDelegate(&recorder);
    }
    void TearDown() override { ServiceFinder::timings() = ServiceFinderTimings{}; }

    // Waits up to a minute for at least n reports, processing events meanwhile.
    bool waitForReports(qsizetype n) { return QTest::qWaitFor([&] { return recorder.reports.size() >= n; }, 60000); }

    // A listener of this user at port, inside the namespace: a service counts
    // only with one.
    void listen(quint16 port, const QHostAddress& address = QHostAddress::AnyIPv4)
    {
        // Listeners are kept in the fixture so they stay open until the case ends.
        listeners.push_back(std::make_unique<QTcpServer>());
        ASSERT_TRUE(listeners.back()->listen(address, port)) << port;
    }

    QCoreApplication* app = nullptr;
    std::vector<std::unique_ptr<QTcpServer>> listeners;
    std::optional<AvahiNamespace> avahi;
    Recorder recorder;
    ServiceDiscoveryAgent agent;
};

TEST_F(AvahiDiscovery, FindsTheLocalVNCService)
{
    // The listener comes before the publication, since a service counts only with a listener of
    // this user at its port.
    listen(5907);
    avahi->publishService("Corvane Test Screen", "_rfb._tcp", 5907);
    agent.discoverServices({ServiceTypeVNC});
    ASSERT_TRUE(waitForReports(1));
    ASSERT_EQ(recorder.reports[0].size(), 1);
    auto vnc = std::dynamic_pointer_cast<VNCService>(recorder.reports[0][0]);
    ASSERT_TRUE(vnc);
    EXPECT_EQ(vnc->serviceType(), ServiceTypeVNC);
    EXPECT_EQ(vnc->port(), 5907);
    EXPECT_EQ(vnc->ip(), QString::fromLatin1(AvahiNamespace::kAddressA));
    EXPECT_EQ(vnc->version(), QStringLiteral(""));
    // The report must come on the application's main thread.
    EXPECT_EQ(recorder.threads[0], app->thread());
}

TEST_F(AvahiDiscovery, FindsVNCAndSSHInOneReport)
{
    listen(5901);
    listen(2222);
    avahi->publishService("Corvane Test Screen", "_rfb._tcp", 5901);
    avahi->publishService("Corvane Test Shell", "_ssh._tcp", 2222);
    const qsizetype mark = Logger::sharedLogger()->logText().size();
    agent.discoverServices({ServiceTypeVNC, ServiceTypeSSH});
    ASSERT_TRUE(waitForReports(1));
    const ServiceList& found = recorder.reports[0];
    ASSERT_EQ(found.size(), 2);
    auto vnc = ofType(found, ServiceTypeVNC);
    auto ssh = ofType(found, ServiceTypeSSH);
    ASSERT_TRUE(vnc && ssh);
    EXPECT_TRUE(std::dynamic_pointer_cast<VNCService>(vnc));
    EXPECT_FALSE(std::dynamic_pointer_cast<VNCService>(ssh));
    EXPECT_EQ(vnc->port(), 5901);
    EXPECT_EQ(ssh->port(), 2222);
    EXPECT_EQ(ssh->ip(), QString::fromLatin1(AvahiNamespace::kAddressA));
    // Both finders' timers still fire later; they must not report again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return logCount(mark, QStringLiteral("Service lookup timed out.")) == 2; }, 60000));
    // Delivers any report the timers may have queued before the count is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(recorder.reports.size(), 1);
}

TEST_F(AvahiDiscovery, AServiceOfAnotherHostIsIgnored)
{
    // Even with a listener of ours at the port here.
    listen(5900);
    listen(22);
    // Published under another host name and address, the VNC service is dropped although a
    // listener of ours holds port 5900 here.
    avahi->publishServiceOfOtherHost("Other Screen", "_rfb._tcp", 5900, "corvane-other.local", "10.77.0.99");
    avahi->publishService("Corvane Test Shell", "_ssh._tcp", 22);
    agent.discoverServices({ServiceTypeVNC, ServiceTypeSSH});
    ASSERT_TRUE(waitForReports(1));
    ASSERT_EQ(recorder.reports[0].size(), 1);
    EXPECT_EQ(recorder.reports[0][0]->serviceType(), ServiceTypeSSH);
    EXPECT_EQ(recorder.reports[0][0]->port(), 22);
}

TEST_F(AvahiDiscovery, NothingFoundWithinTheTimers)
{
    // A 500 ms timeout lets both finders end at their timers; each then logs the timeout and a
    // not-found result.
    ServiceFinder::timings().lookupTimeout = std::chrono::milliseconds(500);
    const qsizetype mark = Logger::sharedLogger()->logText().size();
    agent.discoverServices({ServiceTypeVNC, ServiceTypeSSH});
    ASSERT_TRUE(waitForReports(1));
    EXPECT_TRUE(recorder.reports[0].isEmpty());
    EXPECT_EQ(logCount(mark, QStringLiteral("Service lookup timed out.")), 2);
    EXPECT_EQ(logCount(mark, QStringLiteral("wasFound:0")), 2);
}

TEST_F(AvahiDiscovery, ADiscoveryNeverCountsTheAnswersOfAnEarlierOne)
{
    listen(5900);
    avahi->publishService("Corvane Test Screen", "_rfb._tcp", 5900);
    const qsizetype mark = Logger::sharedLogger()->logText().size();
    // The second discovery starts before the first has answered, so the only report must come from
    // the VNC lookup.
    agent.discoverServices({ServiceTypeSSH}); // nothing to find: answers at its timer
    agent.discoverServices({ServiceTypeVNC});
    ASSERT_TRUE(waitForReports(1));
    ASSERT_EQ(recorder.reports[0].size(), 1);
    EXPECT_EQ(recorder.reports[0][0]->serviceType(), ServiceTypeVNC);
    // Once both finders' timers have fired, the earlier finder's late answer must
    // not have produced a second report.
    ASSERT_TRUE(QTest::qWaitFor([&] { return logCount(mark, QStringLiteral("Service lookup timed out.")) == 2; }, 60000));
    QCoreApplication::processEvents();
    EXPECT_EQ(recorder.reports.size(), 1);
    // The SSH finder's answer at its timer belongs to the earlier discovery and is logged as
    // ignored exactly once.
    EXPECT_EQ(logCount(mark, QStringLiteral("Ignoring the answer of an earlier service discovery")), 1);
}

// A service on this host counts only when the listeners that would take its
// connections (at its address, and at 127.0.0.1 where the proxy goes) are this
// user's or root's. The other user plays the attacker: it listens first and
// publishes the service itself.
struct OwnerRow {
    // Names the row in the test name and in printed failures.
    const char* name;
    // Where the other user listens ("" for nowhere) and where we do.
    const char* foreignAddress;
    // Where this user listens, "" for nowhere.
    const char* ownAddress;
    // The address whose listener is blamed, and the end of the log line; "" when found.
    const char* blamed;
    // Expected end of the log line; "UID" in it becomes the other user's uid.
    const char* reason;
};

// Lets gtest print a row by its name instead of its raw bytes.
void PrintTo(const OwnerRow& row, std::ostream* os)
{
    *os << row.name;
}

// Runs the Avahi fixture once per OwnerRow.
class AvahiListenerOwner : public AvahiDiscovery, public testing::WithParamInterface<OwnerRow> {};

TEST_P(AvahiListenerOwner, OnlyAListenerOfThisUserOrRootCounts)
{
    // The bus takes clients of real accounts only: the other user is "nobody".
    const std::optional<unsigned> nobody = ForeignListener::nobodyUid();
    if (!ForeignListener::available() || !nobody)
        GTEST_SKIP() << "needs root and a \"nobody\" account to play another user";
    const OwnerRow& row = GetParam();
    // One fixed port shared by the other user's listener, ours and the published service.
    constexpr quint16 kPort = 5909;
    std::optional<ForeignListener> foreign;
    if (*row.foreignAddress)
        foreign.emplace(row.foreignAddress, kPort, ForeignListener::Accept::AtOnce, nobody);
    if (*row.ownAddress)
        listen(kPort, QHostAddress(QString::fromLatin1(row.ownAddress)));
    // When the other user listens, the service is published as that user; otherwise as this user.
    avahi->publishService("Corvane Test Screen", "_rfb._tcp", kPort,
                          foreign ? std::optional<unsigned>(foreign->uid()) : std::nullopt);

    // The finder itself, its timer out of the way: the refusal is seen in the
    // log, then the finder is ended by hand.
    ServiceFinder::timings().lookupTimeout = std::chrono::minutes(10);
    struct Answers : ServiceFinderDelegate {
        void networkServiceOfType(std::int32_t, std::int32_t port, const QString& address, bool found,
                                  ServiceFinder*) override
        {
            log.append(QStringLiteral("%1 %2 %3").arg(port).arg(address).arg(found));
        }
        QStringList log;
    } answers;
    const qsizetype mark = Logger::sharedLogger()->logText().size();
    ServiceFinder finder;
    finder.setDelegate(&answers);
    finder.findService(ServiceTypeVNC);
    // With nothing blamed the finder must answer found at the namespace address and port.
    if (!*row.blamed) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !answers.log.isEmpty(); }, 60000));
        EXPECT_EQ(answers.log, QStringList{QStringLiteral("%1 %2 1").arg(kPort).arg(QLatin1String(AvahiNamespace::kAddressA))});
        return;
    }
    const QString reason = QString::fromLatin1(row.reason)
                               .replace(QStringLiteral("UID"), QString::number(foreign ? foreign->uid() : 0));
    const QString line = QStringLiteral("Ignoring the service at %1:%2: %3").arg(QLatin1String(row.blamed)).arg(kPort).arg(reason);
    ASSERT_TRUE(QTest::qWaitFor([&] { return logCount(mark, line) == 1; }, 60000)) << line.toStdString();
    EXPECT_TRUE(answers.log.isEmpty());
    // Ends the lookup by hand in place of the far-off timer; the answer is not found, with port 0
    // and an empty address.
    finder.serviceLookupTimeout();
    EXPECT_EQ(answers.log, QStringList{QStringLiteral("0  0")});
    if (foreign) {
        EXPECT_TRUE(foreign->finished().empty()) << "nothing connected to it";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AvahiListenerOwner,
    testing::Values(
        OwnerRow{"Ours", "", "0.0.0.0", "", ""},
        OwnerRow{"AnotherUsers", "0.0.0.0", "", AvahiNamespace::kAddressA,
                 "its listener belongs to user UID, not to this user or root"},
        OwnerRow{"AnotherUsersDualStack", "::", "", AvahiNamespace::kAddressA,
                 "its listener belongs to user UID, not to this user or root"},
        OwnerRow{"Nobodys", "", "", AvahiNamespace::kAddressA, "nothing listens there"},
        OwnerRow{"OursButAnotherUsersOnLoopback", "127.0.0.1", AvahiNamespace::kAddressA, "127.0.0.1",
                 "its listener belongs to user UID, not to this user or root"}),
    [](const testing::TestParamInfo<OwnerRow>& info) { return std::string(info.param.name); });

} // namespace
