// The signed-in controller serving the account's viewers beyond the plain
// path: the installed-application list reaching the viewer engine (through
// ejabberd, which routes iqs with several children that prosody refuses), a
// viewer that goes away while the proxy still waits for the VNC server, another
// user's server at the VNC port, a flood of status updates from another
// resource of the account, and a VNC server that refuses and hangs up.

#include "ControllerTestSupport.h"

#include "ChildProcess.h"
#include "EjabberdServer.h"
#include "ForeignListener.h"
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

// A VNC server that refuses as TigerVNC does once it has black-listed an
// address (protocol 3.3: its version, security type 0, the reason) and hangs
// up at once.
class RefusingServer {
public:
    RefusingServer()
    {
        EXPECT_TRUE(_server.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));
        QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
            while (QTcpSocket* s = _server.nextPendingConnection()) {
                s->write(refusal());
                s->disconnectFromHost();
                ++_connections;
            }
        });
    }
    static QByteArray refusal()
    {
        const QByteArray reason("Too many security failures");
        QByteArray out("RFB 003.003\n");
        out += QByteArray(4, '\0');
        out += QByteArray(3, '\0') + char(reason.size());
        return out + reason;
    }
    quint16 port() const { return _server.serverPort(); }
    int connections() const { return _connections; }

private:
    QTcpServer _server;
    int _connections = 0;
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
    // Each name is one of the installed entries, without the entries' file suffix, and its id
    // the name in lower case.
    for (const char* entry : {"Safari|safari\n", "Text Edit|text edit\n", "Terminal|terminal\n"})
        EXPECT_NE((viewer->outputText() + "\n").find(std::string("app ") + entry), std::string::npos) << entry;
    EXPECT_EQ(viewer->outputText().find(".desktop"), std::string::npos) << viewer->outputText();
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
    TunnelViewer next;
    openTunnel(next, prosody.server->c2sPort(), "VIEW0002", cm->fullJid(), [&] { return world.log().toStdString(); });
    if (HasFatalFailure())
        return;
    EXPECT_EQ(next.greeting, QByteArray("RFB 003.008\n"));
    EXPECT_EQ(cm->activeServerProxies().keys(), QStringList{kViewer2});
}

// Another local user listens at the VNC port: the viewer's tunnel reaches the
// proxy, which refuses that server before a byte passes and tells the window
// why. Once the real server is there, the next viewer is served and the
// warning goes.
TEST(ServingClients, AnotherUsersServerAtTheVNCPortGetsNothingAndIsWarnedOf)
{
    if (!ForeignListener::available())
        GTEST_SKIP() << "needs root to run a listener as another user";
    ControllerWorld world;
    ScopedEnv iceLocal("CORVANE_ICE_LOCAL_ADDRESSES", "127.0.0.1");
    ScopedEnv iceNoServers("CORVANE_ICE_NO_SERVERS", "1");
    ControllerProsody prosody;
    ForeignListener attacker("127.0.0.1");
    signIn(world, attacker.port());
    if (HasFatalFailure())
        return;
    ConnectionManager* cm = world.controller();
    EXPECT_EQ(cm->getWarning(), QString());

    const std::unique_ptr<ChildProcess> viewer = startViewer(prosody.server->c2sPort(), "VIEW0001", cm->fullJid());
    const quint16 viewerLocal = viewerPort(*viewer);
    ASSERT_NE(viewerLocal, 0);
    QTcpSocket client;
    client.connectToHost(QStringLiteral("127.0.0.1"), viewerLocal);
    client.write("RFB 003.008\n");
    const QString warning = QStringLiteral(
        "A program of another user is listening at the VNC port %1; the viewer was not connected to it.")
                                .arg(attacker.port());
    ASSERT_TRUE(QTest::qWaitFor([&] { return cm->getWarning() == warning; }, 90000))
        << viewer->outputText() << world.log().toStdString();
    EXPECT_EQ(world.window->events.last(), QStringLiteral("changed"));
    EXPECT_EQ(world.logCount(QStringLiteral("Refused the local server at 127.0.0.1:%1: it belongs to user %2")
                                 .arg(attacker.port())
                                 .arg(attacker.uid())),
              1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return attacker.finished().size() == 1; }, 30000)) << attacker.outputText();
    EXPECT_EQ(attacker.finished()[0], 0) << "the viewer's bytes reached the other user";
    ASSERT_TRUE(QTest::qWaitFor([&] { return client.state() == QAbstractSocket::UnconnectedState; }, 90000));
    EXPECT_EQ(client.readAll(), QByteArray()) << "the other user's greeting reached the viewer";
    EXPECT_EQ(cm->getJingleLoginState(), 1);

    GreetingServer vnc;
    world.om->vncService()->setPort(vnc.port());
    ASSERT_NE(cm->listeningServerProxy(), nullptr);
    cm->listeningServerProxy()->setServerPort(vnc.port());
    TunnelViewer next;
    openTunnel(next, prosody.server->c2sPort(), "VIEW0002", cm->fullJid(), [&] { return world.log().toStdString(); });
    if (HasFatalFailure())
        return;
    EXPECT_EQ(next.greeting, QByteArray("RFB 003.008\n"));
    EXPECT_EQ(cm->getWarning(), QString());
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

// The VNC server refuses the viewer and hangs up at once, before the
// tunnel has taken a byte: the proxy and the tunnel carry the whole refusal to
// the viewer's client, then the close; the host stays signed in.
TEST(ServingClients, AVNCServersRefusalReachesTheViewerWholeThenTheClose)
{
    ControllerWorld world;
    ScopedEnv iceLocal("CORVANE_ICE_LOCAL_ADDRESSES", "127.0.0.1");
    ScopedEnv iceNoServers("CORVANE_ICE_NO_SERVERS", "1");
    ControllerProsody prosody;
    RefusingServer vnc;
    ASSERT_EQ(RefusingServer::refusal().size(), 46);
    signIn(world, vnc.port());
    if (HasFatalFailure())
        return;
    ConnectionManager* cm = world.controller();

    const std::unique_ptr<ChildProcess> viewer = startViewer(prosody.server->c2sPort(), "VIEW0001", cm->fullJid());
    const quint16 viewerLocal = viewerPort(*viewer);
    ASSERT_NE(viewerLocal, 0);
    QTcpSocket client;
    QByteArray got;
    bool closed = false;
    QObject::connect(&client, &QTcpSocket::readyRead, [&] { got += client.readAll(); });
    QObject::connect(&client, &QTcpSocket::disconnected, [&] {
        got += client.readAll();
        closed = true;
    });
    client.connectToHost(QStringLiteral("127.0.0.1"), viewerLocal);
    ASSERT_TRUE(QTest::qWaitFor([&] { return closed; }, 90000))
        << got.size() << " bytes so far\n" << viewer->outputText() << world.log().toStdString();
    EXPECT_EQ(got, RefusingServer::refusal()) << viewer->outputText() << world.log().toStdString();
    EXPECT_EQ(vnc.connections(), 1);
    EXPECT_EQ(cm->getJingleLoginState(), 1);
}

} // namespace
