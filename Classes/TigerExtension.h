#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <netinet/in.h>

#include <functional>
#include <optional>
#include <utility>

class QThread;

// Helpers the host side needs on every system: run a call on a given thread,
// replace every occurrence of a text, read the port of a resolved service.
namespace TigerExtension {

// Runs `call` on `thread` through that thread's event loop, after everything
// already posted there from this thread (posts keep their order). With
// waitUntilDone the caller blocks until the call has returned; when the caller
// already is on `thread` the call then runs at once, since blocking there would
// deadlock. A thread without an event dispatcher cannot run it: the call is
// dropped with a log line.
void performOnThread(QThread* thread, std::function<void()> call, bool waitUntilDone);

// performOnThread for a member operation of a receiver. No receiver: nothing
// happens and nothing is reported. The arguments are copied for the other thread.
template <class Receiver, class... Params, class... Args>
void performTigerSafeSelector(Receiver* receiver, void (Receiver::*selector)(Params...), QThread* thread,
                              bool waitUntilDone, Args&&... args)
{
    if (!receiver || !selector)
        return;
    performOnThread(
        thread,
        [receiver, selector, ... copies = std::decay_t<Args>(std::forward<Args>(args))]() mutable {
            (receiver->*selector)(copies...);
        },
        waitUntilDone);
}

// Every occurrence of target replaced, scanning left to right; text that a
// replacement brings in is not searched again. An empty target changes nothing.
QString stringByReplacingOccurrencesOfString(const QString& text, const QString& target,
                                             const QString& replacement);

// The port of a resolved service: that of its first IPv4 socket address
// (each entry holds one struct sockaddr as the resolver gave it), 0 when none.
int servicePort(const QList<QByteArray>& rawAddresses);

// The IPv4 socket address one raw entry holds, when it holds one that can be
// written as address text.
std::optional<sockaddr_in> ipv4SocketAddress(const QByteArray& raw);

} // namespace TigerExtension
