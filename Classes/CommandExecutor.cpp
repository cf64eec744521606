#include "CommandExecutor.h"

CommandExecutor* CommandExecutor::sharedCommandExecutor()
{
    static CommandExecutor* const instance = new CommandExecutor();
    return instance;
}

CommandExecutor::CommandExecutor(CommandExecutorDelegate* delegate) : _delegate(delegate) {}

QString bundleResourcePath(const QString& fileName) { return fileName; }
void CommandExecutor::doAuthorization() {}
bool CommandExecutor::executeCommand(const QString& command, const QStringList& args)
{
    return executeCommand(command, args, true);
}
bool CommandExecutor::executeCommand(const QString&, const QStringList&, bool, const QByteArray&) { return false; }
QString CommandExecutor::executeCommandAsCurrentUser(const QString&, const QStringList&) { return {}; }
