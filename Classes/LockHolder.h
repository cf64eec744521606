#pragma once

#include <QByteArray>

#include <optional>
#include <sys/types.h>

// Who holds the flock(2) lock that an open file of ours was just refused, as
// far as this process can see.
//
// The kernel lists each lock in /proc/locks with the process that took it,
// the file named by its device and inode. The lock belongs to the open file,
// though: the taker may have handed it on (a child after fork, a descriptor
// passed over a socket) and ended, and the one that holds it now is then found
// only among the processes whose open files we may read (fdinfo "lock:"
// lines: our own, or all of them as root). A process in another PID namespace
// is not listed at all.
class LockHolder {
public:
    enum class Seen {
        // `pid` holds it; `uid` and `command` say whose it is and what it runs.
        Process,
        // `pid` took it and has ended or closed the file; a process sharing
        // its open file holds it on, and none here can be seen to.
        HandedOn,
        // Nothing here names a holder.
        Nothing,
    };

    // The holder of the lock on `fd`'s file.
    static LockHolder ofFile(int fd);

    Seen seen = Seen::Nothing;
    pid_t pid = 0;
    // The user who runs it (the real uid: a setuid program runs with root's
    // rights for its user); none when this system does not show it.
    std::optional<uid_t> uid;
    // "/proc/<pid>/comm": the program's name as its owner chose it, cut to 15
    // bytes (perhaps inside a character), control characters and all; "" when
    // not shown.
    QByteArray command;
    // It has the name of the program this process runs: a copy of ours.
    bool runsOurProgram = false;
};
