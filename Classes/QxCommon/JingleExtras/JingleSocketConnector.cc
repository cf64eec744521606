#include "JingleSocketConnector.h"

#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "streamutils.h"
#include "talk/base/logging.h"
#include "talk/base/socketserver.h"
#include "talk/base/socketstream.h"
#include "talk/base/thread.h"
#include "talk/session/session.h"
#include "talk/session/sessionmanager.h"
#include "talk/session/tunnel/tunnelsessionclient.h"

namespace {

const unsigned long kRelayBufferSize = 65536;
const char kTunnelDescription[] = "zidaruzTunnel";

}  // namespace

JingleSocketConnector::JingleSocketConnector(JingleSocketConnectorDelegate* delegate,
                                             cricket::TunnelSessionClient* client,
                                             std::string ip, int port)
    : delegate(delegate), tunnelClient(client), isOutgoing(0), targetAddress(ip, port) {
  Init();
}

JingleSocketConnector::JingleSocketConnector(JingleSocketConnectorDelegate* delegate,
                                             cricket::TunnelSessionClient* client,
                                             std::string remoteJid)
    : delegate(delegate), tunnelClient(client), isOutgoing(1), remoteJid(std::move(remoteJid)) {
  Init();
}

void JingleSocketConnector::Init() {
  socketPending = 0;
  relay = nullptr;
  localSocket = nullptr;
  listener = nullptr;
}

JingleSocketConnector::~JingleSocketConnector() {
  if (delegate) delegate->JingleSocketConnectorDidDie(this);
  if (relay) {
    // The relay owns both streams; socketStream owns localSocket.
    delete relay;
    relay = nullptr;
  } else if (tunnelStream) {
    // A tunnel that ended before its local connection stood: nobody else
    // owns its stream.
    tunnelStream->SignalEvent.disconnect(this);
    delete tunnelStream;
  }
  tunnelStream = nullptr;
  socketStream = nullptr;
  if (listener) {
    listener->Close();
    delete listener;
    listener = nullptr;
  }
  if (socketPending && localSocket) delete localSocket;
  localSocket = nullptr;
  disconnect_all();
}

void JingleSocketConnector::ForgetTunnelClient() {
  if (tunnelClient) tunnelClient->SignalIncomingTunnel.disconnect(this);
  tunnelClient = nullptr;
}

void JingleSocketConnector::OnMessage(talk_base::Message* msg) {
  switch (msg->message_id) {
    case ConnectorMessageListenForTunnel:
      ListenForIncomingJingleTunnel();
      break;
    case ConnectorMessageListenOnLoopback:
      ListenOnLocalLoopback();
      break;
    default:
      break;
  }
}

void JingleSocketConnector::ListenForIncomingJingleTunnel() {
  if (!tunnelClient) {
    LOG(LS_INFO) << "tunnelclient is null, could not listen";
    return;
  }
  tunnelClient->SignalIncomingTunnel.connect(this, &JingleSocketConnector::OnIncomingTunnel);
  // Offers of the account's own devices that came while no connector
  // waited are still open: take the oldest.
  for (cricket::Session* offer : tunnelClient->OpenOffers()) {
    OnIncomingTunnel(tunnelClient, offer->remote_name(), offer->description(), offer);
    if (tunnelStream || closing) break;
  }
}

void JingleSocketConnector::OnIncomingTunnel(cricket::TunnelSessionClient* client, buzz::Jid peer,
                                             std::string description,
                                             cricket::Session* session) {
  (void)description;  // any description is bridged
  // Only the account's own resources may open a tunnel to this machine.
  if (!client || !peer.BareEquals(client->jid())) return;
  // Every waiting connector hears each offer; only the first may take it.
  if (tunnelStream || !client->IsOpenOffer(session)) return;

  remoteJid = peer.Str();
  client->SignalIncomingTunnel.disconnect(this);
  tunnelStream = client->AcceptTunnel(session);
  if (!tunnelStream) return;
  tunnelStream->SignalEvent.connect(this, &JingleSocketConnector::OnRemoteJingleStreamEvent);

  talk_base::Thread* thread = talk_base::Thread::Current();
  localSocket = thread->socketserver()->CreateAsyncSocket(SOCK_STREAM);
  socketPending = 1;
  localSocket->SignalConnectEvent.connect(this, &JingleSocketConnector::OnRemoteSocketConnected);
  localSocket->Connect(targetAddress);
  delegate->OnIncomingTunnel(this);
}

void JingleSocketConnector::OnRemoteSocketConnected(talk_base::AsyncSocket* socket) {
  connectedAddress = socket->GetLocalAddress();
  InitializeStreamRelay();
}

