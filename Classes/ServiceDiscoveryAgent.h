#pragma once

#include "Service.h"
#include "ServiceFinder.h"

#include <QList>

#include <cstdint>
#include <memory>

// Told once per discoverServices, on the main thread, with the services found
// (at most one per type, in the order of the answers). May start a new discovery
// or clear the agent's delegate, but must not destroy the agent inside the call.
class ServiceDiscoveryDelegate {
public:
    virtual ~ServiceDiscoveryDelegate() = default;
    virtual void discoveredServices(const ServiceList& services) = 0;
};

// Finds the local VNC and SSH services: one ServiceFinder per requested type,
// and one report when every type has answered. Main thread only.
class ServiceDiscoveryAgent : public ServiceFinderDelegate {
public:
    ServiceDiscoveryAgent();
    ~ServiceDiscoveryAgent() override;
    ServiceDiscoveryAgent(const ServiceDiscoveryAgent&) = delete;
    ServiceDiscoveryAgent& operator=(const ServiceDiscoveryAgent&) = delete;

    // Starts over: a new list and new counts. Finders of an earlier discovery that
    // have not answered yet are left to end on their own, and their answers are
    // not counted into this one. An empty list starts nothing and reports nothing.
    void discoverServices(const QList<std::int32_t>& serviceTypes);

    void networkServiceOfType(std::int32_t type, std::int32_t port, const QString& address, bool found,
                              ServiceFinder* finder) override;

    const ServiceList& discoveredServicesList() const { return _discoveredServicesList; }
    ServiceDiscoveryDelegate* delegate() const { return _delegate; }
    void setDelegate(ServiceDiscoveryDelegate* delegate) { _delegate = delegate; }
    int requestedServiceCount() const { return _requestedServiceCount; }
    int respondedServiceCount() const { return _respondedServiceCount; }

private:
    ServiceList _discoveredServicesList;
    ServiceDiscoveryDelegate* _delegate = nullptr;
    int _requestedServiceCount = 0;
    int _respondedServiceCount = 0;
    std::uint64_t _discoveryId = 0;
    // Parent of the running finders, so that none outlives the agent.
    std::unique_ptr<QObject> _finders;
};
