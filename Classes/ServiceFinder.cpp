/*
 * Looks up one service type through Avahi, on a GLib poll that Qt's loop drives, and answers its
 * delegate exactly once. findService creates the poll, the client, the browser and the lookup
 * timer. Each new browse event starts a resolver with its own timer, kept in _resolvers. A
 * resolved IPv4 address is compared with this machine's interface addresses and then passed
 * through the listener ownership checks. AvahiCallbacks turns Avahi's C callbacks into calls on
 * the finder through the void* self. answer() lets only the first reply through, so the lookup
 * timer, failed resolutions and Avahi failures may all reach it.
 */
#include "ServiceFinder.h"

#include "Logger.h"
#include "Service.h"
#include "TigerExtension.h"

#include "talk/base/socketowner.h"

#include <QAbstractEventDispatcher>
#include <QTimer>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-glib/glib-watch.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace {

Logger* logger() { return Logger::sharedLogger(); }

// Builds sockaddr_in bytes that TigerExtension later reads back as a raw socket address. Avahi
// gives the port in host order, hence htons, while the address needs no conversion.
QByteArray rawIPv4(const AvahiAddress* address, std::uint16_t port)
{
    sockaddr_in sin;
    std::memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = address->data.ipv4.address; // already in network order
    return QByteArray(reinterpret_cast<const char*>(&sin), sizeof sin);
}

// Returns an empty string if inet_ntop fails.
QString ipv4Text(const in_addr& address)
{
    char text[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &address, text, sizeof text))
        return QString();
    return QString::fromLatin1(text);
}

} // namespace

// Avahi's callbacks with their exact types, turned into the finder's steps.
struct AvahiCallbacks {
    static void client(AvahiClient*, AvahiClientState state, void* self)
    {
        // Only the failure state is acted on; all other client states are ignored.
        if (state == AVAHI_CLIENT_FAILURE)
            static_cast<ServiceFinder*>(self)->lostAvahi(QStringLiteral("lost the connection to Avahi"));
    }

    static void browse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                       const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* self)
    {
        auto* finder = static_cast<ServiceFinder*>(self);
        // Each new service gets its own resolver. Removals and the all-for-now and cache-exhausted
        // events are ignored, so the finder waits for a resolution or the lookup timer.
        if (event == AVAHI_BROWSER_NEW) {
            logger()->debug(QStringLiteral("netServiceBrowser:didFindService:"));
            logger()->debug(QStringLiteral("moreComing:%1").arg(0));
            finder->resolve(interface, protocol, name, type, domain);
        } else if (event == AVAHI_BROWSER_FAILURE) {
            finder->lostAvahi(QStringLiteral("browsing failed"));
        }
    }

    static void resolve(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                        const char*, const char*, const char*, const char*, const AvahiAddress* address,
                        uint16_t port, AvahiStringList*, AvahiLookupResultFlags, void* self)
    {
        auto* finder = static_cast<ServiceFinder*>(self);
        QList<QByteArray> raw;
        // Only IPv4 results are passed on. A found result of another protocol yields an empty
        // list, which netServiceDidResolveAddress answers as not found.
        if (event == AVAHI_RESOLVER_FOUND && address && address->proto == AVAHI_PROTO_INET)
            raw.append(rawIPv4(address, port));
        // Forgotten before the outcome is handled: this stops the resolve timer and frees the
        // resolver, so its timeout can no longer report the same resolution a second time.
        finder->forgetResolver(resolver);
        if (event == AVAHI_RESOLVER_FOUND)
            finder->netServiceDidResolveAddress(raw);
        else
            finder->netServiceDidNotResolve();
    }
};

ServiceFinder::ServiceFinder(QObject* parent)
    : QObject(parent)
{
}

