#include "LaunchAgent.h"

#include "SystemRoot.h"

#include <QDir>
#include <QFileInfo>

#include <plist/plist.h>

#include <pwd.h>
#include <unistd.h>

QString LaunchAgent::installedFilePath()
{
    return systemPath(QStringLiteral("/Library/LaunchAgents/com.corvane.connect.plist"));
}

QString LaunchAgent::programPath(const QString& location)
{
    if (QFileInfo(location).isDir())
        return QDir::cleanPath(location + QStringLiteral("/Contents/MacOS/Corvane Connect"));
    return QDir::cleanPath(location);
}

QString LaunchAgent::currentUserName()
{
    if (const passwd* pw = getpwuid(getuid()))
        return QString::fromLocal8Bit(pw->pw_name);
    return QString::fromLocal8Bit(qgetenv("USER"));
}

QByteArray LaunchAgent::propertyList(const QString& bundlePath, const QString& userName, bool limitToLoginWindow)
{
    const QByteArray logPath = QByteArrayLiteral("/Library/Logs/CorvaneConnect.log");
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "Label", plist_new_string(label().toUtf8().constData()));
    plist_t arguments = plist_new_array();
    plist_array_append_item(arguments, plist_new_string(programPath(bundlePath).toUtf8().constData()));
    plist_dict_set_item(dict, "ProgramArguments", arguments);
    plist_dict_set_item(dict, "RunAtLoad", plist_new_bool(1));
    plist_dict_set_item(dict, "StandardOutPath", plist_new_string(logPath.constData()));
    plist_dict_set_item(dict, "StandardErrorPath", plist_new_string(logPath.constData()));
    plist_dict_set_item(dict, "UserName", plist_new_string(userName.toUtf8().constData()));
    if (limitToLoginWindow) {
        plist_t sessions = plist_new_array();
        plist_array_append_item(sessions, plist_new_string("LoginWindow"));
        plist_dict_set_item(dict, "LimitLoadToSessionType", sessions);
    }
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(dict, &xml, &length);
    QByteArray result(xml, qsizetype(length));
    plist_to_xml_free(xml);
    plist_free(dict);
    return result;
}
