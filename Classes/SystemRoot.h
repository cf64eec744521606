#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// Absolute system paths the program fixes ("/Library/LaunchAgents/...", "/tmp",
// "/Applications", "/etc/machine-id") live under one system root so that tests run
// in temporary trees: the environment variable CORVANE_SYSTEM_ROOT, default "/".

inline QString systemRoot()
{
    const QByteArray root = qgetenv("CORVANE_SYSTEM_ROOT");
    return root.isEmpty() ? QStringLiteral("/") : QString::fromLocal8Bit(root);
}

// systemPath("/Library/Logs/x.log") is "<root>/Library/Logs/x.log"; with the default
// root it is the path itself. A relative path is returned unchanged.
inline QString systemPath(const QString& absolute)
{
    if (!absolute.startsWith(QLatin1Char('/')))
        return absolute;
    QString root = systemRoot();
    while (root.size() > 1 && root.endsWith(QLatin1Char('/')))
        root.chop(1);
    if (root == QLatin1String("/"))
        return absolute;
    return root + absolute;
}
