/*
 * Maps a service type code to its DNS-SD type string; unknown codes get a placeholder.
 */
#include "Service.h"

QString Service::serviceDescriptorForType(std::int32_t type)
{
    switch (type) {
    case ServiceTypeVNC:
        return QStringLiteral("_rfb._tcp");
    case ServiceTypeSSH:
        return QStringLiteral("_ssh._tcp");
    default:
        return QStringLiteral("_unknown._tcp");
    }
}
