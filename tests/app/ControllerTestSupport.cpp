// The engine's headers go before any Qt header: Qt's "emit" keyword would
// otherwise rewrite the signal library's member of that name.
#include "EngineTestSupport.h"
#include "JingleEngine.h"
#include "StanzaTasks.h"
#include "statusouttask.h"
#include "talk/base/cryptstring.h"
#include "talk/base/thread.h"
#include "talk/xmpp/xmppclientsettings.h"
#include "xmpppump.h"
#include "xmppsocket.h"

#include "ControllerTestSupport.h"

#include "VNCService.h"

#include <QFile>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace corvane::test {

std::string expectOrderlyQuit(ChildProcess& agent, const QString& settingsFile)
{
    EXPECT_EQ(agent.wait(std::chrono::seconds(60)), std::optional<int>(0)) << agent.outputText();
    const std::string out = agent.outputText();
    const auto quit = out.find("applicationWillTerminate");
    const auto saved = out.find("saving options...", quit);
    EXPECT_NE(quit, std::string::npos) << out;
    EXPECT_NE(saved, std::string::npos) << out;
    EXPECT_NE(out.find("Disconnecting...", saved), std::string::npos) << out;
    QFile settings(settingsFile);
    EXPECT_TRUE(settings.open(QIODevice::ReadOnly) && settings.readAll().contains("alice@localhost"))
        << "the settings were saved";
    return out;
}

void expectStreamClosedByAgent(const ProsodyServer& prosody)
{
    // The session (as "c2s55d0c0ffee") that bound alice's resource, named in
    // the line before the message's level and text.
    const std::string bound = prosody.logText();
    const auto at = bound.rfind("Resource bound: alice@localhost/");
    ASSERT_NE(at, std::string::npos) << bound;
    const auto levelTab = bound.rfind('\t', bound.rfind('\t', at) - 1);
    const auto nameStart = bound.rfind(' ', levelTab) + 1;
    const std::string session = bound.substr(nameStart, levelTab - nameStart);
    const std::string gone = session + "\tinfo\tClient disconnected";
    ASSERT_TRUE(waitUntil([&] { return prosody.logText().find(gone) != std::string::npos; }, std::chrono::seconds(60)))
        << prosody.logText();
    const std::string log = prosody.logText();
    const auto ended = log.find(session + "\tdebug\tReceived </stream:stream>");
    EXPECT_NE(ended, std::string::npos) << log;
    EXPECT_LT(ended, log.find(gone)) << log;
}

bool engineThreadBarrier(JingleClient& client)
{
    JingleEngine* engine = client.engineForTesting();
    if (!engine || !engine->GetJingleThread())
        return false;
    EXPECT_TRUE(engineBarrier(*engine, 0, std::chrono::seconds(30)));
    return true;
}

namespace {

AccountPhone::Status toTexts(const buzz::Status& s)
{
    auto flag = [](bool b) { return std::string(b ? "1" : "0"); };
    return {{"jid", s.jid.Str()},
            {"available", flag(s.available)},
            {"isServer", flag(s.isServer)},
            {"isClient", flag(s.isClient)},
            {"sshEnabled", flag(s.sshEnabled)},
            {"autoManageVNCPwd", flag(s.autoManageVNCPwd)},
            {"encryptionEnabled", flag(s.encryptionEnabled)},
            {"supportsDHAuthentication", flag(s.supportsDHAuthentication)},
            {"ostype", s.ostype},
            {"servicename", s.servicename},
            {"appname", s.appname},
            {"version", s.version},
            {"sshUsername", s.sshUsername},
            {"hostname", s.hostname},
            {"hostId", s.hostId},
            {"sshTunnelPort", s.sshTunnelPort},
            {"colorSettings", s.colorSettings},
            {"vncVersion", s.vncVersion},
            {"macUsername", s.macUsername},
            {"osVersion", s.osVersion}};
}

} // namespace

struct AccountPhone::Impl : public XmppPumpNotify, public sigslot::has_slots<> {
    void OnStateChange(buzz::XmppEngine::State state) override
    {
        if (state != buzz::XmppEngine::STATE_OPEN)
            return;
        tasks = buzz::StanzaTasks::Create(pump->client());
        tasks.status_in->SignalStatusUpdate.connect(this, &Impl::OnStatus);
        tasks.StartAll();
        buzz::Status me;
        me.available = me.isClient = true;
        buzz::StartStatusOut(pump->client(), me);
        std::lock_guard<std::mutex> lock(mutex);
        signedIn = true;
        cv.notify_all();
    }
    void OnStatus(const buzz::Status& s)
    {
        std::lock_guard<std::mutex> lock(mutex);
        statuses.push_back(toTexts(s));
        cv.notify_all();
    }

