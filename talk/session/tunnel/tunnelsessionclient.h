// Tunnel sessions as byte streams: offers of the tunnel description reach
// SignalIncomingTunnel, CreateTunnel opens one to a peer. Lives on the
// engine thread, like the session manager it registers with.
#ifndef TALK_SESSION_TUNNEL_TUNNELSESSIONCLIENT_H_
#define TALK_SESSION_TUNNEL_TUNNELSESSIONCLIENT_H_

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "talk/base/sigslot.h"
#include "talk/base/stream.h"
#include "talk/session/sessionmanager.h"
#include "talk/xmpp/jid.h"

namespace cricket {

class TunnelStream;

class TunnelSessionClient : public SessionClient, public sigslot::has_slots<> {
 public:
  // Registers for the tunnel description; destroy it before the manager.
  TunnelSessionClient(const buzz::Jid& jid, SessionManager* manager);
  // Ends every tunnel of this client; their streams report SE_CLOSE.
  ~TunnelSessionClient() override;

  const buzz::Jid& jid() const { return jid_; }
  SessionManager* session_manager() const { return session_manager_; }

  // An offer: the true sender's full JID, the description's type text and
  // the session to pass to AcceptTunnel or DeclineTunnel.
  sigslot::signal4<TunnelSessionClient*, buzz::Jid, std::string, Session*> SignalIncomingTunnel;

  // The caller owns the returned streams. They open (SE_OPEN) once the
  // pseudo-TCP connection stands; closing one terminates its session once
  // the peer has acknowledged every byte written (destroying one, at once).
  talk_base::StreamInterface* CreateTunnel(const buzz::Jid& to, const std::string& description);
  talk_base::StreamInterface* AcceptTunnel(Session* session);
  void DeclineTunnel(Session* session);

  // Offers that nobody has accepted or declined yet, oldest first. An offer
  // stays open until the session's offer time-out ends it.
  std::vector<Session*> OpenOffers() const;
  bool IsOpenOffer(const Session* session) const;

  void OnSessionCreate(Session* session, bool received_initiate) override;
  void OnSessionDestroy(Session* session) override;

 private:
  friend class TunnelStream;
  void OnStreamGone(TunnelStream* stream);
  void ForgetOffer(const Session* session);

  buzz::Jid jid_;
  SessionManager* session_manager_;
  std::set<Session*> sessions_;
  std::map<Session*, TunnelStream*> streams_;
  std::deque<Session*> offers_;  // received, neither accepted nor declined; oldest first
};

}  // namespace cricket

#endif  // TALK_SESSION_TUNNEL_TUNNELSESSIONCLIENT_H_