ServiceFinder::~ServiceFinder()
{
    // Freeing the client frees its browser and resolvers too.
    for (auto& [resolver, timer] : _resolvers)
        delete timer;
    _resolvers.clear();
    _serviceBrowser = nullptr;
    if (_client)
        avahi_client_free(_client);
    // Freed after the client, which runs on this poll.
    if (_poll)
        avahi_glib_poll_free(_poll);
}

// One process-wide set of timings shared by every finder. A change applies to lookups and
// resolutions started after it.
ServiceFinderTimings& ServiceFinder::timings()
{
    static ServiceFinderTimings values;
    return values;
}

void ServiceFinder::findService(std::int32_t type)
{
    logger()->info(QStringLiteral("findService with type=%1").arg(type));
    // Reset so that answer() lets one reply through for this lookup and reports _serviceType.
    _foundService = false;
    _answered = false;
    _serviceType = type;

    const QByteArray serviceType = Service::serviceDescriptorForType(type).toUtf8();
    // Avahi's watches live on GLib's default main context, which only Qt's GLib
    // event dispatcher runs (not with QT_NO_GLIB set): without it nothing is found.
    const QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    // This check only logs. The lookup still goes ahead and, with nothing arriving from Avahi,
    // ends at the Qt lookup timer.
    if (!dispatcher || !dispatcher->inherits("QEventDispatcherGlib"))
        logger()->error(QStringLiteral("Service discovery: the main loop is not GLib's; Avahi cannot report anything"));
    _poll = avahi_glib_poll_new(nullptr, G_PRIORITY_DEFAULT);
    int error = 0;
    _client = avahi_client_new(avahi_glib_poll_get(_poll), AvahiClientFlags(0),
                               &AvahiCallbacks::client, this, &error);
    // When the client cannot be made, the finder answers "not found" from the loop and never
    // creates a browser or a lookup timer.
    if (!_client) {
        // No Avahi daemon is an ordinary set-up (the fallback port serves it):
        // said on the console once, and in the log at every lookup.
        const QString line = QStringLiteral("Service discovery: Avahi is not available: %1")
                                 .arg(QString::fromUtf8(avahi_strerror(error)));
        if (logger()->isFirstReport(line))
            logger()->info(line);
        else
            logger()->infoNoConsole(line);
        endWithoutAvahi();
        return;
    }
    // IPv4 only: only IPv4 addresses can match, and an IPv6 sighting of the
    // same service would resolve no IPv4 address and answer "not found".
    _serviceBrowser = avahi_service_browser_new(
        _client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, serviceType.constData(), "local", AvahiLookupFlags(0),
        &AvahiCallbacks::browse, this);
    // A browser that cannot be made is only logged. The lookup timer below still starts, so the
    // finder answers "not found" when it fires.
    if (!_serviceBrowser)
        logger()->error(QStringLiteral("Service discovery: cannot browse %1: %2")
                         .arg(QString::fromUtf8(serviceType), QString::fromUtf8(avahi_strerror(avahi_client_errno(_client)))));
    _searching = _serviceBrowser != nullptr;

    _serviceLookupTimer = new QTimer(this);
    _serviceLookupTimer->setSingleShot(true);
    connect(_serviceLookupTimer, &QTimer::timeout, this, [this] { serviceLookupTimeout(); });
    _serviceLookupTimer->start(timings().lookupTimeout);
}

// Reached from the client or browser callback on failure. It ends the lookup the same way as a
// missing daemon does.
void ServiceFinder::lostAvahi(const QString& what)
{
    logger()->error(QStringLiteral("Service discovery: %1").arg(what));
    _searching = false;
    endWithoutAvahi();
}

void ServiceFinder::endWithoutAvahi()
{
    // Nothing can come any more: answer now rather than at the lookup timer.
    // From the loop, as the timer would: the caller may be Avahi's callback or
    // the agent still starting its finders.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // The lookup timer may not exist, because findService returns before making it when
            // the client fails.
            if (_serviceLookupTimer)
                _serviceLookupTimer->stop();
            stopBrowser();
            logger()->info(QStringLiteral("Service lookup ended without Avahi."));
            // Only queues the deletion, so answer() below still runs on a live finder.
            deleteLater();
            answer(false, 0, QString());
        },
        Qt::QueuedConnection);
}

