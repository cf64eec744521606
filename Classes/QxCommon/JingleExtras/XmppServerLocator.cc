/*
 * Turns an XMPP domain into server addresses, one per Next call: the SRV targets of the service,
 * or the fallback host and port, then each target's IPv4 and IPv6 addresses in turn. Blocking
 * lookups run on detached threads through RunAside. Their results come back as idle sources on the
 * context that was thread-default at construction, where Schedule also queues steps. The shared
 * Link lets such late steps find the locator gone and do nothing.
 */
#include "XmppServerLocator.h"

#include <arpa/nameser.h>
#include <gio/gio.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <cstring>
#include <thread>
#include <utility>

#include "talk/base/logging.h"

namespace {
const char kDirectTlsService[] = "xmpps-client";
const char kStartTlsService[] = "xmpp-client";
}  // namespace

// Cleared when the locator goes; read only on the locator's thread.
struct XmppServerLocator::Link {
  XmppServerLocator* owner;
};

// One step waiting in the context; deleted with its source, run or not.
struct XmppServerLocator::Step {
  std::shared_ptr<Link> link;
  std::function<void(XmppServerLocator&)> run;
};

// Takes a reference to the constructing thread's default main context; every queued step, and so
// every callback, runs there.
XmppServerLocator::XmppServerLocator(std::string service, std::string domain, std::string host, int port)
    : service_(std::move(service)),
      domain_(std::move(domain)),
      fallback_{std::move(host), port},
      context_(g_main_context_ref_thread_default()),
      link_(std::make_shared<Link>(Link{this})) {}

// With owner cleared, any step still queued or lookup thread still running drops its result
// instead of touching this object.
XmppServerLocator::~XmppServerLocator() {
  link_->owner = nullptr;
  g_main_context_unref(context_);
}

// For "xmpp-client" and "example.org" this gives "_xmpp-client._tcp.example.org".
std::string XmppServerLocator::SrvName(const std::string& service, const std::string& domain) {
  return "_" + service + "._tcp." + domain;
}

// The first call starts the SRV lookup; each later call hands out the next address or moves on to
// the next target. done is replaced on every call and runs at most once, from a queued step, with
// nullptr when nothing is left.
void XmppServerLocator::Next(Callback done) {
  done_ = std::move(done);
  if (started_) {
    DeliverNextAddress();
    return;
  }
  started_ = true;
  // RFC 6761 6.3 and 6.4: no query about a localhost or an invalid name goes
  // to a DNS server.
  if (service_.empty() || g_hostname_is_ip_address(domain_.c_str()) ||
      talk_base::IsNameInZone(domain_, "localhost") || talk_base::IsNameInZone(domain_, "invalid")) {
    // These names skip SRV entirely: the fallback becomes the only target.
    targets_.push_back(fallback_);
    ResolveNextTarget();
    return;
  }
  LOG(LS_INFO) << "Looking up the SRV records " << SrvName(service_, domain_);
  Waiting(&fallback_, SrvName(service_, domain_));
  RunAside(
      [service = service_, domain = domain_] {
        Answer answer = LookUpService(service, domain);
        // Only after a clear "none": a DNS server that does not answer would
        // hold the sign-in for a second time-out.
        if (service == kDirectTlsService && answer.targets.empty() && !answer.lookup_failed)
          answer.starttls_records = !LookUpService(kStartTlsService, domain).targets.empty();
        return answer;
      },
      [](XmppServerLocator& self, Answer answer) { self.OnServiceAnswer(std::move(answer)); });
}

