// Turns Screen Sharing's password access on the way the agent does, as
// whoever starts this program. Prints "enabled=1" or "enabled=0" on a line of
// its own (the log's own lines go to standard error).

#include "ScreenSharingControl.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    std::printf("enabled=%d\n", ScreenSharingControl::enableScreenSharingPasswordAccess() ? 1 : 0);
    return 0;
}
