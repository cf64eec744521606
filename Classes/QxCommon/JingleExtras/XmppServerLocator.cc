#include "XmppServerLocator.h"

#include <gio/gio.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <thread>
#include <utility>

#include "talk/base/logging.h"

// Cleared when the locator goes; read only on the locator's thread.
struct XmppServerLocator::Link {
  XmppServerLocator* owner;
};

// One step waiting in the context; deleted with its source, run or not.
struct XmppServerLocator::Step {
  std::shared_ptr<Link> link;
  std::function<void(XmppServerLocator&)> run;
};

XmppServerLocator::XmppServerLocator(std::string service, std::string domain, std::string host, int port)
    : service_(std::move(service)),
      domain_(std::move(domain)),
      fallback_{std::move(host), port},
      context_(g_main_context_ref_thread_default()),
      link_(std::make_shared<Link>(Link{this})) {}

XmppServerLocator::~XmppServerLocator() {
  link_->owner = nullptr;
  g_main_context_unref(context_);
}

std::string XmppServerLocator::SrvName(const std::string& service, const std::string& domain) {
  return "_" + service + "._tcp." + domain;
}

void XmppServerLocator::Next(Callback done) {
  done_ = std::move(done);
  if (started_) {
    DeliverNextAddress();
    return;
  }
  started_ = true;
  // RFC 6761 6.3: no query about a localhost name goes to a DNS server.
  if (service_.empty() || g_hostname_is_ip_address(domain_.c_str()) ||
      talk_base::IsNameInZone(domain_, "localhost")) {
    targets_.push_back(fallback_);
    ResolveNextTarget();
    return;
  }
  LOG(LS_INFO) << "Looking up the SRV records " << SrvName(service_, domain_);
  RunAside([service = service_, domain = domain_] { return LookUpService(service, domain); },
           [](XmppServerLocator& self, Answer answer) { self.OnServiceAnswer(std::move(answer)); });
}

XmppServerLocator::Answer XmppServerLocator::LookUpService(const std::string& service, const std::string& domain) {
  Answer answer;
  GResolver* resolver = g_resolver_get_default();
  GError* error = nullptr;
  // Sorted by priority, and by a weighted draw within one priority (RFC 2782).
  GList* targets = g_resolver_lookup_service(resolver, service.c_str(), "tcp", domain.c_str(), nullptr, &error);
  g_object_unref(resolver);
  if (error) {
    answer.problem = error->message;
    g_error_free(error);
    return answer;
  }
  for (GList* l = targets; l; l = l->next) {
    auto* target = static_cast<GSrvTarget*>(l->data);
    const char* host = g_srv_target_get_hostname(target);
    if (!host || !*host || std::strcmp(host, ".") == 0) continue;
    answer.targets.push_back({host, g_srv_target_get_port(target)});
  }
  g_resolver_free_targets(targets);
  // The resolver drops a lone "." target and reports no error: the service is
  // decidedly not available at this domain (RFC 2782).
  answer.no_service = answer.targets.empty();
  return answer;
}

XmppServerLocator::Answer XmppServerLocator::Resolve(const Target& target) {
  Answer answer;
  if (talk_base::IsNameInZone(target.host, "invalid")) {
    answer.problem = "a name under \"invalid\" never resolves";
    return answer;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  const int status = getaddrinfo(target.host.c_str(), nullptr, &hints, &result);
  if (status != 0) {
    answer.problem = gai_strerror(status);
    return answer;
  }
  for (const addrinfo* ai = result; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    talk_base::SocketAddress address(target.host, target.port);
    address.SetResolvedIP(ai->ai_addr);
    answer.addresses.push_back(address);
  }
  freeaddrinfo(result);
  if (answer.addresses.empty()) answer.problem = "no IPv4 or IPv6 address";
  return answer;
}

void XmppServerLocator::OnServiceAnswer(Answer answer) {
  const std::string name = SrvName(service_, domain_);
  if (answer.no_service) {
    LOG(LS_WARNING) << name << " says that " << domain_ << " offers no such service (target \".\")";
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

void XmppServerLocator::ResolveNextTarget() {
  if (next_target_ >= targets_.size()) {
    Schedule([](XmppServerLocator& self) { self.Deliver(nullptr); });
    return;
  }
  Target target = targets_[next_target_++];
  RunAside([target] { return Resolve(target); },
           [target](XmppServerLocator& self, Answer answer) { self.OnAddresses(target, std::move(answer)); });
}

void XmppServerLocator::OnAddresses(const Target& target, Answer answer) {
  if (answer.addresses.empty()) {
    LOG(LS_WARNING) << "Could not resolve " << target.host << ": " << answer.problem;
    ResolveNextTarget();
    return;
  }
  addresses_.assign(answer.addresses.begin(), answer.addresses.end());
  DeliverNextAddress();
}

void XmppServerLocator::DeliverNextAddress() {
  if (addresses_.empty()) {
    ResolveNextTarget();
    return;
  }
  Schedule([](XmppServerLocator& self) {
    if (self.addresses_.empty()) return;
    const talk_base::SocketAddress address = self.addresses_.front();
    self.addresses_.pop_front();
    self.Deliver(&address);
  });
}

void XmppServerLocator::Deliver(const talk_base::SocketAddress* address) {
  // Last: the callback may delete the locator.
  Callback done = std::move(done_);
  done_ = nullptr;
  if (done) done(address);
}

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

void XmppServerLocator::RunAside(std::function<Answer()> work,
                                 std::function<void(XmppServerLocator&, Answer)> then) {
  // The thread holds only the context and the link, never the locator.
  GMainContext* context = g_main_context_ref(context_);
  std::thread([work = std::move(work), then = std::move(then), link = link_, context] {
    auto answer = std::make_shared<Answer>(work());
    Post(context, link, [then, answer](XmppServerLocator& self) { then(self, std::move(*answer)); });
    g_main_context_unref(context);
  }).detach();
}
