// The controller end to end: stored credentials in a private settings folder,
// a real Xvnc announced through Avahi in a network namespace of the test's
// own, the probe reading the server's version, the engine signed in to a real
// prosody with the controller's configuration (read back from the presence
// another resource of the account hears), and the Disconnect back to signed
// out with the full JID lock given up.

#include "ControllerTestSupport.h"

#include "AESStreamEncryptor.h"
#include "AnalyticsManager.h"
#include "AppMetadataManager.h"
#include "ChildProcess.h"
#include "JingleClient.h"
#include "LockManager.h"
#include "VNCService.h"
#include "WebStub.h"
#include "XvncServer.h"

#include <QFile>
#include <QJsonArray>
#include <QTcpSocket>

using namespace corvane::test;
using namespace std::chrono_literals;

namespace {

struct E2ECase {
    const char* name;
    bool ssh;
    // Empty: the machine's own host ID.
    const char* hostID;
};

void PrintTo(const E2ECase& c, std::ostream* os)
{
    *os << c.name;
}

// Whether another process can take the lock file now.
bool lockFree(const QString& path)
{
    ChildProcess probe({"flock", "-n", path.toStdString(), "true"});
    probe.start();
    return probe.wait(30s) == std::optional<int>(0);
}

class ControllerEndToEnd : public testing::TestWithParam<E2ECase> {};

TEST_P(ControllerEndToEnd, SignsInWithItsConfigurationAndDisconnects)
{
    if (!NetworkNamespace::available())
        GTEST_SKIP() << "needs root for a network namespace with Avahi";
    const E2ECase& c = GetParam();
    // Everything below runs inside the namespace: prosody, Xvnc and the engine on its loopback.
    AvahiNamespace avahi;
    ControllerWorld world(true);
    ServiceFinder::timings() = ServiceFinderTimings{};
    ControllerProsody prosody;
    XvncServer xvnc;
    xvnc.start();
    // The server answers on the namespace's loopback, the address the announcement names.
    avahi.publishServiceOfOtherHost("Corvane E2E Screen", "_rfb._tcp", xvnc.rfbPort(), "corvane-e2e-vnc.local",
                                    "127.0.0.1");
    // A stand-in SSH server: a service counts only with a listener of this user or root.
    QTcpServer sshServer;
    if (c.ssh) {
        ASSERT_TRUE(sshServer.listen(QHostAddress::AnyIPv4, 2222));
        avahi.publishService("Corvane E2E Shell", "_ssh._tcp", 2222);
        world.om->setIsSSHEnabled(true);
    }
    if (*c.hostID)
        world.om->setHostID(QString::fromLatin1(c.hostID));
    world.om->saveOptions();

    ConnectionManager* cm = world.controller();
    cm->userRequestedConnectionStateChange();
    ASSERT_TRUE(QTest::qWaitFor([&] { return cm->getJingleLoginState() == 1 && !cm->fullJid().isNull(); }, 90000))
        << prosody.server->logText() << world.log().toStdString();

    // The search found the announced server, and the probe read its greeting.
    const std::shared_ptr<VNCService> vnc = world.om->vncService();
    ASSERT_TRUE(vnc);
    EXPECT_EQ(vnc->ip(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(vnc->port(), xvnc.rfbPort());
    EXPECT_TRUE(vnc->version().startsWith(QStringLiteral("RFB 003.0"))) << vnc->version().toStdString();
    EXPECT_FALSE(vnc->supportsDHAuthentication());
    if (c.ssh) {
        ASSERT_TRUE(world.om->sshService());
        EXPECT_EQ(world.om->sshService()->port(), 2222);
        EXPECT_EQ(cm->currentService(), world.om->sshService());
    } else {
        EXPECT_EQ(cm->currentService(), std::static_pointer_cast<Service>(vnc));
    }
    const QString ssh = c.ssh ? QStringLiteral("Y") : QStringLiteral("-");
    EXPECT_EQ(world.window->stepHistory(),
              (QStringList{QStringLiteral("Y----"), QStringLiteral("YYu") + (c.ssh ? "u" : "-") + "-",
                           QStringLiteral("YYY") + ssh + "u", QStringLiteral("YYY") + ssh + "Y"}));
    EXPECT_EQ(world.window->loginStateHistory().first(), 0);
    EXPECT_EQ(world.window->loginStateHistory().last(), 1);
    EXPECT_EQ(world.window->notReady, 0);
    const QStringList order{QStringLiteral("Connecting..."), QStringLiteral("Validating credentials."),
                            QStringLiteral("Starting service discovery..."), QStringLiteral("Discovered services"),
                            QStringLiteral("Launching VNCProbe for 127.0.0.1:%1").arg(xvnc.rfbPort()),
                            QStringLiteral("Logging in"),
                            QStringLiteral("Can login, setting credentials and login target"),
                            QStringLiteral("Signed in.")};
    EXPECT_EQ(world.logLines(order), order);

    // The full JID lock is held while signed in.
    const QString fullJidLock = LockManager::lockPathUsingFullJid(cm->fullJid());
    EXPECT_FALSE(lockFree(fullJidLock));
    EXPECT_FALSE(lockFree(world.shortLockPath()));

    // What the engine publishes, as another resource of the account hears it.
    const QString hostID = world.om->hostID();
    const std::string resourceID = hostID.left(8).toStdString();
    const std::string hostJid = cm->fullJid().toStdString();
    EXPECT_EQ(hostJid, "alice@localhost/" + AppMetadataManager::sharedAppMetadataManager()->appName().toStdString() +
                           ".MAC." + resourceID);
    AccountPhone phone(prosody.server->c2sPort(), ControllerProsody::kUser, "localhost", ControllerProsody::kPassword);
    ASSERT_TRUE(phone.waitSignedIn(60s)) << prosody.server->logText();
    const std::optional<AccountPhone::Status> heard =
        phone.waitForStatus([&](const AccountPhone::Status& s) { return s.at("jid") == hostJid; }, 60s);
    ASSERT_TRUE(heard) << prosody.server->logText();
    const AccountPhone::Status& s = *heard;
    EXPECT_EQ(s.at("available"), "1");
    EXPECT_EQ(s.at("hostname"), world.om->hostname().toStdString());
    EXPECT_EQ(s.at("isServer"), "1");
    EXPECT_EQ(s.at("isClient"), "0");
    EXPECT_EQ(s.at("ostype"), "MAC");
    EXPECT_EQ(s.at("autoManageVNCPwd"), "0");
    EXPECT_EQ(s.at("encryptionEnabled"), "1");
    EXPECT_EQ(s.at("sshEnabled"), c.ssh ? "1" : "0");
    // With SSH the VNC server's port goes out for the tunnel; without, the key is never sent.
    EXPECT_EQ(s.at("sshTunnelPort"), c.ssh ? std::to_string(xvnc.rfbPort()) : "0");
    // The user's name travels only beside Diffie-Hellman authentication, which Xvnc does not offer.
    EXPECT_EQ(s.at("macUsername"), "");
    EXPECT_EQ(s.at("vncVersion"), vnc->version().toStdString());
    EXPECT_EQ(s.at("supportsDHAuthentication"), "0");
    EXPECT_EQ(s.at("osVersion"), "2487.00");
    EXPECT_EQ(s.at("hostId"), hostID.toStdString());
    EXPECT_EQ(s.at("colorSettings"), "") << "sent only on the oldest systems";
    EXPECT_EQ(s.at("sshUsername"), "") << "never sent";

    // The button while signed in disconnects.
    const int changesBefore = int(world.window->snapshots.size());
    cm->userRequestedConnectionStateChange();
    ASSERT_TRUE(QTest::qWaitFor([&] { return cm->getJingleLoginState() == 0 && cm->fullJid().isNull(); }, 60000));
    EXPECT_EQ(world.logLines({QStringLiteral("Disconnecting..."), QStringLiteral("Logging out")}),
              (QStringList{QStringLiteral("Disconnecting..."), QStringLiteral("Logging out")}));
    EXPECT_GT(world.window->snapshots.size(), changesBefore);
    EXPECT_EQ(world.window->snapshots.last().loginState, 0);
    EXPECT_TRUE(lockFree(fullJidLock)) << "the full JID lock is given up at sign-out";
    EXPECT_EQ(cm->getWarning(), QStringLiteral(""));
}

INSTANTIATE_TEST_SUITE_P(Cases, ControllerEndToEnd,
                         testing::Values(E2ECase{"VNCOnly", false, ""}, E2ECase{"WithSSHAndShortHostID", true, "mac"}),
                         [](const testing::TestParamInfo<E2ECase>& info) { return std::string(info.param.name); });

} // namespace

namespace {

// The account's viewer (another process, an engine in outgoing mode) opens a
// tunnel to the signed-in controller and reads the VNC server's greeting
// through the controller's proxy; the sign-out closes it.
TEST(ControllerServesClients, AViewerReachesTheVNCServerThroughTheProxyUntilSignOut)
{
    if (!NetworkNamespace::available())
        GTEST_SKIP() << "needs root for a network namespace with Avahi";
    AvahiNamespace avahi;
    ControllerWorld world(true);
    ServiceFinder::timings() = ServiceFinderTimings{};
    ScopedEnv iceLocal("CORVANE_ICE_LOCAL_ADDRESSES", "127.0.0.1");
    ScopedEnv iceNoServers("CORVANE_ICE_NO_SERVERS", "1");
    ControllerProsody prosody;
    XvncServer xvnc;
    xvnc.start();
    avahi.publishServiceOfOtherHost("Corvane E2E Screen", "_rfb._tcp", xvnc.rfbPort(), "corvane-e2e-vnc.local",
                                    "127.0.0.1");
    WebStub registry;
    ScopedEnv registryUrl("CORVANE_SERVER_REGISTRY_URL", registry.url(QStringLiteral("ok/")).toUtf8().constData());
    ConnectionManager* cm = world.controller();
    cm->userRequestedConnectionStateChange();
    ASSERT_TRUE(QTest::qWaitFor([&] { return cm->getJingleLoginState() == 1 && !cm->fullJid().isNull(); }, 90000))
        << prosody.server->logText();

    // The sign-in registers the host with the server registry.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !registry.requests().isEmpty(); }, 60000));
    EXPECT_EQ(world.logCount(QStringLiteral("Registered Server.")), 1);
    const QJsonObject added = registry.requests().first();
    EXPECT_EQ(added.value(QStringLiteral("path")).toString(), QStringLiteral("/ok/add_server"));
    const QJsonObject form = added.value(QStringLiteral("form")).toObject();
    EXPECT_EQ(form.value(QStringLiteral("email")).toString(), QStringLiteral("alice@localhost"));
    const QJsonObject info = QJsonDocument::fromJson(form.value(QStringLiteral("si")).toString().toUtf8()).object();
    EXPECT_EQ(info.value(QStringLiteral("jid")).toString(), cm->fullJid());
    EXPECT_EQ(info.value(QStringLiteral("server_name")).toString(), world.om->hostname());
    EXPECT_TRUE(info.value(QStringLiteral("server_mac_address")).isString());
    EXPECT_TRUE(info.value(QStringLiteral("router_mac_address")).isString());
    ASSERT_NE(cm->serverInfoApi(), nullptr);

    // Signed in: one listening proxy, relaying to the VNC server, armed with the first delegate ID.
    ServerProxy* first = cm->listeningServerProxy();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->serverPort(), xvnc.rfbPort());
    EXPECT_EQ(cm->globalDelegateID(), 1);
    EXPECT_TRUE(cm->activeServerProxies().isEmpty());

    // Only the account's own available clients other than this host are filed.
    auto status = [&](const QString& jid, bool isClient, bool available, bool encryption) {
        return QVariantMap{{QStringLiteral("jid"), jid},
                           {QStringLiteral("bareJID"), jid.section(QLatin1Char('/'), 0, 0)},
                           {QStringLiteral("isClient"), isClient},
                           {QStringLiteral("isServer"), !isClient},
                           {QStringLiteral("available"), available},
                           {QStringLiteral("encryptionEnabled"), encryption}};
    };
    cm->OnRemoteStatusChange(status(QStringLiteral("bob@localhost/phone"), true, true, true));
    cm->OnRemoteStatusChange(status(cm->fullJid(), true, true, true));
    cm->OnRemoteStatusChange(status(QStringLiteral("alice@localhost/other-host"), false, true, true));
    cm->OnRemoteStatusChange(status(QStringLiteral("alice@localhost/sleeping-phone"), true, false, true));
    EXPECT_TRUE(cm->clientSettings().isEmpty());
    cm->OnRemoteStatusChange(status(QStringLiteral("alice@localhost/phone"), true, true, true));
    cm->OnRemoteStatusChange(status(QStringLiteral("alice@localhost/phone"), true, false, false));
    EXPECT_EQ(cm->clientSettings().keys(), QStringList{QStringLiteral("alice@localhost/phone")});
    EXPECT_EQ(cm->clientSettings().value(QStringLiteral("alice@localhost/phone")).toMap(),
              (QVariantMap{{QStringLiteral("encryptionSupportedByClient"), true}}))
        << "an entry stays when its client goes unavailable";

    const std::unique_ptr<ChildProcess> viewer = startViewer(prosody.server->c2sPort(), "VIEW0001", cm->fullJid());
    const QString viewerJid = QStringLiteral("alice@localhost/CorvaneConnect.LINUX.VIEW0001");
    // Its status names it a client without tunnel encryption.
    ASSERT_TRUE(QTest::qWaitFor([&] { return cm->clientSettings().contains(viewerJid); }, 60000))
        << viewer->outputText();
    EXPECT_EQ(cm->clientSettings().value(viewerJid).toMap().value(QStringLiteral("encryptionSupportedByClient")),
              QVariant(false));
    const quint16 port = viewerPort(*viewer);
    ASSERT_NE(port, 0);

    // The main loop must keep running while the tunnel is handed over: no blocking reads here.
    QTcpSocket client;
    client.connectToHost(QStringLiteral("127.0.0.1"), port);
    ASSERT_TRUE(QTest::qWaitFor([&] { return client.bytesAvailable() >= 12; }, 90000))
        << viewer->outputText() << world.log().toStdString();
    EXPECT_EQ(client.read(12), QByteArray("RFB 003.008\n"));
    ASSERT_EQ(cm->activeServerProxies().value(viewerJid), first);
    EXPECT_EQ(cm->globalDelegateID(), 2) << "the next client's proxy is armed";
    ASSERT_NE(cm->listeningServerProxy(), nullptr);
    EXPECT_NE(cm->listeningServerProxy(), first);
    EXPECT_TRUE(first->isExternallyConnected());
    EXPECT_TRUE(AnalyticsManager::sharedAnalyticsManager()->isSampling()) << "sampling while a client is connected";

    // A second viewer at the same time, whose status asks for an encrypted tunnel side.
    const std::unique_ptr<ChildProcess> second = startViewer(prosody.server->c2sPort(), "VIEW0002", cm->fullJid());
    const QString secondJid = QStringLiteral("alice@localhost/CorvaneConnect.LINUX.VIEW0002");
    ASSERT_TRUE(QTest::qWaitFor([&] { return cm->clientSettings().contains(secondJid); }, 60000))
        << second->outputText();
    cm->OnRemoteStatusChange(status(secondJid, true, true, true));
    const quint16 secondPort = viewerPort(*second);
    ASSERT_NE(secondPort, 0);
    QTcpSocket secondClient;
    secondClient.connectToHost(QStringLiteral("127.0.0.1"), secondPort);
    ASSERT_TRUE(QTest::qWaitFor([&] { return secondClient.bytesAvailable() >= 12; }, 90000)) << second->outputText();
    const QByteArray sealed = secondClient.read(12);
    EXPECT_NE(sealed, QByteArray("RFB 003.008\n"));
    AESStreamEncryptor viewerSide;
    EXPECT_EQ(viewerSide.decryptData(sealed), QByteArray("RFB 003.008\n"));
    EXPECT_EQ(cm->activeServerProxies().size(), 2);
    EXPECT_EQ(cm->globalDelegateID(), 3);

    cm->userRequestedConnectionStateChange();
    ASSERT_TRUE(QTest::qWaitFor([&] { return cm->getJingleLoginState() == 0 && cm->fullJid().isNull(); }, 60000));
    EXPECT_TRUE(cm->activeServerProxies().isEmpty());
    EXPECT_EQ(cm->listeningServerProxy(), nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return client.state() == QAbstractSocket::UnconnectedState; }, 60000))
        << "the client's relay closes at sign-out";
    EXPECT_TRUE(QTest::qWaitFor([&] { return secondClient.state() == QAbstractSocket::UnconnectedState; }, 60000));
    EXPECT_FALSE(AnalyticsManager::sharedAnalyticsManager()->isSampling());
}

} // namespace
