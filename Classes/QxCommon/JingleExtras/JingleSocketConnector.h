// Bridges one Jingle tunnel to one local TCP connection.
#ifndef CLASSES_QXCOMMON_JINGLEEXTRAS_JINGLESOCKETCONNECTOR_H_
#define CLASSES_QXCOMMON_JINGLEEXTRAS_JINGLESOCKETCONNECTOR_H_

#include <string>

#include "talk/base/asyncsocket.h"
#include "talk/base/messagehandler.h"
#include "talk/base/sigslot.h"
#include "talk/base/socketaddress.h"
#include "talk/base/stream.h"
#include "talk/xmpp/jid.h"

namespace cricket {
class Session;
class TunnelSessionClient;
}  // namespace cricket
namespace talk_base {
class SocketStream;
}  // namespace talk_base

class JingleSocketConnector;
class StreamRelay;

// How a connector reports to its owner (the engine). All calls come on the
// engine thread. A report must not destroy the connector: it disposes of
// itself after OnTunnelClosed.
class JingleSocketConnectorDelegate {
 public:
  virtual ~JingleSocketConnectorDelegate() = default;
  // The connector is being destroyed.
  virtual void JingleSocketConnectorDidDie(JingleSocketConnector* connector) = 0;
  // Outgoing mode: the loopback listener's port, 0 when listening failed.
  virtual void OnLocalListening(int port, JingleSocketConnector* connector) = 0;
  // The relay runs.
  virtual void OnTunnelAccepted(JingleSocketConnector* connector) = 0;
  // The tunnel has ended; the connector's disposal follows.
  virtual void OnTunnelClosed(JingleSocketConnector* connector) = 0;
  // Incoming mode: an offer was accepted and the local connect has started.
  virtual void OnIncomingTunnel(JingleSocketConnector* connector) = 0;
};

enum ConnectorMessage_ {
  ConnectorMessageListenForTunnel = 0,
  ConnectorMessageListenOnLoopback = 1,
};

// Serves exactly one tunnel. Constructed on the arming thread; everything
// else, destruction included, runs on the engine thread, whose socket server
// makes its sockets. Disposes of itself through that thread's queue once its
// tunnel has ended.
class JingleSocketConnector : public talk_base::MessageHandler,
                              public sigslot::has_slots<sigslot::single_threaded> {
 public:
  // Incoming mode: takes the oldest offer from the account's own resources
  // that is still open when it starts, else waits for the next one, and
  // connects it to ip:port.
  JingleSocketConnector(JingleSocketConnectorDelegate* delegate,
                        cricket::TunnelSessionClient* client, std::string ip, int port);
  // Outgoing mode: listens on the loopback and tunnels its first client to remoteJid.
  JingleSocketConnector(JingleSocketConnectorDelegate* delegate,
                        cricket::TunnelSessionClient* client, std::string remoteJid);
  ~JingleSocketConnector() override;

  JingleSocketConnector(const JingleSocketConnector&) = delete;
  JingleSocketConnector& operator=(const JingleSocketConnector&) = delete;

  void OnMessage(talk_base::Message* msg) override;

  std::string GetRemoteJID() const { return remoteJid; }
  talk_base::SocketAddress GetConnectedAddress() const { return connectedAddress; }
  bool IsOutgoing() const { return isOutgoing != 0; }
  // The tunnel client is about to be destroyed: a connector whose start
  // message has not run yet must not reach it (it goes inert instead).
  void ForgetTunnelClient();
  // True once the close is reported and the disposal queued.
  bool IsClosing() const { return closing; }

  void OnIncomingTunnel(cricket::TunnelSessionClient* client, buzz::Jid peer,
                        std::string description, cricket::Session* session);
  void OnRemoteSocketConnected(talk_base::AsyncSocket* socket);
  void OnRemoteJingleStreamEvent(talk_base::StreamInterface* stream, int events, int error);
  void OnStreamRelayClosed(StreamRelay* relay, int error);
  void OnListenAccept(talk_base::AsyncSocket* socket);
  // Does what StreamCleanup does: the outgoing mode's local client left
  // before its relay took over.
  void OnSocketClosed(talk_base::AsyncSocket* socket, int error);

 private:
  void ListenForIncomingJingleTunnel();
  void InitializeStreamRelay();
  void StreamCleanup();
  void ListenOnLocalLoopback();
  void ConnectToRemoteJingleServer();
  void Init();

  JingleSocketConnectorDelegate* delegate;
  cricket::TunnelSessionClient* tunnelClient;
  int isOutgoing;
  int socketPending;
  StreamRelay* relay;
  talk_base::SocketStream* socketStream = nullptr;
  talk_base::StreamInterface* tunnelStream = nullptr;
  talk_base::AsyncSocket* localSocket;
  talk_base::SocketAddress connectedAddress;
  std::string remoteJid;
  talk_base::AsyncSocket* listener;
  talk_base::SocketAddress targetAddress;
  bool closing = false;
};

#endif  // CLASSES_QXCOMMON_JINGLEEXTRAS_JINGLESOCKETCONNECTOR_H_
