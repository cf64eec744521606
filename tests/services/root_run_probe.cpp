// One root run of the launch agent helper, made the way the program makes it,
// by whoever starts this program. Prints the runner's reason for a failure as
// "cause=<number>" and its words for the user as "words=<text>", each on a
// line of its own (the log's own lines go to standard error).

#include "CommandExecutor.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    CommandExecutor* executor = CommandExecutor::sharedCommandExecutor();
    executor->doAuthorization();
    if (executor->authorizationSuccessful())
        executor->executeCommand(privilegedHelperPath(QStringLiteral("agent_control.pl")), {QStringLiteral("unregister")});
    std::printf("cause=%d\nwords=%s\n", static_cast<int>(executor->lastFailure()),
                executor->lastFailureDescription().toUtf8().constData());
    return 0;
}
