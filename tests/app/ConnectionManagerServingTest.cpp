// The signed-in controller serving the account's viewers beyond the plain
// path: the installed-application list reaching the viewer engine (through
// ejabberd, which routes iqs with several children that prosody refuses), a
// viewer that goes away while the proxy still waits for the VNC server, and a
// flood of status updates from another resource of the account.

#include "ControllerTestSupport.h"

#include "ChildProcess.h"
#include "EjabberdServer.h"
#include "JingleClient.h"
#include "TcpClient.h"
#include "VNCService.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <sstream>

using namespace corvane::test;
using namespace std::chrono_literals;

namespace {

const QString kViewer1 = QStringLiteral("alice@localhost/CorvaneConnect.LINUX.VIEW0001");
const QString kViewer2 = QStringLiteral("alice@localhost/CorvaneConnect.LINUX.VIEW0002");

// The account's viewer engine of the tunnel tests, in its own process, opening a
// tunnel to hostJid through the server's plain client port (STARTTLS).
std::unique_ptr<ChildProcess> startViewer(std::uint16_t c2sPort, const char* resource, const QString& hostJid)
{
    auto viewer = std::make_unique<ChildProcess>(
        std::vector<std::string>{CORVANE_E2E_PEER, "alice@localhost", ControllerProsody::kPassword, resource,
                                 hostJid.toStdString()},
        std::vector<std::string>{"CORVANE_XMPP_PORT=" + std::to_string(c2sPort)});
    viewer->start();
    return viewer;
}

// The local port where the viewer's tunnel waits for its one client.
quint16 viewerPort(ChildProcess& viewer)
{
    quint16 port = 0;
    const bool listening = QTest::qWaitFor(
        [&] {
            const std::string out = viewer.outputText();
            const auto at = out.find("listening 1 ");
            if (at == std::string::npos)
                return false;
            port = quint16(std::stoi(out.substr(at + 12)));
            return true;
        },
        60000);
    EXPECT_TRUE(listening) << viewer.outputText();
    return port;
}

// A VNC server stand-in on 127.0.0.1 that greets with the RFB version. While
// held, its accept queue is full (listen backlog 0, one connection parked), so
// a new connection stays unanswered in the kernel until released.
class GreetingServer {
public:
    GreetingServer()
    {
        _server.setListenBacklogSize(0);
        EXPECT_TRUE(_server.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));
        QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
            while (QTcpSocket* s = _server.nextPendingConnection()) {
                s->write("RFB 003.008\n");
                ++_greeted;
            }
        });
    }
    quint16 port() const { return _server.serverPort(); }
    int greeted() const { return _greeted; }
    // Returns once the parked connection fills the accept queue.
    bool hold()
    {
        _server.pauseAccepting();
        _parked.connectToHost(QStringLiteral("127.0.0.1"), port());
        return _parked.waitForConnected(30000);
    }
    void release() { _server.resumeAccepting(); }

private:
    QTcpServer _server;
    QTcpSocket _parked;
    int _greeted = 0;
};

// The application list's test folder: real desktop entries.
void installApplications(SettingsTestRoot& root, const QStringList& names)
{
    QDir().mkpath(root.path("data/applications"));
    QDir().mkpath(root.path("nodata"));
    setenv("XDG_DATA_HOME", qPrintable(root.path("data")), 1);
    setenv("XDG_DATA_DIRS", qPrintable(root.path("nodata")), 1);
    for (const QString& name : names)
        root.writeFile(QStringLiteral("data/applications/%1.desktop").arg(name),
                       "[Desktop Entry]\nType=Application\nName=" + name.toUtf8() + "\nExec=true\n");
}

// Signs the controller in (the stand-in Screen Sharing reports the VNC server
// running; discovery finds nothing) and points its proxies at vncPort.
void signIn(ControllerWorld& world, quint16 vncPort)
{
    world.setScreenSharingRunning(true);
    ConnectionManager* cm = world.controller();
    cm->userRequestedConnectionStateChange();
    ASSERT_TRUE(QTest::qWaitFor([&] { return cm->getJingleLoginState() == 1 && !cm->fullJid().isNull(); }, 90000))
        << world.log().toStdString();
    ASSERT_NE(cm->listeningServerProxy(), nullptr);
    // The fallback record names port 5900, which may be anybody's here: the
    // proxies (this one and the ones armed later) relay to the test's server.
    auto vnc = std::make_shared<VNCService>();
    vnc->setName(QStringLiteral("localhost"));
    vnc->setIp(QStringLiteral("127.0.0.1"));
    vnc->setPort(vncPort);
    vnc->setServiceType(ServiceTypeVNC);
    world.om->setVncService(vnc);
    cm->listeningServerProxy()->setServerPort(vncPort);
}

