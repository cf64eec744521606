#include "ProxyConsumer.h"

#include "TCPConnection.h"

#include <QLoggingCategory>

// A line per forwarded piece is too much for every run: off unless
// QT_LOGGING_RULES="corvane.rfb.parser.debug=true".
Q_LOGGING_CATEGORY(lcRfbParser, "corvane.rfb.parser", QtInfoMsg)

void ProxyConsumer::passThrough(const char* bytes, int length)
{
    if (length <= 0)
        return;
    qCDebug(lcRfbParser, "proxy sent %d", length);
    didPassThrough(bytes, length);
    if (_client)
        _client->sendData(QByteArray(bytes, length));
}
