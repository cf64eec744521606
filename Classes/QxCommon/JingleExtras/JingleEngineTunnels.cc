/*
 * Builds and tears down the Jingle tunnel stack of one signed-in XMPP session and keeps the map
 * from the host's delegate IDs to socket connectors, turning connector reports into delegate
 * callbacks. StartSession makes the port allocator, session manager, its task and the tunnel
 * client on the engine thread; EndSession takes the tunnel client away from waiting connectors,
 * then releases the stack. Arming runs on the caller's thread: it makes a connector with the
 * current tunnel client, files it under mu_, then posts its start message to the engine thread.
 * Reports collect the matching IDs under the lock and call the delegate after releasing it.
 * Shutdown silences reports and deletes every connector not already closing.
 */
#include "JingleEngineTunnels.h"

#include <cstdlib>
#include <utility>

#include "JingleEngine.h"
#include "talk/base/logging.h"
#include "talk/base/thread.h"
#include "talk/p2p/client/httpportallocator.h"
#include "talk/session/sessionmanager.h"
#include "talk/session/sessionmanagertask.h"
#include "talk/session/tunnel/tunnelsessionclient.h"
#include "talk/xmpp/xmppclient.h"

namespace {
// The port allocator's user agent towards the relay service.
const char kUserAgent[] = "jabber";
}  // namespace

JingleEngineTunnels::JingleEngineTunnels(JingleEngineDelegate* delegate) : delegate_(delegate) {}

JingleEngineTunnels::~JingleEngineTunnels() = default;

void JingleEngineTunnels::StartSession(buzz::XmppClient* client, talk_base::Thread* engineThread) {
  // Ending any earlier stack first makes connectors still holding the old tunnel client forget it
  // and terminates the old sessions before the manager is replaced.
  EndSession();
  allocator_ = std::make_unique<cricket::HttpPortAllocator>(&network_, kUserAgent);
  manager_ = std::make_unique<cricket::SessionManager>(allocator_.get(), engineThread);
  // The manager answers its own signaling request, and is told once up front that signaling is
  // ready, so sessions never wait on a separate signaling step.
  manager_->SignalRequestSignaling.connect(manager_.get(), &cricket::SessionManager::OnSignalingReady);
  manager_->OnSignalingReady();
  auto* task = new cricket::SessionManagerTask(client, manager_.get());  // the task tree owns it
  task->EnableOutgoingMessages();
  task->Start();
  tunnels_ = std::make_unique<cricket::TunnelSessionClient>(client->jid(), manager_.get());
  tunnels_->SignalIncomingTunnel.connect(this, &JingleEngineTunnels::OnOffer);
  // Only connectors armed from now on get this client; a non-null client leaves connectors armed
  // earlier untouched.
  SetTunnelClient(tunnels_.get());
}

void JingleEngineTunnels::OnOffer(cricket::TunnelSessionClient* client, buzz::Jid peer,
                                  std::string description, cricket::Session* session) {
  (void)description;
  // Offers from the same bare JID (another resource of this account) pass on to the connectors; a
  // null client is ignored.
  if (!client || peer.BareEquals(client->jid())) return;
  LOG(LS_INFO) << "Declining a tunnel offer from another account";
  client->DeclineTunnel(session);
}

void JingleEngineTunnels::SetRelayInfo(const std::string& relayToken,
                                       const std::vector<std::string>& relayHosts,
                                       const std::vector<talk_base::SocketAddress>& stunHosts) {
  if (!allocator_) return;
  // An empty list means the service names none: the built-in defaults stay.
  allocator_->SetRelayToken(relayToken);
  if (!relayHosts.empty()) allocator_->SetRelayHosts(relayHosts);
  if (!stunHosts.empty()) allocator_->SetStunHosts(stunHosts);
}

void JingleEngineTunnels::SetTunnelClient(cricket::TunnelSessionClient* client) {
  // ForgetTunnelClient is called on a copy of the set, after the lock is released, and only when
  // the client becomes null.
  std::vector<JingleSocketConnector*> live;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // An unchanged client returns at once, so a repeated EndSession does nothing more here.
    if (client == tunnel_client_) return;
    tunnel_client_ = client;
    if (client) return;
    live.assign(live_.begin(), live_.end());
  }
  // Connectors armed with the old client whose start message is still queued.
  for (JingleSocketConnector* c : live) c->ForgetTunnelClient();
}

cricket::TunnelSessionClient* JingleEngineTunnels::tunnelClient() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tunnel_client_;
}

void JingleEngineTunnels::EndSession() {
  SetTunnelClient(nullptr);
  // Destroying the tunnel client ends every tunnel: each stream reports
  // SE_CLOSE and its connector reports the close and disposes of itself.
  tunnels_.reset();
  // The null check covers an EndSession before any StartSession.
  if (manager_) manager_->TerminateAll();
  manager_.reset();
  allocator_.reset();
}

void JingleEngineTunnels::Shutdown() {
  // The engine is going: its delegate hears nothing more.
  silent_ = true;
  EndSession();
  // Deletion happens after the lock is released because each destructor calls back
  // JingleSocketConnectorDidDie, which takes mu_.
  std::vector<JingleSocketConnector*> doomed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (JingleSocketConnector* c : live_) {
      // A closing connector's disposal is already queued; the queue deletes it.
      if (!c->IsClosing()) doomed.push_back(c);
    }
  }
  for (JingleSocketConnector* c : doomed) delete c;  // DidDie erases it
}

