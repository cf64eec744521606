/*
 * Implements the host-side helpers: calls posted to another thread through that thread's event
 * dispatcher, left-to-right text replacement, and reading a service port from raw socket
 * addresses, where servicePort uses ipv4SocketAddress to find the first usable IPv4 entry.
 */
#include "TigerExtension.h"

#include "CrossThreadCall.h"
#include "Logger.h"

#include <QAbstractEventDispatcher>
#include <QMetaObject>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace TigerExtension {

void performOnThread(QThread* thread, std::function<void()> call, bool waitUntilDone)
{
    if (!thread || !call)
        return;
    // Blocking on the target thread from that same thread would deadlock, so the call runs at
    // once; a non-waiting call from the same thread is still queued.
    if (waitUntilDone && QThread::currentThread() == thread) {
        call();
        return;
    }
    // The dispatcher lives in its thread, so it serves as the context object
    // that makes Qt deliver the call there.
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(thread);
    if (!dispatcher) {
        Logger::sharedLogger()->error(QStringLiteral("performOnThread: the target thread runs no event loop; call dropped"));
        return;
    }
    // With BlockingQueuedConnection the caller waits until the call has returned on the target
    // thread.
    QMetaObject::invokeMethod(dispatcher, CrossThreadCall(std::move(call)),
                              waitUntilDone ? Qt::BlockingQueuedConnection : Qt::QueuedConnection);
}

QString stringByReplacingOccurrencesOfString(const QString& text, const QString& target, const QString& replacement)
{
    if (target.isEmpty())
        return text;
    QString result;
    result.reserve(text.size());
    qsizetype from = 0;
    // Example: text "aXbXc", target "X", replacement "YY": appends "a" and "YY", sets from to 2,
    // then appends "b" and "YY", sets from to 4, and the tail "c" gives "aYYbYYc".
    for (;;) {
        const qsizetype at = text.indexOf(target, from);
        if (at < 0)
            break;
        result += QStringView(text).mid(from, at - from);
        result += replacement;
        from = at + target.size();
    }
    result += QStringView(text).mid(from);
    return result;
}

std::optional<sockaddr_in> ipv4SocketAddress(const QByteArray& raw)
{
    // Shorter entries cannot hold a sockaddr_in.
    if (raw.size() < qsizetype(sizeof(sockaddr_in)))
        return std::nullopt;
    sockaddr_in sin;
    // Copying into a local reads the bytes without treating the buffer as a sockaddr_in in place.
    std::memcpy(&sin, raw.constData(), sizeof sin);
    char text[INET_ADDRSTRLEN];
    // A failing inet_ntop rejects an address that cannot be written as text.
    if (sin.sin_family != AF_INET || !inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text))
        return std::nullopt;
    return sin;
}

int servicePort(const QList<QByteArray>& rawAddresses)
{
    for (const QByteArray& raw : rawAddresses) {
        // ntohs turns the port from network byte order into host order; entries that are not IPv4
        // are skipped.
        if (const std::optional<sockaddr_in> sin = ipv4SocketAddress(raw))
            return ntohs(sin->sin_port);
    }
    return 0;
}

} // namespace TigerExtension
