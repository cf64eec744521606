// Whose server a connection reached: real listeners of this user and of
// another uid, on IPv4, dual-stack IPv6 and IPv6 loopback, the connection
// taken by the server or still waiting in its queue.
#include "ProxyTestSupport.h"
#include "VNCProbe.h"

#include "ForeignListener.h"
#include "Logger.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace proxytest;
using corvane::test::ForeignListener;

namespace {

struct OwnerRow {
    const char* name;
    bool foreign;
    const char* listenAddress;
    const char* connectAddress;
    // The server has taken the connection before it is judged.
    bool taken;
};

void PrintTo(const OwnerRow& row, std::ostream* os)
{
    *os << row.name;
}

class ServerOwner : public testing::TestWithParam<OwnerRow> {
protected:
    void SetUp() override { ensureApp(); }
    void TearDown() override { drainDeferredDeletes(); }
};

TEST_P(ServerOwner, OnlyThisUsersOrRootsServerPasses)
{
    const OwnerRow& row = GetParam();
    if (row.foreign && !ForeignListener::available())
        GTEST_SKIP() << "needs root to run a listener as another user";
    std::optional<ForeignListener> foreign;
    QTcpServer own;
    quint16 port = 0;
    if (row.foreign) {
        foreign.emplace(row.listenAddress, 0,
                        row.taken ? ForeignListener::Accept::AtOnce : ForeignListener::Accept::WhenReleased);
        port = foreign->port();
    } else {
        // Qt's Any listens on both families, as the other user's "::" does.
        const QString address = QString::fromLatin1(row.listenAddress);
        ASSERT_TRUE(own.listen(address == QLatin1String("::") ? QHostAddress(QHostAddress::Any) : QHostAddress(address), 0));
        if (!row.taken)
            own.pauseAccepting();
        port = own.serverPort();
    }

    RecordingConnectionDelegate events;
    TCPConnection connection(QString::fromLatin1(row.connectAddress), port);
    connection.setDelegate(&events);
    ASSERT_TRUE(waitFor([&] { return events.count("open") == 1; }));
    if (row.taken) {
        // Ours is taken once Qt has accepted it; the other user's greets when it has.
        ASSERT_TRUE(waitFor([&] { return foreign ? events.received.size() > 0 : own.hasPendingConnections(); }));
    }

    std::optional<unsigned> owner;
    EXPECT_EQ(connection.serverIsOwnOrRoot(&owner), !row.foreign);
    EXPECT_EQ(owner, std::optional<unsigned>(row.foreign ? foreign->uid() : unsigned(geteuid())));
    connection.invalidate();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ServerOwner,
    testing::Values(OwnerRow{"OursIPv4Taken", false, "127.0.0.1", "127.0.0.1", true},
                    OwnerRow{"OursIPv4Queued", false, "127.0.0.1", "127.0.0.1", false},
                    OwnerRow{"OursDualStackTaken", false, "::", "127.0.0.1", true},
                    OwnerRow{"OursDualStackQueued", false, "::", "127.0.0.1", false},
                    OwnerRow{"OursIPv6Taken", false, "::1", "::1", true},
                    OwnerRow{"OursIPv6Queued", false, "::1", "::1", false},
                    OwnerRow{"AnotherUsersIPv4Taken", true, "127.0.0.1", "127.0.0.1", true},
                    OwnerRow{"AnotherUsersIPv4Queued", true, "127.0.0.1", "127.0.0.1", false},
                    OwnerRow{"AnotherUsersDualStackTaken", true, "::", "127.0.0.1", true},
                    OwnerRow{"AnotherUsersDualStackQueued", true, "::", "127.0.0.1", false},
                    OwnerRow{"AnotherUsersIPv6Taken", true, "::1", "::1", true},
                    OwnerRow{"AnotherUsersIPv6Queued", true, "::1", "::1", false}),
    [](const testing::TestParamInfo<OwnerRow>& info) { return std::string(info.param.name); });

class CountingProbeDelegate : public VNCProbeDelegate {
public:
    void probeDidComplete(VNCProbe*) override { ++reports; }
    int reports = 0;
};

} // namespace

// The probe's first step is the server's greeting, and its answer repeats the
// version: neither happens with another user's server at the port.
TEST(ServerOwnerProbe, TheProbeLeavesAnotherUsersServerAtOnce)
{
    ensureApp();
    if (!ForeignListener::available())
        GTEST_SKIP() << "needs root to run a listener as another user";
    ForeignListener attacker("127.0.0.1");
    const qsizetype logFrom = Logger::sharedLogger()->logText().size();
    CountingProbeDelegate delegate;
    VNCProbe probe(QStringLiteral("127.0.0.1"), attacker.port(), nullptr, 600000);
    probe.setDelegate(&delegate);
    ASSERT_TRUE(waitFor([&] { return delegate.reports > 0; }));
    EXPECT_FALSE(probe.didSucceed());
    EXPECT_EQ(probe.vncVersion(), QString());
    EXPECT_EQ(Logger::sharedLogger()->logText().mid(logFrom).count(
                  QStringLiteral("VNCProbe: the server at port %1 belongs to user %2, not to this user or root")
                      .arg(attacker.port())
                      .arg(attacker.uid())),
              1);
    ASSERT_TRUE(waitFor([&] { return attacker.finished().size() == 1; })) << attacker.outputText();
    EXPECT_EQ(attacker.finished()[0], 0);
    EXPECT_EQ(delegate.reports, 1);
    drainDeferredDeletes();
}
