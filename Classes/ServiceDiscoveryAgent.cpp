/*
 * Fans one discovery out to a ServiceFinder per requested type and gathers their answers into one
 * list. discoverServices clears the list and the counts and bumps a discovery id that it stamps on
 * each new finder. networkServiceOfType drops answers that carry an older id and appends each
 * found service. Once the answer count reaches the requested count, it hands a copy of the list to
 * the delegate.
 */
#include "ServiceDiscoveryAgent.h"

#include "Logger.h"
#include "VNCService.h"

ServiceDiscoveryAgent::ServiceDiscoveryAgent()
    : _finders(std::make_unique<QObject>())
{
}

ServiceDiscoveryAgent::~ServiceDiscoveryAgent() = default;

void ServiceDiscoveryAgent::discoverServices(const QList<std::int32_t>& serviceTypes)
{
    Logger::sharedLogger()->info(QStringLiteral("Starting service discovery..."));
    _discoveredServicesList.clear();
    _requestedServiceCount = int(serviceTypes.size());
    _respondedServiceCount = 0;
    // The id separates this round's answers from those of finders still running from an earlier
    // round. For example, round 3's finders carry 3, so a late answer carrying 2 is dropped before
    // it is counted.
    ++_discoveryId;
    for (std::int32_t type : serviceTypes) {
        // Parented to _finders, so every finder is destroyed with the agent at the latest. A
        // finder also queues its own deletion once it has ended.
        auto* finder = new ServiceFinder(_finders.get());
        finder->setDelegate(this);
        finder->setDiscoveryId(_discoveryId);
        finder->findService(type);
    }
}

void ServiceDiscoveryAgent::networkServiceOfType(std::int32_t type, std::int32_t port, const QString& address,
                                                 bool found, ServiceFinder* finder)
{
    Logger* log = Logger::sharedLogger();
    // A null finder skips the id check, so its answer is always counted.
    if (finder && finder->discoveryId() != _discoveryId) {
        log->info(QStringLiteral("Ignoring the answer of an earlier service discovery for type=%1").arg(type));
        return;
    }
    log->info(QStringLiteral("networkServiceOfType:%1 withPort:%2 andAddress:%3 wasFound:%4")
                  .arg(type)
                  .arg(port)
                  .arg(address)
                  .arg(found ? 1 : 0));
    if (found) {
        // A VNC answer gets the VNCService subclass; every other type gets a plain Service.
        std::shared_ptr<Service> service = type == ServiceTypeVNC ? std::make_shared<VNCService>()
                                                                  : std::make_shared<Service>();
        service->setServiceType(type);
        service->setIp(address);
        service->setPort(port);
        _discoveredServicesList.append(service);
    }
    ++_respondedServiceCount;
    log->debug(QStringLiteral("respondedServiceCount=%1, requestedServiceCount=%2")
                   .arg(_respondedServiceCount)
                   .arg(_requestedServiceCount));
    if (_respondedServiceCount == _requestedServiceCount) {
        _respondedServiceCount = 0;
        if (_delegate) {
            // A copy: the delegate may start a new discovery, which replaces the list.
            const ServiceList services = _discoveredServicesList;
            _delegate->discoveredServices(services);
        }
    }
}
