#!/usr/bin/env python3
"""scripts/tsan-filter on reports of real runs, and on a few made in their shape: which it keeps
as about our code, and which it leaves out as a library's own."""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FILTER = os.path.join(HERE, "..", "..", "scripts", "tsan-filter")

# (report file in tsan-reports, how many of its reports are about our code)
CASES = (
    # Two threads of a program set the sender and the destination of one D-Bus message: the
    # library's frames are on top of both accesses, and it orders nothing between them.
    ("dbus-message-from-two-threads.txt", 1),
    # Two engine threads each make a NiceAgent of their own: GLib sets up the type once, ordered
    # by locks of its own that ThreadSanitizer does not see.
    ("glib-types-set-up-by-two-engine-threads.txt", 0),
    # libdbus's own lock order, reached from our code on the main thread.
    ("dbus-lock-order-from-one-thread.txt", 0),
    # libdbus sets itself up on Qt's bus thread while our code calls it on the main thread.
    ("dbus-set-up-on-the-qt-bus-thread.txt", 0),
    # Qt's system proxy lookup for a probe's connection: libproxy on Qt's QLibProxyWrapper thread
    # strdups the answer that the main thread reads, handed over by Qt's own locks.
    ("qt-system-proxy-lookup-through-libproxy.txt", 0),
    # One thread of ours formats a name while another hands it to g_strdup: one access is ours,
    # the other GLib's, made for our caller.
    ("glib-strdup-of-a-name-another-thread-of-ours-writes.txt", 1),
    # A slot of ours on a QThread writes a field the main thread reads: our frames on top, Qt's
    # event loop below. Qt's own posted event and GLib's wake-up fd in the same run are theirs.
    ("qt-slot-on-a-worker-thread-shares-a-field.txt", 1),
    # One thread of ours assigns a QString and a QByteArray, another reads them, through Qt's
    # header code compiled into the program; two of the races are with the string's block that
    # libQt6Core allocated on the writing thread.
    ("qt-strings-shared-by-two-threads-of-ours.txt", 10),
    # The system bus is missing: Qt's bus thread makes the QDBusError's strings, the main thread
    # gets them through Qt's wait and lets them go in our code. Qt made its access with no code
    # of ours on its thread: the hand-over is Qt's.
    ("qt-dbus-error-made-on-the-qt-bus-thread.txt", 0),
    # A QThread of ours emits a QString to the main thread; Qt lets go of its copy there after
    # ours went on the sending thread.
    ("qt-string-sent-through-a-queued-signal.txt", 0),
    # Made for this test in the shape of the QDBusError hand-over, with a slot of ours clearing
    # (memset) a block that Qt's bus thread copied into: a plain write of ours is never a
    # hand-over, whatever that thread's stack holds.
    ("qt-dbus-thread-and-a-slot-of-ours-writing-one-block.txt", 1),
    # Made alike: a read of ours racing a copy by Qt's bus thread that hands nothing over. The
    # copy went into a block that we allocated; it came after our read; it went into a block
    # that a slot of ours allocated on the bus thread; into one that another thread allocated.
    ("qt-dbus-thread-writing-where-ours-reads-outside-a-hand-over.txt", 4),
)


def main():
    failures = 0
    for name, expected in CASES:
        path = os.path.join(HERE, "tsan-reports", name)
        run = subprocess.run([sys.executable, FILTER, path], capture_output=True, text=True)
        verdict = f"{expected} ThreadSanitizer report(s) about our code"
        if run.returncode != (1 if expected else 0) or verdict not in run.stderr:
            failures += 1
            print(f"FAIL {name}: wanted '{verdict}', exit {1 if expected else 0}; got exit "
                  f"{run.returncode}:\n{run.stderr}")
        else:
            print(f"ok   {name}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
