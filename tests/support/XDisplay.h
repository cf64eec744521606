#pragma once

// X display numbers for the test servers (Xvnc, Xvfb).
//
// A server started with an explicit display takes its lock file /tmp/.X<n>-lock,
// which every network namespace sees, and refuses a display whose lock another
// server holds. With -displayfd it takes no lock and judges a display free by its
// abstract socket alone, which is per network namespace: a test in a namespace of
// its own then gets a display that a server outside already has, the two compile
// their keymaps into the same file (/var/lib/xkb/server-<n>.xkm, created
// exclusively) and replace each other's socket in /tmp/.X11-unix. So every test
// server takes an explicit display from here, and tries the next one when it is
// held.

namespace corvane::test {

// Displays from a range well above a desktop's own, each process starting at its
// own place so that parallel tests rarely try the same one first.
int nextXDisplay();

// Whether an X server of this network namespace listens on `display` (its
// abstract socket, which a server only holds while it runs).
bool xDisplayListening(int display);

} // namespace corvane::test
