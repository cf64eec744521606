#include "AppMetadataManager.h"

#include <QFile>

#include <unistd.h>

#ifndef CORVANE_APP_NAME
#error "CORVANE_APP_NAME comes from the build"
#endif
#ifndef CORVANE_APP_VERSION
#error "CORVANE_APP_VERSION comes from the build"
#endif

AppMetadataManager* AppMetadataManager::sharedAppMetadataManager()
{
    static AppMetadataManager* const instance = new AppMetadataManager();
    return instance;
}

AppMetadataManager::AppMetadataManager()
    : _appName(QStringLiteral(CORVANE_APP_NAME))
    , _applicationId(QStringLiteral("com.corvane.connect.mac"))
    , _version(QStringLiteral(CORVANE_APP_VERSION))
{
}

bool AppMetadataManager::wasLaunchedByAppWithBundleName(const QString& name) const
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(getppid()));
    if (!comm.open(QIODevice::ReadOnly))
        return false;
    const QString parent = QString::fromUtf8(comm.readAll()).trimmed();
    return !parent.isEmpty() && parent.compare(name, Qt::CaseInsensitive) == 0;
}

bool AppMetadataManager::wasLaunchedAsLoginItem() const
{
    return !qEnvironmentVariableIsEmpty("DESKTOP_AUTOSTART_ID");
}