// Runs on a worker thread and reads no member. NXDOMAIN, NO_DATA and an answer without usable
// records leave lookup_failed false, which marks a clear "none".
XmppServerLocator::Answer XmppServerLocator::LookUpService(const std::string& service, const std::string& domain) {
  Answer answer;
  // The C resolver, on this thread, as for the addresses: GLib's resolver
  // would run the query on a worker thread of its own and hand the answer
  // over in ways a race checker cannot follow.
  struct __res_state resolver {};
  if (res_ninit(&resolver) != 0) {
    answer.problem = "the resolver settings cannot be read";
    answer.lookup_failed = true;
    return answer;
  }
  std::vector<unsigned char> reply(NS_MAXMSG);
  const int length = res_nquery(&resolver, SrvName(service, domain).c_str(), ns_c_in, ns_t_srv, reply.data(),
                                static_cast<int>(reply.size()));
  const int lookupError = resolver.res_h_errno;
  res_nclose(&resolver);
  if (length < 0) {
    answer.problem = hstrerror(lookupError);
    // TRY_AGAIN and other errors count as a failed lookup, not as an absent record.
    answer.lookup_failed = lookupError != HOST_NOT_FOUND && lookupError != NO_DATA;
    return answer;
  }
  ns_msg message;
  if (ns_initparse(reply.data(), length, &message) != 0) {
    answer.problem = "an unreadable answer";
    answer.lookup_failed = true;
    return answer;
  }
  GList* targets = nullptr;
  for (int i = 0; i < ns_msg_count(message, ns_s_an); ++i) {
    // Skipped: unparseable records, other types or classes, and rdata under 7 bytes (6 for
    // priority, weight and port, at least 1 for the target name).
    ns_rr record;
    // priority, weight, port, target (RFC 2782)
    if (ns_parserr(&message, ns_s_an, i, &record) != 0 || ns_rr_type(record) != ns_t_srv ||
        ns_rr_class(record) != ns_c_in || ns_rr_rdlen(record) < 7)
      continue;
    const unsigned char* data = ns_rr_rdata(record);
    char host[NS_MAXDNAME];
    // The target may be a compressed name that points elsewhere in the reply, so it is expanded
    // against the whole message.
    if (dn_expand(ns_msg_base(message), ns_msg_end(message), data + 6, host, sizeof host) < 0) continue;
    // g_srv_target_new takes hostname, port, priority, weight; these sit at rdata offsets 4, 0 and
    // 2.
    targets = g_list_prepend(targets, g_srv_target_new(host, ns_get16(data + 4), ns_get16(data), ns_get16(data + 2)));
  }
  if (!targets) {
    answer.problem = "no SRV record in the answer";
    return answer;
  }
  // Sorted by priority, and by a weighted draw within one priority (RFC 2782).
  targets = g_srv_target_list_sort(g_list_reverse(targets));
  for (GList* l = targets; l; l = l->next) {
    auto* target = static_cast<GSrvTarget*>(l->data);
    const char* host = g_srv_target_get_hostname(target);
    // Empty and "." names are skipped, so a reply holding only those sets no_service below.
    if (!host || !*host || std::strcmp(host, ".") == 0) continue;
    answer.targets.push_back({host, g_srv_target_get_port(target)});
  }
  g_list_free_full(targets, reinterpret_cast<GDestroyNotify>(g_srv_target_free));
  // The sort drops a lone "." target: the service is decidedly not available
  // at this domain (RFC 2782).
  answer.no_service = answer.targets.empty();
  return answer;
}

