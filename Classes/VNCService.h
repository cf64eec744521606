#pragma once

#include "Service.h"

// The local VNC server's record; the VNC probe's results are filled in by the
// connection controller after the discovery.
class VNCService : public Service {
public:
    VNCService() { setServiceType(ServiceTypeVNC); }

    // The server's RFB version text from the probe; "" until set.
    QString version() const { return _version; }
    void setVersion(const QString& version) { _version = version; }
    // The server offered security type 30.
    bool supportsDHAuthentication() const { return _supportsDHAuthentication; }
    void setSupportsDHAuthentication(bool supports) { _supportsDHAuthentication = supports; }
    // The probe's osType; stored only.
    std::int32_t computerType() const { return _computerType; }
    void setComputerType(std::int32_t type) { _computerType = type; }

private:
    std::int32_t _computerType = 0;
    bool _supportsDHAuthentication = false;
    QString _version = QStringLiteral("");
};
