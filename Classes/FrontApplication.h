#pragma once

#include <QRectF>
#include <QString>

#include <sys/types.h>

// The application in front and its front window, read from the X server's EWMH
// properties: the root window's _NET_ACTIVE_WINDOW, that window's _NET_WM_PID,
// _NET_WM_NAME (WM_NAME when missing) and geometry, and the process name
// (processName). A window whose WM_CLIENT_MACHINE names another host has no
// process here, so its process name is empty.
//
// Each sample opens its own connection to $DISPLAY and closes it again, so a
// display that goes away between samples costs nothing; X protocol errors (the
// window vanishing mid-sample) are absorbed. Without a display, without a window
// manager that publishes the active window, or without a pid on the window, the
// names are empty. Main thread only (it swaps Xlib's process-wide error handler
// for the length of a sample).
class FrontApplication {
public:
    struct Sample {
        qint64 processId = 0;   // 0 when unknown
        QString processName;    // "" when unknown
        QString windowName;     // "" when unknown
        QRectF windowBounds;    // in root coordinates; empty when unknown
    };

    static Sample sample();

    // The name of the program a process runs, as a user knows it: the kernel's
    // name (/proc/<pid>/comm) when it is whole, else the whole name it was cut
    // from (the executable's file name, or the script's for an interpreter).
    // "" when the process has gone. Any thread.
    static QString processName(qint64 pid);
    // The kernel keeps at most this many bytes of a process's name.
    static constexpr qsizetype kernelNameBytes = 15;

    // Properties written by other programs are bounded: a title longer than this
    // many bytes is cut.
    static constexpr long maxTitleBytes = 4096;
};