void ServiceFinder::resolve(int interface, int protocol, const char* name, const char* type, const char* domain)
{
    AvahiServiceResolver* resolver = avahi_service_resolver_new(
        _client, interface, protocol, name, type, domain, AVAHI_PROTO_INET, AvahiLookupFlags(0),
        &AvahiCallbacks::resolve, this);
    // A resolver that cannot be made counts as a failed resolution. It answers "not found" unless
    // a match was already found.
    if (!resolver) {
        netServiceDidNotResolve();
        return;
    }
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    // On timeout the resolver is freed, so its callback cannot fire afterwards; a slow resolution
    // counts as a failed one.
    connect(timer, &QTimer::timeout, this, [this, resolver] {
        forgetResolver(resolver);
        netServiceDidNotResolve();
    });
    timer->start(timings().resolveTimeout);
    // Keyed by resolver, because the resolver callback knows only that pointer and must find and
    // stop its timer.
    _resolvers[resolver] = timer;
}

// Unknown resolvers return early, so a second call for the same resolver stops and frees nothing
// twice.
void ServiceFinder::forgetResolver(AvahiServiceResolver* resolver)
{
    auto it = _resolvers.find(resolver);
    if (it == _resolvers.end())
        return;
    it->second->stop();
    // Deferred, because this may run inside that very timer's timeout.
    it->second->deleteLater();
    _resolvers.erase(it);
    // Freeing inside its own callback is allowed by Avahi.
    avahi_service_resolver_free(resolver);
}

// Calling this again after the browser is gone only clears _searching.
void ServiceFinder::stopBrowser()
{
    if (_serviceBrowser) {
        avahi_service_browser_free(_serviceBrowser);
        _serviceBrowser = nullptr;
    }
    _searching = false;
}

void ServiceFinder::netServiceDidResolveAddress(const QList<QByteArray>& rawAddresses)
{
    logger()->debug(QStringLiteral("netServiceDidResolveAddress"));
    // No more services; resolutions already started go on.
    stopBrowser();
    // An empty list comes from a resolution with no IPv4 address.
    if (rawAddresses.isEmpty()) {
        logger()->debug(QStringLiteral("no addresses resolved"));
        answer(false, 0, QString());
        return;
    }
    const QStringList resolved = getAddressStringsFromRawAddresses(rawAddresses);
    const QStringList local = getLocalIPAddresses();
    // One port, read from the raw addresses by TigerExtension::servicePort, serves every match
    // below.
    const int port = TigerExtension::servicePort(rawAddresses);
    for (const QString& localAddress : local) {
        for (const QString& serviceAddress : resolved) {
            logger()->debug(QStringLiteral("localAddressString: %1").arg(localAddress));
            logger()->debug(QStringLiteral("serviceAddressString: %1").arg(serviceAddress));
            if (localAddress == serviceAddress) {
                logger()->debug(QStringLiteral("found local host"));
                // Any local user may publish a service here: like another
                // host's, one whose listener is not ours gives no answer.
                if (!listenersAreOwnOrRoot(serviceAddress, port, true)
                    || !listenersAreOwnOrRoot(QStringLiteral("127.0.0.1"), port, false))
                    return;
                // _foundService keeps later failed resolutions and the lookup timer from answering
                // "not found".
                _foundService = true;
                answer(true, port, serviceAddress);
                return;
            }
        }
    }
}