// ejabberd routes the host's application list (one iq carrying an entry per
// application) to the viewer, whose engine reports it with the names the host
// gave each installed entry.
TEST(ServingClients, TheViewerReceivesTheApplicationListWhenItsTunnelIsAccepted)
{
    ControllerWorld world;
    ScopedEnv iceLocal("CORVANE_ICE_LOCAL_ADDRESSES", "127.0.0.1");
    ScopedEnv iceNoServers("CORVANE_ICE_NO_SERVERS", "1");
    TestCA::instance();
    EjabberdServer ejabberd(EjabberdOptions{.accounts = {{ControllerProsody::kUser, ControllerProsody::kPassword}}});
    ASSERT_NO_THROW(ejabberd.start());
    ScopedEnv host("CORVANE_XMPP_HOST", "127.0.0.1");
    ScopedEnv port("CORVANE_XMPP_PORT", std::to_string(ejabberd.directTlsPort()).c_str());
    installApplications(world.root, {QStringLiteral("Safari"), QStringLiteral("Text Edit"), QStringLiteral("Terminal")});
    GreetingServer vnc;

    ConnectionManager* cm = world.controller();
    ASSERT_TRUE(QTest::qWaitFor([&] { return cm->applicationListBuilt().isKnown(); }, 60000));
    const QStringList paths = cm->applicationList()->applications();
    ASSERT_EQ(paths.size(), 3);
    signIn(world, vnc.port());
    if (HasFatalFailure())
        return;

    const std::unique_ptr<ChildProcess> viewer = startViewer(ejabberd.c2sPort(), "VIEW0001", cm->fullJid());
    const quint16 viewerLocal = viewerPort(*viewer);
    ASSERT_NE(viewerLocal, 0);
    QTcpSocket client;
    client.connectToHost(QStringLiteral("127.0.0.1"), viewerLocal);
    ASSERT_TRUE(QTest::qWaitFor([&] { return client.bytesAvailable() >= 12; }, 90000))
        << viewer->outputText() << world.log().toStdString();
    EXPECT_EQ(client.read(12), QByteArray("RFB 003.008\n"));

    std::ostringstream expected;
    expected << "applist " << cm->fullJid().toStdString() << " 3";
    for (const QString& path : paths) {
        const QString name = JingleClient::applicationDisplayName(path);
        expected << "\napp " << name.toStdString() << "|" << name.toLower().toStdString();
    }
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return viewer->outputText().find(expected.str()) != std::string::npos; }, 60000))
        << "expected:\n" << expected.str() << "\nviewer:\n" << viewer->outputText();
    // Each name is one of the installed entries.
    for (const char* name : {"Safari", "Text Edit", "Terminal"})
        EXPECT_NE(viewer->outputText().find(std::string("app ") + name), std::string::npos) << name;
    EXPECT_EQ(ejabberd.logText().find("Incorrect number of children"), std::string::npos);
}