// Checks "invalid" again because SRV targets can name such hosts even when the domain is not under
// it. Each address keeps the target's host name and port next to the resolved IP.
XmppServerLocator::Answer XmppServerLocator::Resolve(const Target& target) {
  Answer answer;
  if (talk_base::IsNameInZone(target.host, "invalid")) {
    answer.problem = "a name under \"invalid\" never resolves";
    answer.name_not_found = true;
    return answer;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  const int status = getaddrinfo(target.host.c_str(), nullptr, &hints, &result);
  if (status != 0) {
    answer.problem = gai_strerror(status);
    // EAI_NODATA: the name exists with no address; to the user it is as absent.
    answer.name_not_found = status == EAI_NONAME || status == EAI_NODATA;
    return answer;
  }
  for (const addrinfo* ai = result; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    talk_base::SocketAddress address(target.host, target.port);
    address.SetResolvedIP(ai->ai_addr);
    answer.addresses.push_back(address);
  }
  freeaddrinfo(result);
  if (answer.addresses.empty()) {
    answer.problem = "no IPv4 or IPv6 address";
    answer.name_not_found = true;
  }
  return answer;
}

// A no-service answer reports kNoService and leaves targets_ empty, so ResolveNextTarget ends with
// done(nullptr). No records, for any reason, fall back to the configured host and port.
void XmppServerLocator::OnServiceAnswer(Answer answer) {
  const std::string name = SrvName(service_, domain_);
  only_starttls_ = answer.starttls_records;
  if (only_starttls_)
    LOG(LS_INFO) << domain_ << " has SRV records " << SrvName(kStartTlsService, domain_) << " for STARTTLS only";
  if (answer.no_service) {
    LOG(LS_WARNING) << name << " says that " << domain_ << " offers no such service (target \".\")";
    ServerFailure problem;
    problem.kind = ServerFailure::kNoService;
    problem.host = name;
    Report(problem);
  } else if (answer.targets.empty()) {
    LOG(LS_INFO) << "No SRV records " << name << " (" << answer.problem << "); trying " << fallback_.host << ":"
                 << fallback_.port;
    targets_.push_back(fallback_);
  } else {
    std::string list;
    for (const Target& t : answer.targets) list += " " + t.host + ":" + std::to_string(t.port);
    LOG(LS_INFO) << "SRV records " << name << ":" << list;
    targets_ = std::move(answer.targets);
  }
  ResolveNextTarget();
}

// Each call consumes one target. When all are used, done gets nullptr through a queued step, so it
// never runs inside the caller's stack, Next included.
void XmppServerLocator::ResolveNextTarget() {
  if (next_target_ >= targets_.size()) {
    Waiting(nullptr);
    Schedule([](XmppServerLocator& self) { self.Deliver(nullptr); });
    return;
  }
  // Copied, so each lambda carries its own Target and the worker thread never reads targets_.
  Target target = targets_[next_target_++];
  Waiting(&target);
  RunAside([target] { return Resolve(target); },
           [target](XmppServerLocator& self, Answer answer) { self.OnAddresses(target, std::move(answer)); });
}

// A target that does not resolve is reported and the next one is tried. A resolved target fills
// addresses_, which hands out one address per Next.
void XmppServerLocator::OnAddresses(const Target& target, Answer answer) {
  if (answer.addresses.empty()) {
    LOG(LS_WARNING) << "Could not resolve " << target.host << ": " << answer.problem;
    ServerFailure problem;
    problem.kind = answer.name_not_found ? ServerFailure::kNameNotFound : ServerFailure::kNameLookupFailed;
    problem.host = target.host;
    problem.port = target.port;
    problem.detail = answer.problem;
    Report(problem);
    ResolveNextTarget();
    return;
  }
  Waiting(nullptr);
  addresses_.assign(answer.addresses.begin(), answer.addresses.end());
  DeliverNextAddress();
}

// An empty queue means the current target is used up.
void XmppServerLocator::DeliverNextAddress() {
  if (addresses_.empty()) {
    ResolveNextTarget();
    return;
  }
  Schedule([](XmppServerLocator& self) {
    // Checked again: a step queued earlier may have taken the last address by then.
    if (self.addresses_.empty()) return;
    const talk_base::SocketAddress address = self.addresses_.front();
    self.addresses_.pop_front();
    self.Deliver(&address);
  });
}

void XmppServerLocator::Report(const ServerFailure& problem) {
  if (problem_handler_) problem_handler_(problem);
}

// nullptr clears the pending wait. A target installs the failure to show if the host gives up now,
// e.g. "no answer from the DNS server about _xmpp-client._tcp.example.org" for the SRV query.
void XmppServerLocator::Waiting(const Target* target, const std::string& question) {
  if (!wait_handler_) return;
  if (!target) {
    wait_handler_(nullptr);
    return;
  }
  // What the user is told when the host gives up while this lookup still
  // waits: glibc's own time-out (5 s, twice, per server) may come later.
  ServerFailure waiting;
  waiting.kind = ServerFailure::kNameLookupFailed;
  waiting.host = target->host;
  waiting.port = target->port;
  waiting.detail = "no answer from the DNS server";
  if (!question.empty()) waiting.detail += " about " + question;
  wait_handler_(&waiting);
}

// done_ is emptied before the call, so a Next made from inside the callback keeps the done it
// stores.
void XmppServerLocator::Deliver(const talk_base::SocketAddress* address) {
  // Last: the callback may delete the locator.
  Callback done = std::move(done_);
  done_ = nullptr;
  if (done) done(address);
}

// Static, with context and link passed in, so lookup threads can post without the locator. After
// g_source_unref only the context holds the source. The destroy notify frees the Step whether or
// not it ran.
void XmppServerLocator::Post(GMainContext* context, std::shared_ptr<Link> link,
                             std::function<void(XmppServerLocator&)> run) {
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* step = static_cast<Step*>(data);
        if (XmppServerLocator* owner = step->link->owner) step->run(*owner);
        return G_SOURCE_REMOVE;
      },
      new Step{std::move(link), std::move(run)}, [](gpointer data) { delete static_cast<Step*>(data); });
  g_source_attach(source, context);
  g_source_unref(source);
}

void XmppServerLocator::Schedule(std::function<void(XmppServerLocator&)> step) {
  Post(context_, link_, std::move(step));
}

// The extra context reference keeps the context alive for the thread even if the locator is
// destroyed first. It is dropped once the result is posted.
void XmppServerLocator::RunAside(std::function<Answer()> work,
                                 std::function<void(XmppServerLocator&, Answer)> then) {
  // The thread holds only the context and the link, never the locator.
  GMainContext* context = g_main_context_ref(context_);
  std::thread([work = std::move(work), then = std::move(then), link = link_, context] {
    // A shared_ptr lets the copyable step share one Answer and move it out on its single run.
    auto answer = std::make_shared<Answer>(work());
    Post(context, link, [then, answer](XmppServerLocator& self) { then(self, std::move(*answer)); });
    g_main_context_unref(context);
  }).detach();
}
