// A connection to a discovered service that has no address yet: Avahi
// resolves it first. A real avahi-daemon on a private bus inside a network
// namespace of the test's own; the service and its listener live there.
#include "ProxyTestSupport.h"
#include "Service.h"

#include "AvahiNamespace.h"

#include <gtest/gtest.h>

#include <optional>

using namespace proxytest;
using corvane::test::AvahiNamespace;
using corvane::test::NetworkNamespace;

namespace {

std::unique_ptr<TCPConnection> connectTo(const char* name, int timeOutMs, RecordingConnectionDelegate& delegate)
{
    Service service;
    service.setName(QString::fromLatin1(name));
    service.setServiceType(ServiceTypeVNC);
    auto connection = std::make_unique<TCPConnection>(service, timeOutMs);
    connection->setDelegate(&delegate);
    return connection;
}

} // namespace

// Without a daemon there is nothing to resolve with: opening fails at once.
TEST(TCPConnectionService, WithoutAvahiOpeningFails)
{
    ensureApp();
    setenv("DBUS_SYSTEM_BUS_ADDRESS", AvahiNamespace::systemBusAddress().c_str(), 1);
    RecordingConnectionDelegate delegate;
    auto connection = connectTo("Corvane Test Screen", 60000, delegate);
    ASSERT_TRUE(waitFor([&] { return !delegate.events.empty(); }));
    EXPECT_EQ(delegate.events, std::vector<std::string>{"failOpening"});
}

TEST(TCPConnectionService, ResolvesThenConnectsOrTimesOut)
{
    if (!NetworkNamespace::available())
        GTEST_SKIP() << "needs root to make a network namespace";
    ensureApp();
    std::optional<AvahiNamespace> avahi;
    ASSERT_NO_THROW(avahi.emplace());

    // The service's listener, on the namespace's own address.
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress(QString::fromLatin1(AvahiNamespace::kAddressA)), 0));
    int accepted = 0;
    QObject::connect(&listener, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* s = listener.nextPendingConnection()) {
            ++accepted;
            s->write("RFB 003.008\n");
        }
    });
    avahi->publishService("Corvane Test Screen", "_rfb._tcp", listener.serverPort());

    {
        RecordingConnectionDelegate delegate;
        auto connection = connectTo("Corvane Test Screen", 60000, delegate);
        ASSERT_TRUE(waitFor([&] { return delegate.received == "RFB 003.008\n"; }, 60000));
        EXPECT_EQ(delegate.events, (std::vector<std::string>{"open", "data"}));
        EXPECT_EQ(connection->remotePort(), listener.serverPort());
        EXPECT_EQ(accepted, 1);
        connection->setDelegate(nullptr);
    }
    {
        // A name nobody published: the time-out ends it.
        RecordingConnectionDelegate delegate;
        auto connection = connectTo("Nobody Here", 300, delegate);
        ASSERT_TRUE(waitFor([&] { return !delegate.events.empty(); }, 60000));
        EXPECT_EQ(delegate.events, std::vector<std::string>{"failOpening"});
    }
    drainDeferredDeletes();
}
