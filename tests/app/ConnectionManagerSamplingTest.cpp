// Usage sampling follows the connected clients of a signed-in controller: a
// real viewer through the tunnel to a real Xvnc, and a second client whose
// tunnel the engine has just reported accepted while its local connection
// has not reached the proxy yet (the test reports that tunnel itself and
// opens the local connection when it chooses).

#include "ControllerTestSupport.h"

#include "AnalyticsManager.h"

#include <QPointer>
#include <QTcpSocket>

using namespace corvane::test;

namespace {

const QString kViewer1 = QStringLiteral("alice@localhost/CorvaneConnect.LINUX.VIEW0001");
const QString kViewer2 = QStringLiteral("alice@localhost/CorvaneConnect.LINUX.VIEW0002");
const QString kViewer3 = QStringLiteral("alice@localhost/CorvaneConnect.LINUX.VIEW0003");

bool sampling()
{
    return AnalyticsManager::sharedAnalyticsManager()->isSampling();
}

// The engine's report of an accepted tunnel from jid, taken by the listening
// proxy; returns that proxy, whose local connection is still to come.
ServerProxy* acceptTunnel(ConnectionManager* cm, const QString& jid)
{
    ServerProxy* proxy = cm->listeningServerProxy();
    cm->OnTunnelAccepted({{QStringLiteral("jid"), jid}, {QStringLiteral("delegateID"), cm->globalDelegateID()}});
    return proxy;
}

TEST(ClientSampling, RunsExactlyWhileAClientIsConnected)
{
    ServingXvnc serving;
    if (HasFatalFailure())
        return;
    ControllerWorld& world = serving.world;
    ConnectionManager* cm = serving.controller();
    EXPECT_FALSE(sampling());

    // The first viewer, through a real tunnel.
    TunnelViewer first;
    openTunnel(first, serving.prosody.server->c2sPort(), "VIEW0001", cm->fullJid(),
               [&] { return world.log().toStdString(); });
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(cm->activeServerProxies().contains(kViewer1));
    EXPECT_TRUE(sampling());

    // A second client's tunnel is accepted; its local connection has not opened
    // when the first viewer leaves.
    const QPointer<ServerProxy> second = acceptTunnel(cm, kViewer2);
    ASSERT_FALSE(second.isNull());
    const quint16 secondPort = quint16(second->localPort());
    EXPECT_FALSE(second->isExternallyConnected());
    first.client.reset();
    first.engine->terminate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !cm->activeServerProxies().contains(kViewer1); }, 90000))
        << world.log().toStdString();
    EXPECT_EQ(cm->activeServerProxies().value(kViewer2), second.data()) << "the arriving client stays filed";
    EXPECT_EQ(cm->clientProxies().size(), 1);
    EXPECT_TRUE(sampling()) << "a client is still connected";

    // Its local connection opens and reaches the VNC server.
    auto secondClient = std::make_unique<QTcpSocket>();
    secondClient->connectToHost(QStringLiteral("127.0.0.1"), secondPort);
    ASSERT_TRUE(QTest::qWaitFor([&] { return secondClient->bytesAvailable() >= 12; }, 60000))
        << world.log().toStdString();
    EXPECT_EQ(secondClient->read(12), QByteArray("RFB 003.008\n"));
    EXPECT_TRUE(second->isExternallyConnected());
    EXPECT_TRUE(sampling());

    // It leaves: nobody is connected.
    secondClient.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return cm->activeServerProxies().isEmpty(); }, 60000))
        << world.log().toStdString();
    EXPECT_TRUE(cm->clientProxies().isEmpty());
    EXPECT_FALSE(sampling());

    // A third client arrives; the sign-out comes before its local connection.
    const QPointer<ServerProxy> third = acceptTunnel(cm, kViewer3);
    ASSERT_FALSE(third.isNull());
    EXPECT_TRUE(sampling());
    cm->userRequestedConnectionStateChange();
    ASSERT_TRUE(QTest::qWaitFor([&] { return cm->getJingleLoginState() == 0 && cm->fullJid().isNull(); }, 60000));
    EXPECT_TRUE(cm->activeServerProxies().isEmpty());
    EXPECT_TRUE(cm->clientProxies().isEmpty());
    EXPECT_FALSE(sampling()) << "no client is connected after the sign-out";
}

} // namespace
