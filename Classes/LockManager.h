#pragma once

#include <QString>

// Two advisory lock files that keep two copies of the agent from serving one
// account at the same time on this machine: the short JID lock, named after
// the account's user name and taken before connecting, and the full JID lock,
// named after the signed-in full JID. Main thread only.
//
// The locks are flock(2) locks on files created 0666, so that copies running
// under other accounts can open the same file. A lock another process holds
// is refused at once, with one log line naming the file and its holder as far
// as it can be seen (LockHolder): the process and its user, "another copy of
// yours" for a copy of the user's own, and "a program of yours" for any other
// program of the user's. Lock files stay behind, so the file's owner is
// only whoever made it first. A file kept open for a retry is given up once
// the path names another file (the held one was removed). A name may only pick
// the file name, never the folder: a user name holding "/" is refused (logged), and the
// full JID's "/" become "|".
//
// The folders are shared, so whatever stands at a lock path may be another
// user's: a path that is no regular file (a named pipe, a folder, a symbolic
// link) is refused without waiting on it, and the log and lockProblem() say
// why, naming the file.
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

    // Why the last take of the short JID lock failed when no file could serve
    // (one planted by another user, a user name holding "/") or the lock is
    // held by a process of another user's, by a program of this user's that
    // is not the agent, or by one that cannot be seen: a sentence for the
    // window; "" after a take that succeeded or found the lock held by a copy
    // of the agent of this user's.
    QString lockProblem() const { return _shortJidProblem; }

    // The lock file names; "" for a name that would leave the lock folder.
    static QString lockPath(const QString& userName);
    static QString lockPathUsingFullJid(const QString& fullJid);

    LockManager(const LockManager&) = delete;
    LockManager& operator=(const LockManager&) = delete;

private:
    LockManager() = default;
    ~LockManager() = default;

    // Opens the file once (kept open while the lock is not got, so a retry uses
    // the same file while the path still names it) and tries the lock without
    // waiting. A file that cannot serve, or a lock held by a process not of
    // this user's, is logged and described in `problem`.
    static bool setLockOnFile(int& file, const QString& path, QString& problem);
    static void releaseLockOnFile(int& file);

    int _fullJidFile = -1;
    int _shortJidFile = -1;
    QString _shortJidProblem;
};