// A viewer that goes away while the proxy still waits for the VNC server to
// answer: the proxy is dropped with a log line, and the next viewer is served.
TEST(ServingClients, AViewerLeavingBeforeTheVNCServerAnswersLeavesNothingBehind)
{
    ControllerWorld world;
    ScopedEnv iceLocal("CORVANE_ICE_LOCAL_ADDRESSES", "127.0.0.1");
    ScopedEnv iceNoServers("CORVANE_ICE_NO_SERVERS", "1");
    ControllerProsody prosody;
    GreetingServer vnc;
    signIn(world, vnc.port());
    if (HasFatalFailure())
        return;
    ConnectionManager* cm = world.controller();
    ASSERT_TRUE(vnc.hold());

    const std::unique_ptr<ChildProcess> viewer = startViewer(prosody.server->c2sPort(), "VIEW0001", cm->fullJid());
    const quint16 viewerLocal = viewerPort(*viewer);
    ASSERT_NE(viewerLocal, 0);
    auto client = std::make_unique<TcpClient>();
    ASSERT_TRUE(client->connect(viewerLocal));
    // The tunnel is accepted and its local end reaches the proxy, which now
    // dials the VNC server that does not answer.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            ServerProxy* p = cm->activeServerProxies().value(kViewer1);
            return p && p->isExternallyConnected();
        },
        90000))
        << viewer->outputText() << world.log().toStdString();
    QPointer<ServerProxy> first = cm->activeServerProxies().value(kViewer1);
    EXPECT_EQ(vnc.greeted(), 0);

    // The viewer application quits: its engine ends the session.
    client.reset();
    viewer->terminate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return cm->activeServerProxies().isEmpty(); }, 90000))
        << viewer->outputText() << world.log().toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return first.isNull(); }, 30000)) << "the closed proxy is released";
    EXPECT_TRUE(world.waitForLog(QStringLiteral("The client left before the local server at 127.0.0.1:%1 answered")
                                     .arg(vnc.port()),
                                 1, 30000))
        << world.log().toStdString();
    EXPECT_EQ(cm->getJingleLoginState(), 1);
    ASSERT_NE(cm->listeningServerProxy(), nullptr);
    EXPECT_EQ(cm->listeningServerProxy()->serverPort(), vnc.port());

    // The VNC server answers again; the next viewer is served.
    vnc.release();
    const std::unique_ptr<ChildProcess> next = startViewer(prosody.server->c2sPort(), "VIEW0002", cm->fullJid());
    const quint16 nextLocal = viewerPort(*next);
    ASSERT_NE(nextLocal, 0);
    QTcpSocket nextClient;
    nextClient.connectToHost(QStringLiteral("127.0.0.1"), nextLocal);
    ASSERT_TRUE(QTest::qWaitFor([&] { return nextClient.bytesAvailable() >= 12; }, 90000))
        << next->outputText() << world.log().toStdString();
    EXPECT_EQ(nextClient.read(12), QByteArray("RFB 003.008\n"));
    EXPECT_EQ(cm->activeServerProxies().keys(), QStringList{kViewer2});
}

// Another resource of the account sends a thousand status updates in a row,
// three times: the host handles each burst up to its last update, drops none
// for want of room, keeps one entry for the resource (not one per update) and
// stays signed in.
TEST(ServingClients, AStatusFloodFromTheAccountKeepsOneEntryAndTheHostSignedIn)
{
    ControllerWorld world;
    ControllerProsody prosody;
    GreetingServer vnc;
    signIn(world, vnc.port());
    if (HasFatalFailure())
        return;
    ConnectionManager* cm = world.controller();
    const QString phoneJid = QStringLiteral("alice@localhost/phone");

    AccountPhone phone(prosody.server->c2sPort(), ControllerProsody::kUser, "localhost", ControllerProsody::kPassword);
    ASSERT_TRUE(phone.waitSignedIn(60s));
    ASSERT_TRUE(QTest::qWaitFor([&] { return cm->clientSettings().contains(phoneJid); }, 60000));
    const auto encrypted = [&] {
        return cm->clientSettings().value(phoneJid).toMap().value(QStringLiteral("encryptionSupportedByClient")) ==
               QVariant(true);
    };
    const auto unmark = [&] {
        cm->OnRemoteStatusChange(QVariantMap{{QStringLiteral("jid"), phoneJid},
                                             {QStringLiteral("bareJID"), QStringLiteral("alice@localhost")},
                                             {QStringLiteral("isClient"), true},
                                             {QStringLiteral("available"), true},
                                             {QStringLiteral("encryptionEnabled"), false}});
    };
    // Only the burst's last update asks for encryption, so its arrival shows
    // the burst was handled to its end.
    int bursts = 0;
    const auto burst = [&] {
        unmark();
        ASSERT_FALSE(encrypted());
        phone.sendStatusFlood(1000, "burst" + std::to_string(++bursts));
        ASSERT_TRUE(QTest::qWaitFor(encrypted, 240000)) << "the last update of burst " << bursts << " is filed";
    };
    // Later bursts meet what earlier ones left behind (tasks, handlers, log).
    for (int i = 0; i < 3; ++i) {
        burst();
        if (HasFatalFailure())
            return;
    }
    // The host took each resource's latest word instead of queueing every update.
    EXPECT_EQ(world.logCount(QStringLiteral("Dropping a stanza")), 0);
    EXPECT_EQ(cm->clientSettings().keys(), QStringList{phoneJid});
    EXPECT_EQ(cm->getJingleLoginState(), 1);
    EXPECT_FALSE(cm->fullJid().isNull());
}

} // namespace
