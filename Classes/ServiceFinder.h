#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <map>

struct AvahiClient;
struct AvahiGLibPoll;
struct AvahiServiceBrowser;
struct AvahiServiceResolver;
class QTimer;
class ServiceFinder;

class ServiceFinderDelegate {
public:
    virtual ~ServiceFinderDelegate() = default;
    // The finder's one answer. Not found: port 0 and "". Must not destroy the finder.
    virtual void networkServiceOfType(std::int32_t type, std::int32_t port, const QString& address, bool found,
                                      ServiceFinder* finder)
    {
        (void)type, (void)port, (void)address, (void)found, (void)finder;
    }
};

// The discovery's two timers, in one place so that tests can shorten them.
struct ServiceFinderTimings {
    std::chrono::milliseconds resolveTimeout{3000};
    std::chrono::milliseconds lookupTimeout{4000};
};

// Browses Avahi for one service type in "local", resolves every service it
// reports, and answers once: found, with the port and the IPv4 address of the
// first service whose address is one of this machine's interface addresses,
// or not found (a resolution without a local match does not answer; a failed
// one does, as does the lookup timer). A service published here under another
// host's name and address is therefore not taken for ours, nor one on this host
// whose listener (or a listener at 127.0.0.1 on its port, where the proxy
// goes) belongs to another user: any local user may publish services. Whether
// a service found answers as a VNC server is the controller's probe to tell.
// Without an Avahi daemon the answer is "not found" at once.
//
// Main thread only: Avahi's GLib poll runs on the default main context, which is
// Qt's loop. After the lookup timer has fired, or Avahi has gone, the finder
// stops and deletes itself later; an owner (QObject parent) may delete it before.
class ServiceFinder : public QObject {
public:
    explicit ServiceFinder(QObject* parent = nullptr);
    ~ServiceFinder() override;

    static ServiceFinderTimings& timings();

    void findService(std::int32_t type);

    ServiceFinderDelegate* delegate() const { return _delegate; }
    void setDelegate(ServiceFinderDelegate* delegate) { _delegate = delegate; }
    std::int32_t serviceType() const { return _serviceType; }
    bool searching() const { return _searching; }
    bool foundService() const { return _foundService; }
    bool answered() const { return _answered; }
    // Which discovery started this finder (set by the agent).
    std::uint64_t discoveryId() const { return _discoveryId; }
    void setDiscoveryId(std::uint64_t id) { _discoveryId = id; }

    // IPv4 texts of raw socket addresses (each a struct sockaddr); others skipped.
    static QStringList getAddressStringsFromRawAddresses(const QList<QByteArray>& rawAddresses);
    // IPv4 addresses of this machine's interfaces, in getifaddrs order, loopback included.
    static QStringList getLocalIPAddresses();
    // Whether every listener that would take a connection to address:port
    // (IPv4 text) belongs to this user or root; with requireListener one must
    // be there. A refusal is logged.
    static bool listenersAreOwnOrRoot(const QString& address, int port, bool requireListener);
    // Whether a listener would take a connection to address:port (IPv4 text)
    // and every such listener is this user's: root's does not count, unless
    // this user is root.
    static bool listenersAreUsersOwn(const QString& address, int port);

    // What the resolver callback does with a resolved service (also the seam for tests).
    void netServiceDidResolveAddress(const QList<QByteArray>& rawAddresses);
    void netServiceDidNotResolve();
    void serviceLookupTimeout();

private:
    friend struct AvahiCallbacks;

    void resolve(int interface, int protocol, const char* name, const char* type, const char* domain);
    void forgetResolver(AvahiServiceResolver* resolver);
    void lostAvahi(const QString& what);
    void endWithoutAvahi();
    void stopBrowser();
    void answer(bool found, std::int32_t port, const QString& address);

    ServiceFinderDelegate* _delegate = nullptr;
    bool _searching = false;
    bool _foundService = false;
    std::int32_t _serviceType = 0;
    QTimer* _serviceLookupTimer = nullptr;
    bool _answered = false;
    std::uint64_t _discoveryId = 0;

    AvahiGLibPoll* _poll = nullptr;
    AvahiClient* _client = nullptr;
    AvahiServiceBrowser* _serviceBrowser = nullptr;
    // Resolutions in progress, each with its resolve timer.
    std::map<AvahiServiceResolver*, QTimer*> _resolvers;
};
