#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

// Told on the main thread when the scan has finished; the scan thread waits
// until this has returned. Must not destroy the list inside the call.
class ApplicationListDelegate {
public:
    virtual ~ApplicationListDelegate() = default;
    virtual void didFinishBuildingApplicationList() = 0;
};

// The installed applications: the desktop entries (*.desktop files) of the XDG
// applications folders, found once per process on a thread of its own. Created,
// used and destroyed on the main thread.
class ApplicationList {
public:
    // $XDG_DATA_HOME/applications, then <dir>/applications for each of $XDG_DATA_DIRS.
    ApplicationList();
    explicit ApplicationList(const QStringList& pathsToSearch);
    // Clears the delegate; a scan still running finishes and reports to nobody.
    ~ApplicationList();
    ApplicationList(const ApplicationList&) = delete;
    ApplicationList& operator=(const ApplicationList&) = delete;

    static QStringList defaultPaths();

    void setDelegate(ApplicationListDelegate* delegate) { _delegate = delegate; }
    ApplicationListDelegate* delegate() const { return _delegate; }
    const QStringList& pathsToSearch() const { return _pathsToSearch; }

    // Starts the scan on a new detached thread and returns at once.
    void startBuildingApplicationList();
    // Full paths of the entries found, folder by folder, each folder's entries in
    // name order. Complete once the delegate has been told; empty before.
    const QStringList& applications() const { return _applications; }

    // The entries, of applications(), whose own name holds text in any letter
    // case: one of entryNames(path). The folders an entry sits in never count,
    // and empty text matches nothing. Reads each entry.
    QStringList applicationsMatching(const QString& text) const;

    // The names of the desktop entry at path: its file name without folder
    // and ".desktop", and its Name as written and in the session's language
    // when it has one.
    static QStringList entryNames(const QString& path);

    // The scan itself (what the thread runs); exposed for the thread and tests.
    static QStringList allApplications(const QStringList& pathsToSearch);

private:
    struct Link;

    QStringList _applications;
    QStringList _pathsToSearch;
    ApplicationListDelegate* _delegate = nullptr;
    std::shared_ptr<Link> _link;
};