void JingleEngineTunnels::Arm(
    int delegateID, const std::function<JingleSocketConnector*(cricket::TunnelSessionClient*)>& make,
    int message, talk_base::Thread* thread) {
  JingleSocketConnector* connector;
  {
    // Made and filed under one lock, so that an EndSession on the engine
    // thread either hands it no client or finds it and takes the client back.
    std::lock_guard<std::mutex> lock(mu_);
    // make receives the client current under the lock, which may be null when no session is open.
    connector = make(tunnel_client_);
    // A connector already filed under this ID stays alive and armed.
    connectors_[delegateID] = Entry{connector, {}, connector->GetRemoteJID()};
    live_.insert(connector);
  }
  // The connector itself handles the message on the engine thread; message selects which of the
  // two modes it starts.
  thread->Post(connector, static_cast<uint32>(message));
}

void JingleEngineTunnels::ListenForJingleTunnelAndConnectLocallyToIPWithDelegateID(
    std::string ip, int port, int delegateID, talk_base::Thread* thread) {
  if (!thread) return;
  Arm(delegateID,
      [&](cricket::TunnelSessionClient* client) {
        return new JingleSocketConnector(this, client, ip, port);
      },
      ConnectorMessageListenForTunnel, thread);
}

void JingleEngineTunnels::ListenOnLocalLoopbackAndConnectToRemoteJIDWithDelegateID(
    std::string jid, int delegateID, talk_base::Thread* thread) {
  if (!thread) return;
  Arm(delegateID,
      [&](cricket::TunnelSessionClient* client) {
        return new JingleSocketConnector(this, client, jid);
      },
      ConnectorMessageListenOnLoopback, thread);
}

std::string JingleEngineTunnels::GetConnectedJidForRemoteAddressAndPort(std::string address,
                                                                        int port) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [id, entry] : connectors_) {
    (void)id;
    const talk_base::SocketAddress& a = entry.connectedAddress;
    if (a.IsNil()) continue;
    const std::string text = a.IPAsString() + ":" + std::to_string(a.port());
    if (text == address && a.port() == port) return entry.remoteJid;
  }
  return std::string();
}

std::vector<int> JingleEngineTunnels::IdsOf(JingleSocketConnector* connector) {
  std::vector<int> ids;
  // After Shutdown, or for a null connector, no IDs come back, so no callback reaches the
  // delegate.
  if (!connector || silent_) return ids;
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [id, entry] : connectors_) {
    if (entry.connector != connector) continue;
    // The copies are refreshed only here, on a report, so GetConnectedJidForRemoteAddressAndPort
    // sees a connector's address only after its first report.
    entry.connectedAddress = connector->GetConnectedAddress();
    entry.remoteJid = connector->GetRemoteJID();
    ids.push_back(id);
  }
  return ids;
}

void JingleEngineTunnels::JingleSocketConnectorDidDie(JingleSocketConnector* connector) {
  std::lock_guard<std::mutex> lock(mu_);
  live_.erase(connector);
  // Only the first entry naming the connector is removed.
  for (auto it = connectors_.begin(); it != connectors_.end(); ++it) {
    if (it->second.connector == connector) {
      connectors_.erase(it);
      return;
    }
  }
}

void JingleEngineTunnels::OnLocalListening(int port, JingleSocketConnector* connector) {
  for (int id : IdsOf(connector)) delegate_->OnLocalListening(port, id);
}

void JingleEngineTunnels::OnTunnelAccepted(JingleSocketConnector* connector) {
  const std::string jid = connector ? connector->GetRemoteJID() : std::string();
  for (int id : IdsOf(connector)) delegate_->OnTunnelAccepted(jid, id);
}

void JingleEngineTunnels::OnTunnelClosed(JingleSocketConnector* connector) {
  for (int id : IdsOf(connector)) delegate_->OnTunnelClosed(id);
}

void JingleEngineTunnels::OnIncomingTunnel(JingleSocketConnector* connector) {
  const std::string jid = connector ? connector->GetRemoteJID() : std::string();
  for (int id : IdsOf(connector)) delegate_->OnIncomingTunnel(jid, id);
}

// JingleEngine's tunnel operations: the engine thread exists from the first
// sign-in request on; arming before that is ignored.
void JingleEngine::ListenForJingleTunnelAndConnectLocallyToIPWithDelegateID(std::string ip, int port,
                                                                          int delegateID) {
  // thread_ is null before the first sign-in request, and arming is then dropped.
  tunnels_.ListenForJingleTunnelAndConnectLocallyToIPWithDelegateID(std::move(ip), port, delegateID,
                                                                    thread_.get());
}

void JingleEngine::ListenOnLocalLoopbackAndConnectToRemoteJIDWithDelegateID(std::string jid,
                                                                          int delegateID) {
  tunnels_.ListenOnLocalLoopbackAndConnectToRemoteJIDWithDelegateID(std::move(jid), delegateID,
                                                                    thread_.get());
}

std::string JingleEngine::GetConnectedJidForRemoteAddressAndPort(std::string address, int port) {
  return tunnels_.GetConnectedJidForRemoteAddressAndPort(std::move(address), port);
}
