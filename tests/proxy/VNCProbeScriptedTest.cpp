// The VNC probe against a scripted RFB server on QTcpServer: one table row per
// server behaviour.
#include "ProxyTestSupport.h"
#include "VNCProbe.h"

#include <gtest/gtest.h>

using namespace proxytest;

namespace {

// Counts reports and records didSucceed as it stood at the moment of reporting.
class CountingProbeDelegate : public VNCProbeDelegate {
public:
    void probeDidComplete(VNCProbe* probe) override
    {
        ++reports;
        succeeded = probe->didSucceed();
    }
    int reports = 0;
    bool succeeded = false;
};

// Sends the greeting on accept (each piece written apart), then each reply
// once the probe has sent the given number of bytes in all.
struct ScriptStep {
    // afterBytes is compared with the total the server has received so far, not with the bytes
    // added since the previous step.
    int afterBytes;
    QByteArray reply;
};

class ScriptedRfbServer : public QObject {
public:
    ScriptedRfbServer(QList<QByteArray> greeting, QList<ScriptStep> steps, bool closeAfterGreeting = false)
        : _greeting(std::move(greeting))
        , _steps(std::move(steps))
        , _closeAfterGreeting(closeAfterGreeting)
    {
        // The server handles only one connection: socket points at the most recent one accepted.
        QObject::connect(&server, &QTcpServer::newConnection, this, [this] {
            socket = server.nextPendingConnection();
            QObject::connect(socket, &QTcpSocket::readyRead, this, [this] { onRead(); });
            QObject::connect(socket, &QTcpSocket::disconnected, this, [this] { peerClosed = true; });
            // Each greeting piece is written and flushed on its own. Between pieces the event loop
            // turns a few times, so the probe may see a partial greeting.
            for (qsizetype i = 0; i < _greeting.size(); ++i) {
                socket->write(_greeting[i]);
                socket->flush();
                // Give the probe a chance to read the piece on its own.
                if (i + 1 < _greeting.size())
                    for (int spin = 0; spin < 5; ++spin)
                        QCoreApplication::processEvents();
            }
            if (_closeAfterGreeting)
                socket->disconnectFromHost();
        });
        server.listen(QHostAddress(QHostAddress::LocalHost), 0);
    }
    quint16 port() const { return server.serverPort(); }

    QTcpServer server;
    QTcpSocket* socket = nullptr;
    QByteArray received;
    bool peerClosed = false;

private:
    void onRead()
    {
        received += socket->readAll();
        // One read can release several steps. In split_greeting_and_types, two steps share
        // afterBytes 12, and both are written, one after the other, once the 12-byte version line
        // has arrived.
        while (!_steps.isEmpty() && received.size() >= _steps.first().afterBytes) {
            socket->write(_steps.takeFirst().reply);
        }
    }

    QList<QByteArray> _greeting;
    QList<ScriptStep> _steps;
    bool _closeAfterGreeting;
};

// The cases are filled in by position, in the order the fields are declared. refused is the only
// field with a default, so rows that omit it expect no refusal.
struct ProbeCase {
    const char* name;
    QList<QByteArray> greeting;
    QList<ScriptStep> steps;
    bool closeAfterGreeting;
    // expectations
    bool succeeds;
    QByteArray probeSends;
    int osType;
    bool dh;
    bool vnc;
    bool lion;
    QString version;
    // The server is there and refused the probe.
    bool refused = false;
};

// gtest uses PrintTo to show a failing case by its name instead of dumping its bytes.
void PrintTo(const ProbeCase& c, std::ostream* os)
{
    *os << c.name;
}

// Each int is narrowed to one char, so values up to 255 give single bytes.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out += char(v);
    return out;
}

// Security type 0 of protocol 3.3 and its reason.
const QByteArray kTooManyFailures = bytes({0, 0, 0, 0, 0, 0, 0, 26}) + "Too many security failures";

class VNCProbeScriptedTest : public ::testing::TestWithParam<ProbeCase> {
protected:
    void SetUp() override { ensureApp(); }
    void TearDown() override { drainDeferredDeletes(); }
};

} // namespace

TEST_P(VNCProbeScriptedTest, ReportsOnceWithTheServersFacts)
{
    const ProbeCase& c = GetParam();
    ScriptedRfbServer server(c.greeting, c.steps, c.closeAfterGreeting);
    CountingProbeDelegate delegate;
    // Only the silent server should ever meet the time-out.
    const bool silent = c.greeting.isEmpty();
    // The silent case gets the short time-out so it ends quickly. Every other case gets the long
    // one, so a time-out never decides its result.
    VNCProbe probe(QStringLiteral("127.0.0.1"), server.port(), nullptr, silent ? 300 : 60000);
    probe.setDelegate(&delegate);

    ASSERT_TRUE(waitFor([&] { return delegate.reports > 0; }));
    EXPECT_EQ(delegate.succeeded, c.succeeds);
    EXPECT_EQ(probe.didSucceed(), c.succeeds);
    EXPECT_EQ(probe.osType(), c.osType);
    EXPECT_EQ(probe.supportsDHAuthentication(), c.dh);
    EXPECT_EQ(probe.supportsVNCAuthentication(), c.vnc);
    EXPECT_EQ(probe.isLion(), c.lion);
    EXPECT_EQ(probe.vncVersion(), c.version);
    EXPECT_EQ(probe.wasRefused(), c.refused);
    // The exact bytes the probe sent are checked only for cases that succeed.
    if (c.succeeds) {
        // Everything the probe sent has arrived once the server saw its last byte.
        ASSERT_TRUE(waitFor([&] { return server.received.size() >= c.probeSends.size(); }));
        EXPECT_EQ(server.received, c.probeSends);
    }

    // Whatever the server does afterwards, no second report.
    if (server.socket) {
        server.socket->write("more bytes after the end");
        server.socket->disconnectFromHost();
    }
    for (int spin = 0; spin < 20; ++spin)
        QCoreApplication::processEvents();
    EXPECT_EQ(delegate.reports, 1);
}

