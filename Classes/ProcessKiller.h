#pragma once

#include <QString>

// Ends copies of the program still running under its old process name.
class ProcessKiller {
public:
    ProcessKiller() = delete;

    // SIGTERM to the process groups of the processes named "CorvaneConnect".
    static void killOtherProcesses();

    // The same for any name: only processes of our own user, never process
    // group 0 or 1 nor our own group; nothing at all when more than `room`
    // processes match. Returns the number of process groups signalled, or -1
    // when the listing failed (too many matches, /proc unreadable).
    static int killOtherProcesses(const QString& processName, int room = 10);
};