void JingleSocketConnector::InitializeStreamRelay() {
  if (relay || closing || !localSocket || !tunnelStream) return;
  localSocket->SignalConnectEvent.disconnect(this);
  localSocket->SignalCloseEvent.disconnect(this);
  socketStream = new talk_base::SocketStream(localSocket);
  socketPending = 0;
  tunnelStream->SignalEvent.disconnect(this);
  relay = new StreamRelay(socketStream, tunnelStream, kRelayBufferSize);
  // The tunnel hands over one segment per event: write them to the local
  // socket in batches rather than one send() each.
  relay->CoalesceWrites(1);
  // What one side said before it hung up still reaches the other, within
  // the time a tunnel is given to become writable.
  relay->SetDrainTimeout(tunnelClient ? tunnelClient->session_manager()->writable_timeout_ms()
                                      : cricket::SessionManager::kDefaultWritableTimeoutMs);
  relay->SignalClosed.connect(this, &JingleSocketConnector::OnStreamRelayClosed);
  relay->Circulate();
  delegate->OnTunnelAccepted(this);
}

void JingleSocketConnector::OnRemoteJingleStreamEvent(talk_base::StreamInterface* stream,
                                                      int events, int error) {
  (void)stream;
  if (events & talk_base::SE_CLOSE) {
    if (error == 0) {
      LOG(LS_INFO) << "Socket closed";
    } else {
      LOG(LS_INFO) << "Socket closed with error: " << error;
    }
    StreamCleanup();
    return;
  }
  if ((events & talk_base::SE_OPEN) && isOutgoing) InitializeStreamRelay();
}

void JingleSocketConnector::OnStreamRelayClosed(StreamRelay* closedRelay, int error) {
  (void)closedRelay;
  (void)error;
  StreamCleanup();
}

void JingleSocketConnector::OnSocketClosed(talk_base::AsyncSocket* socket, int error) {
  (void)socket;
  (void)error;
  StreamCleanup();
}

void JingleSocketConnector::StreamCleanup() {
  // One close per connector: a second report would queue a second disposal.
  if (closing) return;
  closing = true;
  if (tunnelStream && !relay) tunnelStream->SignalEvent.disconnect(this);
  delegate->OnTunnelClosed(this);
  talk_base::Thread::Current()->Dispose(this);
}

void JingleSocketConnector::ListenOnLocalLoopback() {
  talk_base::Thread* thread = talk_base::Thread::Current();
  listener = thread->socketserver()->CreateAsyncSocket(SOCK_STREAM);
  int port = 0;
  if (listener->Bind(talk_base::SocketAddress("127.0.0.1", 0)) == 0 && listener->Listen(5) == 0) {
    port = listener->GetLocalAddress().port();
    listener->SignalReadEvent.connect(this, &JingleSocketConnector::OnListenAccept);
  } else {
    delete listener;
    listener = nullptr;
  }
  delegate->OnLocalListening(port, this);
}

void JingleSocketConnector::OnListenAccept(talk_base::AsyncSocket* socket) {
  if (localSocket || closing) return;
  talk_base::AsyncSocket* accepted = socket->Accept(nullptr);
  if (!accepted) return;  // a client that gave up before we took it; keep listening
  // The loopback port is open to every local user; the tunnel is this user's.
  unsigned uid = 0;
  const bool known = accepted->GetPeerUid(&uid);
  if (!known || uid != static_cast<unsigned>(geteuid())) {
    if (known)
      LOG(LS_WARNING) << "Refused a local connection from user " << uid;
    else
      LOG(LS_WARNING) << "Refused a local connection whose user is unknown";
    accepted->Close();
    delete accepted;
    return;
  }
  localSocket = accepted;
  socketPending = 1;
  // A client that leaves before the tunnel is up ends it: nothing else
  // would, and its peer would wait for a stream nobody reads.
  localSocket->SignalCloseEvent.connect(this, &JingleSocketConnector::OnSocketClosed);
  // One local client per connector.
  listener->SignalReadEvent.disconnect(this);
  listener->Close();
  ConnectToRemoteJingleServer();
}

void JingleSocketConnector::ConnectToRemoteJingleServer() {
  if (!tunnelClient) {
    StreamCleanup();
    return;
  }
  tunnelStream = tunnelClient->CreateTunnel(buzz::Jid(remoteJid), kTunnelDescription);
  if (!tunnelStream) {
    StreamCleanup();
    return;
  }
  tunnelStream->SignalEvent.connect(this, &JingleSocketConnector::OnRemoteJingleStreamEvent);
}
