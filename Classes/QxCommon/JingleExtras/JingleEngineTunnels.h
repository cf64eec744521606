// The engine's tunnel side: the Jingle session stack of one signed-in
// session, the connector map and the connector reports turned into
// JingleEngineDelegate callbacks.
#ifndef CLASSES_QXCOMMON_JINGLEEXTRAS_JINGLEENGINETUNNELS_H_
#define CLASSES_QXCOMMON_JINGLEEXTRAS_JINGLEENGINETUNNELS_H_

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "JingleSocketConnector.h"
#include "talk/base/network.h"
#include "talk/base/sigslot.h"
#include "talk/base/socketaddress.h"
#include "talk/xmpp/jid.h"

namespace buzz {
class XmppClient;
}  // namespace buzz
namespace cricket {
class HttpPortAllocator;
class Session;
class SessionManager;
class TunnelSessionClient;
}  // namespace cricket
namespace talk_base {
class Thread;
}  // namespace talk_base

class JingleEngineDelegate;

// Arming and GetConnectedJidForRemoteAddressAndPort run on the caller's
// thread; everything else on the engine thread. The connector map is
// guarded by one lock, never held across a delegate call: the host arms the
// next connector from inside OnTunnelAccepted while the engine thread waits.
class JingleEngineTunnels : public JingleSocketConnectorDelegate, public sigslot::has_slots<> {
 public:
  explicit JingleEngineTunnels(JingleEngineDelegate* delegate);
  // Call Shutdown on the engine thread first.
  ~JingleEngineTunnels() override;

  JingleEngineTunnels(const JingleEngineTunnels&) = delete;
  JingleEngineTunnels& operator=(const JingleEngineTunnels&) = delete;

  // Engine thread, once the XMPP session is open: port allocator, session
  // manager, its task on client's task tree, and the tunnel client.
  void StartSession(buzz::XmppClient* client, talk_base::Thread* engineThread);
  // Relay and STUN servers from the account's relay information.
  void SetRelayInfo(const std::string& relayToken, const std::vector<std::string>& relayHosts,
                    const std::vector<talk_base::SocketAddress>& stunHosts);
  // Engine thread, at sign-out and before the next sign-in (a lost stream
  // leaves tunnels running until then): every tunnel ends (its connector
  // reports the close) and waiting connectors go inert.
  void EndSession();
  // Engine thread, before the engine goes: from now on no report reaches the
  // delegate; ends the session and destroys every connector still alive.
  void Shutdown();

  // Engine thread; for tests and for a session client that lives elsewhere.
  void SetTunnelClient(cricket::TunnelSessionClient* client);
  cricket::TunnelSessionClient* tunnelClient() const;
  // Engine thread; null while no session exists.
  cricket::HttpPortAllocator* portAllocator() const { return allocator_.get(); }
  cricket::SessionManager* sessionManager() const { return manager_.get(); }

  // Caller's thread. thread is the engine thread; arming before it exists
  // is ignored.
  void ListenForJingleTunnelAndConnectLocallyToIPWithDelegateID(std::string ip, int port,
                                                                int delegateID,
                                                                talk_base::Thread* thread);
  void ListenOnLocalLoopbackAndConnectToRemoteJIDWithDelegateID(std::string jid, int delegateID,
                                                                talk_base::Thread* thread);
  // The remote JID of the connector whose local address, as "a.b.c.d:port",
  // is address and whose local port is port; empty when none.
  std::string GetConnectedJidForRemoteAddressAndPort(std::string address, int port);

  // JingleSocketConnectorDelegate, engine thread.
  void JingleSocketConnectorDidDie(JingleSocketConnector* connector) override;
  void OnLocalListening(int port, JingleSocketConnector* connector) override;
  void OnTunnelAccepted(JingleSocketConnector* connector) override;
  void OnTunnelClosed(JingleSocketConnector* connector) override;
  void OnIncomingTunnel(JingleSocketConnector* connector) override;

 private:
  struct Entry {
    JingleSocketConnector* connector = nullptr;
    // Copies taken on the engine thread, so that the caller's thread never
    // reads a connector's own fields.
    talk_base::SocketAddress connectedAddress;
    std::string remoteJid;
  };
  void Arm(int delegateID,
           const std::function<JingleSocketConnector*(cricket::TunnelSessionClient*)>& make,
           int message, talk_base::Thread* thread);
  // Heard before any connector: an offer from another account is declined
  // at once, so its peer is not left waiting and nothing of it is kept.
  void OnOffer(cricket::TunnelSessionClient* client, buzz::Jid peer, std::string description,
               cricket::Session* session);
  // IDs of the entries naming connector, ascending; refreshes their copies.
  std::vector<int> IdsOf(JingleSocketConnector* connector);

  JingleEngineDelegate* const delegate_;
  std::atomic<bool> silent_{false};
  mutable std::mutex mu_;
  std::map<int, Entry> connectors_;           // under mu_
  std::set<JingleSocketConnector*> live_;      // under mu_: armed and not yet destroyed
  cricket::TunnelSessionClient* tunnel_client_ = nullptr;  // under mu_; owned through tunnels_

  // Engine thread only.
  talk_base::BasicNetworkManager network_;
  std::unique_ptr<cricket::HttpPortAllocator> allocator_;
  std::unique_ptr<cricket::SessionManager> manager_;
  std::unique_ptr<cricket::TunnelSessionClient> tunnels_;
};

#endif  // CLASSES_QXCOMMON_JINGLEEXTRAS_JINGLEENGINETUNNELS_H_
