#pragma once

#include <QString>

// Two advisory lock files that keep two copies of the agent from serving one
// account at the same time on this machine: the short JID lock, named after
// the account's user name and taken before connecting, and the full JID lock,
// named after the signed-in full JID. Main thread only.
//
// The locks are flock(2) locks on files created 0666, so that copies running
// under other accounts can open the same file. A lock another copy holds is
// refused at once, with one log line naming the file. A name may only pick the file
// name, never the folder: a user name holding "/" is refused (logged), and the
// full JID's "/" become "|".
class LockManager {
public:
    static LockManager* sharedLockManager();

    // Short JID lock for the settings' user name (OptionsManager).
    bool setLock();
    // Short JID lock for the given user name: "/tmp/<user name>.CorvaneLock".
    bool setLockForUserName(const QString& userName);
    // "<user's temporary folder>/<full JID with '/' as '|'>.CorvaneLock".
    bool setLockUsingFullJid(const QString& fullJid);
    void releaseLock();
    // The argument is not needed: the open file identifies the lock.
    void releaseLockUsingFullJid(const QString& fullJid = QString());

    // The lock file names; "" for a name that would leave the lock folder.
    static QString lockPath(const QString& userName);
    static QString lockPathUsingFullJid(const QString& fullJid);

    LockManager(const LockManager&) = delete;
    LockManager& operator=(const LockManager&) = delete;

private:
    LockManager() = default;
    ~LockManager() = default;

    // Opens the file once (kept open while the lock is not got, so a retry uses
    // the same file) and tries the lock without waiting.
    static bool setLockOnFile(int& file, const QString& path);
    static void releaseLockOnFile(int& file);

    int _fullJidFile = -1;
    int _shortJidFile = -1;
};