    talk_base::Thread thread;
    std::unique_ptr<XmppPump> pump;
    buzz::StanzaTasks tasks;
    std::mutex mutex;
    std::condition_variable cv;
    bool signedIn = false;
    std::vector<Status> statuses;
};

AccountPhone::AccountPhone(std::uint16_t port, const std::string& user, const std::string& domain,
                           const std::string& password)
    : _impl(std::make_unique<Impl>())
{
    _impl->thread.Start();
    runOnThread(_impl->thread, [&] {
        buzz::XmppClientSettings settings;
        settings.set_user(user);
        settings.set_host(domain);
        settings.set_resource("phone");
        talk_base::InsecureCryptStringImpl secret;
        secret.password() = password;
        settings.set_pass(talk_base::CryptString(secret));
        settings.set_use_tls(buzz::TLS_ENABLED);
        settings.set_server(talk_base::SocketAddress("127.0.0.1", port));
        _impl->pump = std::make_unique<XmppPump>(_impl.get());
        _impl->pump->DoLogin(settings, new XmppSocket(buzz::TLS_ENABLED), nullptr);
    });
}

AccountPhone::~AccountPhone()
{
    runOnThread(_impl->thread, [&] {
        _impl->pump->DoDisconnect();
        _impl->pump.reset();
    });
    _impl->thread.Stop();
}

void AccountPhone::sendStatusFlood(int count, const std::string& tag)
{
    runOnThread(_impl->thread, [&] {
        for (int i = 0; i < count; ++i) {
            buzz::Status me;
            me.available = me.isClient = true;
            me.hostname = tag + "-" + std::to_string(i);
            me.encryptionEnabled = i == count - 1;
            // The bare presence, as fast as the client can write: a status task per
            // update would also send its queries and stay to hear the server's answer.
            std::unique_ptr<buzz::XmlElement> presence(buzz::StatusOutTask::TranslateStatus(me));
            _impl->pump->client()->SendStanza(presence.get());
        }
    });
}

bool AccountPhone::waitSignedIn(std::chrono::milliseconds deadline)
{
    std::unique_lock<std::mutex> lock(_impl->mutex);
    return _impl->cv.wait_for(lock, deadline, [&] { return _impl->signedIn; });
}

std::optional<AccountPhone::Status> AccountPhone::waitForStatus(const std::function<bool(const Status&)>& pred,
                                                                std::chrono::milliseconds deadline)
{
    std::optional<Status> found;
    std::unique_lock<std::mutex> lock(_impl->mutex);
    _impl->cv.wait_for(lock, deadline, [&] {
        for (auto it = _impl->statuses.rbegin(); it != _impl->statuses.rend(); ++it)
            if (pred(*it)) {
                found = *it;
                return true;
            }
        return false;
    });
    return found;
}

std::unique_ptr<ChildProcess> startViewer(std::uint16_t c2sPort, const char* resource, const QString& hostJid)
{
    auto viewer = std::make_unique<ChildProcess>(
        std::vector<std::string>{CORVANE_E2E_PEER, "alice@localhost", ControllerProsody::kPassword, resource,
                                 hostJid.toStdString()},
        std::vector<std::string>{"CORVANE_XMPP_PORT=" + std::to_string(c2sPort)});
    viewer->start();
    return viewer;
}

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

void openTunnel(TunnelViewer& viewer, std::uint16_t c2sPort, const char* resource, const QString& hostJid,
                const std::function<std::string()>& context)
{
    viewer.engine = startViewer(c2sPort, resource, hostJid);
    const quint16 port = viewerPort(*viewer.engine);
    ASSERT_NE(port, 0);
    viewer.client = std::make_unique<QTcpSocket>();
    viewer.client->connectToHost(QStringLiteral("127.0.0.1"), port);
    ASSERT_TRUE(QTest::qWaitFor([&] { return viewer.client->bytesAvailable() >= 12; }, 90000))
        << viewer.engine->outputText() << context();
    viewer.greeting = viewer.client->read(12);
}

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

} // namespace corvane::test
