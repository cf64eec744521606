#pragma once

#include <QList>
#include <QString>

#include <cstdint>
#include <memory>

enum ServiceType : std::int32_t {
    ServiceTypeVNC = 0,
    ServiceTypeSSH = 1,
};

// A service found on this host by the local discovery: where it listens.
// Records are shared (std::shared_ptr): the controller keeps the ones the
// discovery handed over and fills the VNC record in later.
class Service {
public:
    Service() = default;
    virtual ~Service() = default;

    // The Bonjour type of a service type code: "_rfb._tcp", "_ssh._tcp", else "_unknown._tcp".
    static QString serviceDescriptorForType(std::int32_t type);

    QString name() const { return _name; }
    void setName(const QString& name) { _name = name; }
    std::int32_t port() const { return _port; }
    void setPort(std::int32_t port) { _port = port; }
    // Dotted IPv4 text.
    QString ip() const { return _ip; }
    void setIp(const QString& ip) { _ip = ip; }
    std::int32_t serviceType() const { return _serviceType; }
    void setServiceType(std::int32_t type) { _serviceType = type; }

private:
    QString _name;
    std::int32_t _port = 0;
    QString _ip;
    std::int32_t _serviceType = ServiceTypeVNC;
};

using ServiceList = QList<std::shared_ptr<Service>>;
