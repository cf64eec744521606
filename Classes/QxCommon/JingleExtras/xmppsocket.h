// XmppSocket: the XMPP client's transport over one TCP socket of the engine
// thread's socket server, wrapped in the TLS adapter.
//
// Lives on the engine thread: created there by each sign-in attempt, owned by
// the XMPP client from Connect on, and signalled by the engine thread's socket
// server. A socket serves one connection.
//
// With a locator, a connect that fails, or that no answer completes within
// kConnectTimeoutMs, moves on to the locator's next address first. A
// connection that ends or fails underneath (peer close, refused connect, a
// name that cannot be found, failed handshake or certificate check) is
// reported only through SignalCloseEvent, which nothing in the engine acts
// on: the XMPP client learns nothing, and the keep-alive ping (signed in) or
// the host's login time-out (signing in) finds the loss. The engine only
// passes its cause (SignalFailure) on to the host at once, to tell the user
// why.
#ifndef JINGLEEXTRAS_XMPPSOCKET_H_
#define JINGLEEXTRAS_XMPPSOCKET_H_

#include <memory>
#include <string>

#include "ServerFailure.h"
#include "XmppServerLocator.h"
#include "talk/base/bytebuffer.h"
#include "talk/base/messagehandler.h"
#include "talk/base/sigslot.h"
#include "talk/xmpp/asyncsocket.h"
#include "talk/xmpp/xmppengine.h"

namespace talk_base {
class AsyncSocket;
class SocketAddress;
class Thread;
}  // namespace talk_base

class XmppSocket : public buzz::AsyncSocket, public sigslot::has_slots<>, public talk_base::MessageHandler {
 public:
  // How long one address of the locator may take to accept the connection. A
  // server that drops connection attempts would otherwise hold the sign-in
  // until the kernel gives up (minutes), past the host's 10 s login time-out,
  // and the addresses after it would never be tried. 3 s lets a lost SYN be
  // sent again once (after 1 s) and still leaves a dead server with both an
  // IPv4 and an IPv6 address 4 s of the login time-out for the next one.
  static constexpr int kConnectTimeoutMs = 3000;

  // tls: TLS_DISABLED leaves the TCP socket bare and refuses StartTls; any
  // other value wraps it in the TLS adapter (the engine always passes
  // TLS_ENABLED; how much TLS a login asks for is the login's setting).
  explicit XmppSocket(buzz::TlsOptions tls);
  // Closes the connection in any state.
  ~XmppSocket() override;

  buzz::AsyncSocket::State state() override;
  buzz::AsyncSocket::Error error() override;
  int GetError() override;

  bool Connect(const talk_base::SocketAddress& addr) override;
  bool Read(char* data, size_t len, size_t* len_read) override;
  // Always takes the bytes: what the network cannot take yet waits, in order,
  // in an unbounded buffer (also during the TLS handshake).
  bool Write(const char* data, size_t len) override;
  // Only a plain open connection (state 3) closes here; a TLS connection ends
  // when the client deletes the socket.
  bool Close() override;
  // The server's certificate must chain to a trusted root and be issued to
  // domainname; there is no way around the check.
  bool StartTls(const std::string& domainname) override;

  // Makes Connect go where locator says instead of to its address: to each
  // address in turn, the next whenever the connection cannot be made within
  // kConnectTimeoutMs, until one answers; once none is left, SignalCloseEvent
  // reports the last failure. The address Connect gets still names the server
  // for TLS. Before Connect.
  void SetLocator(std::unique_ptr<XmppServerLocator> locator);

  // The error number of a close event of the underlying socket.
  sigslot::signal1<int> SignalCloseEvent;
  // What the same event means, just before SignalCloseEvent: with a locator
  // and no address left, the last failure of all the addresses and names
  // tried. Its domain and method are left for the engine to fill in.
  sigslot::signal1<const ServerFailure&> SignalFailure;
  // The server has taken the connection (or finished the TLS handshake) and
  // not yet sent the sign-in a byte: kNoAnswer, the failure to tell if the
  // sign-in is given up now; null once it has, or the connection has ended.
  sigslot::signal1<const ServerFailure*> SignalWaiting;

 private:
  bool CreateCricketSocket(int family);
  void OnReadEvent(talk_base::AsyncSocket* socket);
  void OnWriteEvent(talk_base::AsyncSocket* socket);
  void OnConnectEvent(talk_base::AsyncSocket* socket);
  void OnCloseEvent(talk_base::AsyncSocket* socket, int error);
  void Flush();
  void TryNextServer();
  void OnServerAddress(const talk_base::SocketAddress* address);
  void ConnectFailed(int error);
  // The failure of the address being tried (trying_) with kind and detail.
  ServerFailure FailureHere(ServerFailure::Kind kind, std::string detail) const;
  // What a failed connect to trying_ with the system's error means.
  ServerFailure ConnectFailure(int error) const;
  // What a close event after the TCP connect means: the TLS adapter's
  // verdict, else the server's close.
  ServerFailure CloseFailure(int error) const;
  void ReportFailure(ServerFailure failure, int error);
  // The wait for the server's answer begins, or ends (SignalWaiting).
  void AwaitAnswer();
  void StopAwaitingAnswer();
  // The connect time-out of the address being tried.
  void OnMessage(talk_base::Message* msg) override;
  void DisarmConnectTimeout();

  talk_base::AsyncSocket* cricket_socket_ = nullptr;  // owned
  buzz::AsyncSocket::State state_ = STATE_CLOSED;
  talk_base::ByteBuffer buffer_;
  buzz::TlsOptions tls_;
  std::unique_ptr<XmppServerLocator> locator_;
  bool seeking_server_ = false;  // between Connect and the first connect event, with a locator
  talk_base::SocketAddress trying_;
  talk_base::Thread* timer_thread_ = nullptr;  // where the connect time-out of trying_ waits, if it does
  int connect_error_ = 0;
  // The latest failure while seeking a server: the one reported once none is left.
  ServerFailure last_failure_;
  bool awaiting_answer_ = false;
};

#endif  // JINGLEEXTRAS_XMPPSOCKET_H_
