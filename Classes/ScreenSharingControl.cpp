#include "ScreenSharingControl.h"

int ScreenSharingControl::defaultPort() { return 5900; }
bool ScreenSharingControl::isRunning() { return false; }
bool ScreenSharingControl::start() { return false; }
bool ScreenSharingControl::stop() { return false; }
bool ScreenSharingControl::restart() { return false; }
QString ScreenSharingControl::getPassword() { return {}; }
bool ScreenSharingControl::setPassword(const QString&) { return false; }
bool ScreenSharingControl::isPasswordSet() { return false; }
bool ScreenSharingControl::isScreenSharingPasswordAccessEnabled() { return false; }
bool ScreenSharingControl::enableScreenSharingPasswordAccess() { return false; }
bool ScreenSharingControl::execScreenSharingCmd(const QStringList&, const QByteArray&) { return false; }
QString ScreenSharingControl::scriptPath() { return {}; }
