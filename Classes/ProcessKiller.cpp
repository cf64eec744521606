#include "ProcessKiller.h"

void ProcessKiller::killOtherProcesses() { killOtherProcesses(QStringLiteral("CorvaneConnect")); }
int ProcessKiller::killOtherProcesses(const QString&, int) { return -1; }