bool ServiceFinder::listenersAreOwnOrRoot(const QString& address, int port, bool requireListener)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(quint16(port));
    // Port 0 and ports above 65535 are refused before htons could truncate them; for example,
    // 70000 would become 4464.
    if (port <= 0 || port > 0xFFFF || inet_pton(AF_INET, address.toLatin1().constData(), &sin.sin_addr) != 1) {
        logger()->error(QStringLiteral("Ignoring the service at %1:%2: not an IPv4 address and port").arg(address).arg(port));
        return false;
    }
    std::optional<unsigned> owner;
    // When the check fails, whether owner was set decides the log line: a user id means a foreign
    // listener, and no value means nothing listened.
    if (talk_base::TcpListenersAreOwnOrRoot(reinterpret_cast<const sockaddr*>(&sin), requireListener, &owner))
        return true;
    if (owner)
        logger()->error(QStringLiteral("Ignoring the service at %1:%2: its listener belongs to user %3, not to this user or root")
                            .arg(address)
                            .arg(port)
                            .arg(*owner));
    else
        logger()->error(QStringLiteral("Ignoring the service at %1:%2: nothing listens there").arg(address).arg(port));
    return false;
}

// Stricter than listenersAreOwnOrRoot: root's listener fails unless this user is root, and at
// least one listener must exist.
bool ServiceFinder::listenersAreUsersOwn(const QString& address, int port)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(quint16(port));
    if (port <= 0 || port > 0xFFFF || inet_pton(AF_INET, address.toLatin1().constData(), &sin.sin_addr) != 1)
        return false;
    const std::vector<unsigned> owners = talk_base::TcpListenerUids(reinterpret_cast<const sockaddr*>(&sin));
    const unsigned self = geteuid();
    // all_of is true on an empty list, hence the emptiness test. For example, owners [1000, 0]
    // with euid 1000 give false.
    return !owners.empty() && std::all_of(owners.begin(), owners.end(), [self](unsigned uid) { return uid == self; });
}

void ServiceFinder::netServiceDidNotResolve()
{
    // Once a match has answered, a later failure is only logged.
    logger()->info(QStringLiteral("service discovery did not resolve"));
    if (!_foundService)
        answer(false, 0, QString());
}

// Fired once by the single-shot lookup timer, and callable directly by tests.
void ServiceFinder::serviceLookupTimeout()
{
    logger()->info(QStringLiteral("Service lookup timed out."));
    stopBrowser();
    if (_serviceLookupTimer)
        _serviceLookupTimer->stop();
    const bool wasFound = _foundService;
    // Ended: resolutions still running finish with the finder.
    deleteLater();
    // A found service has already answered, so only the not-found case answers here.
    if (!wasFound)
        answer(false, 0, QString());
}

void ServiceFinder::answer(bool found, std::int32_t port, const QString& address)
{
    // Only the first call reaches the delegate. A not-found answer always carries port 0 and an
    // empty address, whatever was passed in.
    if (_answered)
        return;
    _answered = true;
    if (_delegate)
        _delegate->networkServiceOfType(_serviceType, found ? port : 0, found ? address : QString(), found, this);
}

QStringList ServiceFinder::getAddressStringsFromRawAddresses(const QList<QByteArray>& rawAddresses)
{
    QStringList texts;
    for (const QByteArray& raw : rawAddresses) {
        if (const std::optional<sockaddr_in> sin = TigerExtension::ipv4SocketAddress(raw))
            texts.append(ipv4Text(sin->sin_addr));
    }
    return texts;
}

QStringList ServiceFinder::getLocalIPAddresses()
{
    QStringList texts;
    ifaddrs* list = nullptr;
    // If getifaddrs fails, the list is empty, so no resolved address can match.
    if (getifaddrs(&list) != 0)
        return texts;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        sockaddr_in sin;
        // Only AF_INET entries get here, so the entry holds a sockaddr_in and the copy reads no
        // more than its size.
        std::memcpy(&sin, entry->ifa_addr, sizeof sin);
        const QString text = ipv4Text(sin.sin_addr);
        if (!text.isEmpty())
            texts.append(text);
    }
    freeifaddrs(list);
    return texts;
}