// Each row's name becomes the test's name. In v41_answered_with_38 the probe answers with 003.008,
// yet still records the server's own version string. In v33_closes_after_greeting the probe fails
// but keeps the version it read.
INSTANTIATE_TEST_SUITE_P(
    Versions, VNCProbeScriptedTest,
    ::testing::Values(
        ProbeCase{"v33_vnc", {"RFB 003.003\n"}, {{12, bytes({0, 0, 0, 2}) + QByteArray(16, 'c')}}, false, true,
                  "RFB 003.003\n", 1, false, true, false, "RFB 003.003"},
        // TigerVNC's answer to an address it black-lists, all at once and
        // before the client's version.
        ProbeCase{"v33_blacklisted", {"RFB 003.003\n" + kTooManyFailures}, {}, false, true, "", 1, false, false,
                  false, "RFB 003.003", true},
        ProbeCase{"v33_refused_after_our_version", {"RFB 003.003\n"}, {{12, kTooManyFailures}}, false, true,
                  "RFB 003.003\n", 1, false, false, false, "RFB 003.003", true},
        ProbeCase{"v33_closes_after_greeting", {"RFB 003.003\n"}, {}, true, false, "", 1, false, false, false,
                  "RFB 003.003"},
        ProbeCase{"v37_dh", {"RFB 003.007\n"}, {{12, bytes({1, 30})}, {13, bytes({0, 2})}}, false, true,
                  "RFB 003.007\n" + bytes({30}), 2, true, false, true, "RFB 003.007"},
        ProbeCase{"v38_vnc_dh", {"RFB 003.008\n"}, {{12, bytes({2, 2, 30})}, {13, bytes({0, 1})}}, false, true,
                  "RFB 003.008\n" + bytes({30}), 1, true, true, false, "RFB 003.008"},
        ProbeCase{"v38_vnc_only", {"RFB 003.008\n"}, {{12, bytes({1, 2})}}, false, true, "RFB 003.008\n", 1,
                  false, true, false, "RFB 003.008"},
        ProbeCase{"v3889_dh", {"RFB 003.889\n"}, {{12, bytes({1, 30})}, {13, bytes({0, 0, 1, 2})}}, false, true,
                  "RFB 003.889\n" + bytes({30}), 0, true, false, false, "RFB 003.889"},
        ProbeCase{"v41_answered_with_38", {"RFB 004.001\n"}, {{12, bytes({1, 1})}}, false, true, "RFB 003.008\n",
                  -1, false, false, false, "RFB 004.001"},
        ProbeCase{"split_greeting_and_types", {"RFB 0", "03.008\n"}, {{12, bytes({2})}, {12, bytes({2, 30})},
                  {13, bytes({0, 2})}}, false, true, "RFB 003.008\n" + bytes({30}), 1, true, true, true,
                  "RFB 003.008"},
        ProbeCase{"bad_greeting", {"XFB 003.008\n"}, {}, false, false, "", -1, false, false, false, ""},
        ProbeCase{"garbage", {bytes({0x16, 0x03, 0x01, 0x00, 0xa5, 0x01, 0x00, 0x00, 0xa1, 0x03, 0x03, 0x00, 0x7f})},
                  {}, false, false, "", -1, false, false, false, ""},
        ProbeCase{"refusal", {"RFB 003.008\n"}, {{12, bytes({0, 0, 0, 0, 4}) + "nope"}}, false, true,
                  "RFB 003.008\n", 1, false, false, false, "RFB 003.008", true},
        ProbeCase{"closes_mid_greeting", {"RFB 00"}, {}, true, false, "", -1, false, false, false, ""},
        ProbeCase{"silent", {}, {}, false, false, "", -1, false, false, false, ""}),
    [](const testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.name); });

TEST(VNCProbe, NothingListeningFailsOnce)
{
    ensureApp();
    quint16 closedPort;
    {
        // The listener closes when this scope ends, leaving a port that was free a moment ago with
        // nobody listening.
        QTcpServer probePort;
        ASSERT_TRUE(probePort.listen(QHostAddress::LocalHost, 0));
        closedPort = probePort.serverPort();
    }
    CountingProbeDelegate delegate;
    VNCProbe probe(QStringLiteral("127.0.0.1"), closedPort);
    probe.setDelegate(&delegate);
    ASSERT_TRUE(waitFor([&] { return delegate.reports > 0; }));
    EXPECT_FALSE(probe.didSucceed());
    // A failed probe reports osType -1, as the failing rows of the table do.
    EXPECT_EQ(probe.osType(), -1);
    for (int spin = 0; spin < 20; ++spin)
        QCoreApplication::processEvents();
    EXPECT_EQ(delegate.reports, 1);
}
