#include "talk/p2p/base/nicetransport.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "talk/base/logging.h"
#include "talk/base/thread.h"
#include "talk/p2p/client/httpportallocator.h"

namespace cricket {

namespace {

constexpr guint kComponent = 1;
// As the reliable agent runs its pseudo-TCP: one conversation, this MTU.
constexpr guint32 kConversation = 0;
constexpr guint16 kMtu = 1400;
// Packets kept from before a pair is selected; the peer sends its connect a
// few times at most before one.
constexpr size_t kMaxEarlyPackets = 64;

// Pseudo-TCP's wire: a 24-byte header whose byte 13 holds the flags; a
// control segment's data starts with its code, a connect's then with options.
constexpr size_t kTcpHeader = 24;
constexpr guint8 kFlagCtl = 0x02;
constexpr guint8 kCtlConnect = 0;
constexpr guint8 kOptEnd = 0;
constexpr guint8 kOptNoop = 1;
constexpr guint8 kOptFinAck = 254;

// libnice's pseudo-TCP turns FIN-ACK on when the peer's connect offers it,
// though we built ours without it and our own connect does not offer it: the
// peer then runs without it and we with it, our graceful close would wait for
// a FIN that never comes, and unread data at close would reset the peer. A
// connect from a peer that offers it (libnice's reliable agent) has the option
// blanked to no-ops, keeping the segment's length, so both sides run without.
// Returns false when the packet is not such a connect; otherwise the packet
// with the option blanked is in *out.
bool BlankFinAck(const char* packet, size_t len, std::string* out) {
  const auto* p = reinterpret_cast<const guint8*>(packet);
  if (len <= kTcpHeader + 1 || !(p[13] & kFlagCtl) || p[kTcpHeader] != kCtlConnect) return false;
  bool found = false;
  for (size_t i = kTcpHeader + 1; i < len && p[i] != kOptEnd;) {
    if (p[i] == kOptNoop) {
      ++i;
      continue;
    }
    if (i + 1 >= len) break;
    const size_t end = std::min(len, i + 2 + p[i + 1]);
    if (p[i] == kOptFinAck) {
      if (!found) out->assign(packet, len);
      found = true;
      std::fill(out->begin() + static_cast<std::ptrdiff_t>(i), out->begin() + static_cast<std::ptrdiff_t>(end),
                static_cast<char>(kOptNoop));
    }
    i = end;
  }
  return found;
}

const char* TypeName(NiceCandidateType type) {
  switch (type) {
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
      return "stun";
    case NICE_CANDIDATE_TYPE_RELAYED:
      return "relay";
    default:
      return "local";
  }
}

bool ParseType(const std::string& name, NiceCandidateType* type) {
  if (name == "local") *type = NICE_CANDIDATE_TYPE_HOST;
  else if (name == "stun") *type = NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE;
  else if (name == "relay") *type = NICE_CANDIDATE_TYPE_RELAYED;
  else return false;
  return true;
}

}  // namespace

NiceTransport::NiceTransport(talk_base::Thread* thread, const HttpPortAllocator* allocator, bool controlling)
    : thread_(thread) {
  agent_ = nice_agent_new(thread_->context(), NICE_COMPATIBILITY_GOOGLE);
  g_object_set(G_OBJECT(agent_), "controlling-mode", controlling ? TRUE : FALSE, "upnp", FALSE, nullptr);
  if (allocator) allocator->ConfigureAgent(agent_);
  stream_id_ = nice_agent_add_stream(agent_, 1);
  g_signal_connect(G_OBJECT(agent_), "candidate-gathering-done", G_CALLBACK(&NiceTransport::OnGatheringDone),
                   this);
  g_signal_connect(G_OBJECT(agent_), "component-state-changed", G_CALLBACK(&NiceTransport::OnStateChanged), this);
  g_signal_connect(G_OBJECT(agent_), "new-selected-pair", G_CALLBACK(&NiceTransport::OnSelectedPair), this);
  nice_agent_attach_recv(agent_, stream_id_, kComponent, thread_->context(), &NiceTransport::OnReceive, this);
  PseudoTcpCallbacks callbacks = {this,         &NiceTransport::OnTcpOpened, &NiceTransport::OnTcpReadable,
                                  &NiceTransport::OnTcpWritable, &NiceTransport::OnTcpClosed,
                                  &NiceTransport::OnTcpWrite};
  // Without FIN-ACK a graceful close ends the socket once all it sent is
  // acknowledged, which is what Flush waits for.
  tcp_ = static_cast<PseudoTcpSocket*>(g_object_new(PSEUDO_TCP_SOCKET_TYPE, "conversation", kConversation,
                                                    "callbacks", &callbacks, "support-fin-ack", FALSE, nullptr));
  // One source for the socket's clock, moved to each new deadline: a source
  // per packet would cost more than the packet.
  static GSourceFuncs clock_funcs = {nullptr, nullptr,
                                     [](GSource*, GSourceFunc callback, gpointer data) { return callback(data); },
                                     nullptr, nullptr, nullptr};
  clock_ = g_source_new(&clock_funcs, sizeof(GSource));
  g_source_set_callback(clock_, &NiceTransport::OnClock, this, nullptr);
  g_source_set_ready_time(clock_, -1);
  g_source_attach(clock_, thread_->context());
}

NiceTransport::~NiceTransport() {
  g_source_destroy(clock_);
  g_source_unref(clock_);
  // Dropped without a close: the session has ended, and the peer hears that
  // from its terminate, as with the reliable agent.
  g_object_unref(tcp_);
  nice_agent_attach_recv(agent_, stream_id_, kComponent, thread_->context(), nullptr, nullptr);
  g_signal_handlers_disconnect_by_data(agent_, this);
  nice_agent_remove_stream(agent_, stream_id_);
  g_object_unref(agent_);
}

bool NiceTransport::Start() {
  if (!nice_agent_gather_candidates(agent_, stream_id_)) {
    LOG(LS_ERROR) << "ICE gathering failed to start";
    return false;
  }
  return true;
}

void NiceTransport::OnGatheringDone(NiceAgent* agent, guint stream_id, gpointer self) {
  auto* t = static_cast<NiceTransport*>(self);
  if (stream_id != t->stream_id_ || t->gathered_) return;
  t->gathered_ = true;
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  nice_agent_get_local_credentials(agent, stream_id, &ufrag, &pwd);
  std::vector<Candidate> out;
  GSList* list = nice_agent_get_local_candidates(agent, stream_id, kComponent);
  for (GSList* i = list; i; i = i->next) {
    auto* c = static_cast<NiceCandidate*>(i->data);
    if (c->transport != NICE_CANDIDATE_TRANSPORT_UDP) continue;
    gchar text[NICE_ADDRESS_STRING_LEN];
    nice_address_to_string(&c->addr, text);
    Candidate cand;
    cand.address = text;
    cand.port = static_cast<int>(nice_address_get_port(&c->addr));
    cand.username = c->username ? c->username : (ufrag ? ufrag : "");
    cand.password = c->password ? c->password : (pwd ? pwd : "");
    cand.type = TypeName(c->type);
    cand.preference = c->priority / 1000.0;
    out.push_back(cand);
  }
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
  g_free(ufrag);
  g_free(pwd);
  t->ApplyRemoteCandidates();
  t->SignalCandidatesReady(t, out);
}

void NiceTransport::AddRemoteCandidates(const std::vector<Candidate>& candidates) {
  pending_remote_.insert(pending_remote_.end(), candidates.begin(), candidates.end());
  if (gathered_) ApplyRemoteCandidates();
}

void NiceTransport::ApplyRemoteCandidates() {
  if (pending_remote_.empty()) return;
  std::vector<Candidate> batch;
  batch.swap(pending_remote_);
  // Without the peer's username the controlled side never nominates a pair.
  if (!credentials_set_) {
    credentials_set_ = true;
    nice_agent_set_remote_credentials(agent_, stream_id_, batch.front().username.c_str(), "");
  }
  // libnice 0.1.21 aborts when a candidate arrives whose address it already
  // learnt as peer-reflexive from an early check: drop those.
  GSList* known = nice_agent_get_remote_candidates(agent_, stream_id_, kComponent);
  GSList* add = nullptr;
  for (const Candidate& c : batch) {
    if (c.protocol != "udp" || c.port <= 0 || c.port > 65535) continue;
    NiceCandidateType type;
    if (!ParseType(c.type, &type)) continue;
    NiceAddress addr;
    nice_address_init(&addr);
    if (!nice_address_set_from_string(&addr, c.address.c_str())) continue;
    nice_address_set_port(&addr, static_cast<guint>(c.port));
    bool dup = false;
    for (GSList* k = known; k && !dup; k = k->next)
      dup = nice_address_equal(&static_cast<NiceCandidate*>(k->data)->addr, &addr);
    for (GSList* k = add; k && !dup; k = k->next)
      dup = nice_address_equal(&static_cast<NiceCandidate*>(k->data)->addr, &addr);
    if (dup) continue;
    NiceCandidate* nc = nice_candidate_new(type);
    nc->stream_id = stream_id_;
    nc->component_id = kComponent;
    nc->transport = NICE_CANDIDATE_TRANSPORT_UDP;
    nc->addr = addr;
    double pref = std::isfinite(c.preference) ? c.preference : 0.0;
    nc->priority = static_cast<guint32>(pref < 0 ? 0 : (pref > 4e6 ? 4e9 : pref * 1000.0));
    nc->username = g_strdup(c.username.c_str());
    nc->password = g_strdup(c.password.c_str());
    g_strlcpy(nc->foundation, "1", sizeof(nc->foundation));
    add = g_slist_append(add, nc);
  }
  g_slist_free_full(known, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
  if (add) nice_agent_set_remote_candidates(agent_, stream_id_, kComponent, add);
  g_slist_free_full(add, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
}

void NiceTransport::SetReceiving(bool receiving) {
  if (receiving == receiving_) return;
  receiving_ = receiving;
  if (receiving_) ReadAll();
}

int NiceTransport::Send(const char* data, size_t len) {
  if (!opened_ || failed_) return -1;
  gint sent = pseudo_tcp_socket_send(tcp_, data, static_cast<guint32>(len));
  AdjustClock();
  return sent <= 0 ? -1 : sent;
}

bool NiceTransport::Flush() {
  if (!opened_ || failed_) return true;
  if (!flushing_) {
    flushing_ = true;
    pseudo_tcp_socket_close(tcp_, FALSE);
  }
  AdjustClock();
  return pseudo_tcp_socket_is_closed(tcp_);
}

void NiceTransport::Fail() {
  if (failed_) return;
  failed_ = true;
  SignalFailed(this);
}

void NiceTransport::OnStateChanged(NiceAgent*, guint stream_id, guint component_id, guint state, gpointer self) {
  auto* t = static_cast<NiceTransport*>(self);
  if (stream_id != t->stream_id_ || component_id != kComponent) return;
  if (state == NICE_COMPONENT_STATE_FAILED) t->Fail();
}

void NiceTransport::OnSelectedPair(NiceAgent*, guint stream_id, guint component_id, gchar*, gchar*, gpointer self) {
  auto* t = static_cast<NiceTransport*>(self);
  if (stream_id != t->stream_id_ || component_id != kComponent || t->pair_selected_ || t->failed_) return;
  t->pair_selected_ = true;
  std::vector<std::string> early;
  early.swap(t->early_packets_);
  for (const std::string& packet : early) t->FeedPacket(packet.data(), packet.size());
  // Both sides connect; pseudo-TCP takes a simultaneous open.
  pseudo_tcp_socket_connect(t->tcp_);
  pseudo_tcp_socket_notify_mtu(t->tcp_, kMtu);
  t->AdjustClock();
}

void NiceTransport::OnReceive(NiceAgent*, guint stream_id, guint component_id, guint len, gchar* buf,
                              gpointer self) {
  auto* t = static_cast<NiceTransport*>(self);
  if (stream_id != t->stream_id_ || component_id != kComponent || len == 0 || t->failed_) return;
  if (!t->pair_selected_) {
    if (t->early_packets_.size() < kMaxEarlyPackets) t->early_packets_.emplace_back(buf, len);
    return;
  }
  t->FeedPacket(buf, len);
  t->AdjustClock();
}

void NiceTransport::FeedPacket(const char* data, size_t len) {
  std::string blanked;
  if (BlankFinAck(data, len, &blanked)) {
    pseudo_tcp_socket_notify_packet(tcp_, blanked.data(), static_cast<guint32>(blanked.size()));
    return;
  }
  pseudo_tcp_socket_notify_packet(tcp_, data, static_cast<guint32>(len));
}

void NiceTransport::OnTcpOpened(PseudoTcpSocket*, gpointer self) {
  auto* t = static_cast<NiceTransport*>(self);
  if (t->failed_) return;
  t->opened_ = true;
  t->SignalWritable(t);
}

void NiceTransport::OnTcpReadable(PseudoTcpSocket*, gpointer self) { static_cast<NiceTransport*>(self)->ReadAll(); }

void NiceTransport::DeliverHeld() {
  if (opened_) ReadAll(true);
}

void NiceTransport::ReadAll(bool held) {
  char buf[64 * 1024];
  // Until pseudo-TCP says it would block, so that it tells us again.
  while ((receiving_ || held) && !failed_) {
    const gint n = pseudo_tcp_socket_recv(tcp_, buf, sizeof(buf));
    if (n <= 0) break;
    SignalReadPacket(this, buf, static_cast<size_t>(n));
  }
  AdjustClock();
}

void NiceTransport::OnTcpWritable(PseudoTcpSocket*, gpointer self) {
  auto* t = static_cast<NiceTransport*>(self);
  if (t->opened_ && !t->failed_) t->SignalWritable(t);
}

void NiceTransport::OnTcpClosed(PseudoTcpSocket*, guint32 error, gpointer self) {
  auto* t = static_cast<NiceTransport*>(self);
  LOG(LS_INFO) << "Pseudo-TCP closed (error " << error << ")";
  t->Fail();
}

PseudoTcpWriteResult NiceTransport::OnTcpWrite(PseudoTcpSocket*, const gchar* buffer, guint32 len, gpointer self) {
  auto* t = static_cast<NiceTransport*>(self);
  const gint sent = nice_agent_send(t->agent_, t->stream_id_, kComponent, len, buffer);
  return sent == static_cast<gint>(len) ? WR_SUCCESS : WR_FAIL;
}

void NiceTransport::AdjustClock() {
  guint64 deadline = 0;
  if (failed_ || !pseudo_tcp_socket_get_next_clock(tcp_, &deadline)) {
    g_source_set_ready_time(clock_, -1);
    if (failed_) return;
    // The socket has ended: after a graceful close, once the peer has
    // acknowledged everything (no FIN-ACK); otherwise it was aborted.
    if (flushing_) {
      flushing_ = false;
      SignalFlushed(this);
    } else if (opened_) {
      Fail();
    }
    return;
  }
  // Both on the monotonic clock: the socket's in milliseconds, GLib's in
  // microseconds.
  g_source_set_ready_time(clock_, static_cast<gint64>(deadline) * 1000);
}

gboolean NiceTransport::OnClock(gpointer self) {
  auto* t = static_cast<NiceTransport*>(self);
  g_source_set_ready_time(t->clock_, -1);
  pseudo_tcp_socket_notify_clock(t->tcp_);
  t->AdjustClock();
  return G_SOURCE_CONTINUE;
}

}  // namespace cricket
