// XmppServerLocator: the addresses a client tries, one after another, to reach
// its XMPP server (RFC 6120 3.2).
//
// With a service name it first asks DNS for the domain's SRV records of that
// service ("xmpp-client" for STARTTLS, "xmpps-client" for direct TLS, XEP-0368)
// and hands out their targets in the order of RFC 2782 (priority, then a
// weighted draw), every address of one target before the next target. Without
// records it hands out the fallback host and port. Once records have named
// targets it never falls back (RFC 6120 3.2.1), and a lone "." target says the
// domain offers no such service: then nothing is tried at all. Without a
// service name, for an IP literal, for "localhost" (RFC 6761 6.3) and for a
// name under "invalid" (RFC 6761 6.4) DNS is not asked and only the fallback is
// tried. A name that cannot be resolved, and a "." target, are told to the
// problem handler as they are found.
//
// When the domain has no records for direct TLS ("xmpps-client"), the locator
// also asks whether it has some for STARTTLS ("xmpp-client"), so that a failed
// attempt can say which connection method the domain offers.
//
// Lives on the thread whose thread-default GLib context was current when it was
// made (the engine thread). Every lookup runs on a thread of its own and its
// answer comes back through that context; deleting the locator drops whatever
// is still under way, and its callback never runs after that.
#ifndef JINGLEEXTRAS_XMPPSERVERLOCATOR_H_
#define JINGLEEXTRAS_XMPPSERVERLOCATOR_H_

#include <glib.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ServerFailure.h"
#include "talk/base/socketaddress.h"

class XmppServerLocator {
 public:
  // The next address to try (resolved, its host name the name it came from),
  // or null once none is left.
  using Callback = std::function<void(const talk_base::SocketAddress* address)>;
  // A target that leads nowhere: kNameNotFound, kNameLookupFailed (host and
  // port of the target) or kNoService (host: the SRV name). Runs on this
  // thread, before the next address or the end is delivered.
  using ProblemHandler = std::function<void(const ServerFailure& problem)>;
  // The lookup under way, as the failure it becomes if no DNS server ever
  // answers it (kNameLookupFailed); null once none is. Runs on this thread.
  using WaitHandler = std::function<void(const ServerFailure* waiting)>;

  // service: "" for no SRV lookup. host and port: the fallback.
  XmppServerLocator(std::string service, std::string domain, std::string host, int port);
  ~XmppServerLocator();
  XmppServerLocator(const XmppServerLocator&) = delete;
  XmppServerLocator& operator=(const XmppServerLocator&) = delete;

  // Finds the next address; done runs later on this thread, never from inside
  // Next. Ask again only once done has run.
  void Next(Callback done);
  void SetProblemHandler(ProblemHandler handler) { problem_handler_ = std::move(handler); }
  void SetWaitHandler(WaitHandler handler) { wait_handler_ = std::move(handler); }
  // Direct TLS: the lookup found records for STARTTLS and none for direct TLS.
  bool OffersOnlyStartTls() const { return only_starttls_; }

 private:
  struct Target {
    std::string host;
    int port;
  };
  // What a lookup thread found.
  struct Answer {
    std::vector<Target> targets;
    std::vector<talk_base::SocketAddress> addresses;
    bool no_service = false;  // SRV: nothing but "."
    std::string problem;      // the resolver's reason when nothing was found
    bool name_not_found = false;  // the name does not exist, as opposed to a lookup that failed
    bool lookup_failed = false;   // SRV: DNS gave no clear answer (no server, SERVFAIL)
    bool starttls_records = false;  // "xmpps-client" found nothing, "xmpp-client" has targets
  };
  struct Link;
  struct Step;

  // "_xmpps-client._tcp.example.org" for service "xmpps-client".
  static std::string SrvName(const std::string& service, const std::string& domain);
  static Answer LookUpService(const std::string& service, const std::string& domain);
  static Answer Resolve(const Target& target);

  // Runs run on context later, unless the locator of link is gone by then.
  static void Post(GMainContext* context, std::shared_ptr<Link> link, std::function<void(XmppServerLocator&)> run);
  // Runs step on this thread's context later, unless the locator is gone.
  void Schedule(std::function<void(XmppServerLocator&)> step);
  // Runs work on a thread of its own, then then with its answer here.
  void RunAside(std::function<Answer()> work, std::function<void(XmppServerLocator&, Answer)> then);

  void OnServiceAnswer(Answer answer);
  void OnAddresses(const Target& target, Answer answer);
  void ResolveNextTarget();
  void DeliverNextAddress();
  void Deliver(const talk_base::SocketAddress* address);
  void Report(const ServerFailure& problem);
  // host and port: the name looked up; detail: "" for its addresses, else the
  // question asked about it. Without a host, no lookup is under way.
  void Waiting(const Target* target, const std::string& question = std::string());

  const std::string service_;
  const std::string domain_;
  const Target fallback_;
  GMainContext* const context_;
  std::shared_ptr<Link> link_;
  Callback done_;
  ProblemHandler problem_handler_;
  WaitHandler wait_handler_;
  bool only_starttls_ = false;
  bool started_ = false;
  std::vector<Target> targets_;
  size_t next_target_ = 0;
  std::deque<talk_base::SocketAddress> addresses_;
};

#endif  // JINGLEEXTRAS_XMPPSERVERLOCATOR_H_
