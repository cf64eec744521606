#include "ApplicationList.h"

#include "Logger.h"
#include "SystemRoot.h"
#include "TigerExtension.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <thread>

#include <glib.h>

// What the scan thread holds of its list: cleared when the list goes away, and
// read only on the main thread, where the list lives.
struct ApplicationList::Link {
    ApplicationList* list = nullptr;
};

namespace {

const QString kExtension = QStringLiteral(".desktop");

void findApplicationsInDirectory(const QString& folder, const QString& idPrefix, QStringList& found,
                                 QSet<QString>& ids)
{
    const QStringList names = QDir(folder).entryList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
    for (const QString& name : names) {
        const QString path = folder + QLatin1Char('/') + name;
        const QFileInfo info(path); // isSymLink reads the entry itself; isFile and isDir follow it
        if (!info.exists())
            continue; // broken link
        if (info.isFile()) {
            // Desktop entries are named with this exact extension; links to entries count.
            if (!name.endsWith(kExtension, Qt::CaseSensitive))
                continue;
            // The desktop-file ID: an entry of an earlier folder hides the same ID
            // further down the XDG search path.
            const QString id = idPrefix + name;
            if (ids.contains(id))
                continue;
            ids.insert(id);
            found.append(path);
        } else if (info.isDir()) {
            if (!info.isSymLink()) {
                findApplicationsInDirectory(path, idPrefix + name + QLatin1Char('-'), found, ids);
            } else {
                Logger::sharedLogger()->infoNoConsole(
                    QStringLiteral("ApplicationList not following symlink: %1/%2").arg(folder, name));
            }
        }
    }
}

} // namespace

ApplicationList::ApplicationList()
    : ApplicationList(defaultPaths())
{
}

ApplicationList::ApplicationList(const QStringList& pathsToSearch)
    : _pathsToSearch(pathsToSearch)
    , _link(std::make_shared<Link>())
{
    _link->list = this;
}

ApplicationList::~ApplicationList()
{
    _delegate = nullptr;
    _link->list = nullptr;
}

QStringList ApplicationList::defaultPaths()
{
    // XDG Base Directory defaults; the fixed system ones sit under the system root.
    QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    if (dataHome.isEmpty())
        dataHome = QDir::homePath() + QStringLiteral("/.local/share");
    QStringList paths{dataHome + QStringLiteral("/applications")};
    QStringList dataDirs = qEnvironmentVariable("XDG_DATA_DIRS").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    if (dataDirs.isEmpty())
        dataDirs = {systemPath(QStringLiteral("/usr/local/share")), systemPath(QStringLiteral("/usr/share"))};
    for (const QString& dir : dataDirs)
        paths.append(dir + QStringLiteral("/applications"));
    return paths;
}

QStringList ApplicationList::allApplications(const QStringList& pathsToSearch)
{
    QStringList found;
    QSet<QString> ids;
    for (const QString& folder : pathsToSearch)
        findApplicationsInDirectory(folder, QString(), found, ids);
    return found;
}

QStringList ApplicationList::entryNames(const QString& path)
{
    QString fileName = QFileInfo(path).fileName();
    if (fileName.endsWith(kExtension, Qt::CaseSensitive))
        fileName.chop(kExtension.size());
    QStringList names{fileName};
    GKeyFile* entry = g_key_file_new();
    if (g_key_file_load_from_file(entry, QFile::encodeName(path).constData(), G_KEY_FILE_NONE, nullptr)) {
        static const char kGroup[] = "Desktop Entry";
        gchar* name = g_key_file_get_string(entry, kGroup, "Name", nullptr);
        gchar* localName = g_key_file_get_locale_string(entry, kGroup, "Name", nullptr, nullptr);
        for (const gchar* text : {name, localName}) {
            const QString value = QString::fromUtf8(text ? text : "");
            if (!value.isEmpty() && !names.contains(value))
                names.append(value);
        }
        g_free(name);
        g_free(localName);
    }
    g_key_file_free(entry);
    return names;
}

QStringList ApplicationList::applicationsMatching(const QString& text) const
{
    QStringList matching;
    if (text.isEmpty())
        return matching;
    for (const QString& path : _applications) {
        const QStringList names = entryNames(path);
        if (std::any_of(names.begin(), names.end(),
                        [&](const QString& name) { return name.contains(text, Qt::CaseInsensitive); }))
            matching.append(path);
    }
    return matching;
}

void ApplicationList::startBuildingApplicationList()
{
    QThread* mainThread = QCoreApplication::instance() ? QCoreApplication::instance()->thread() : QThread::currentThread();
    std::thread([link = _link, paths = _pathsToSearch, mainThread] {
        QStringList found = allApplications(paths);
        // The list is handed over on the main thread, so it is never read while
        // being written; the scan thread waits until the delegate has returned.
        TigerExtension::performOnThread(
            mainThread,
            [link, found = std::move(found)] {
                ApplicationList* list = link->list;
                if (!list)
                    return;
                list->_applications = found;
                if (list->_delegate)
                    list->_delegate->didFinishBuildingApplicationList();
            },
            true);
    }).detach();
}
