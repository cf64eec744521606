// A viewer's VNC login to a VNC server on this machine (RFC 6143 7.1-7.2),
// over a socket of this process's or of another local user's: the kernel
// gives a socket its maker's uid, so a child of that uid makes it and hands it
// over.
#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <optional>

#include <sys/types.h>

class QHostAddress;
class QTcpSocket;

namespace corvane::test {

struct Handshake {
    QByteArray greeting; // the server's protocol version
    QByteArray securityTypes;
    std::optional<quint32> result; // SecurityResult: 0 is OK
};

// RFB 3.8 VNC authentication: the challenge DES-encrypted with the password
// (zero-padded to 8 bytes) as key, each key byte with its bits reversed.
QByteArray vncResponse(const QByteArray& challenge, const QByteArray& password);
// n bytes from the socket, fewer when it closes or 30 s pass without any.
QByteArray readExactly(QTcpSocket& s, qsizetype n);
Handshake vncAuthenticate(QTcpSocket& s, const QByteArray& password);
Handshake vncAuthenticate(quint16 port, const QByteArray& password);
// A socket connected to the server at address:port that belongs to uid; -1
// when that failed.
int connectAs(uid_t uid, gid_t gid, const QHostAddress& address, quint16 port);
// The VNC authentication exchange over a connection that belongs to uid.
Handshake vncAuthenticateAs(uid_t uid, gid_t gid, const QHostAddress& address, quint16 port, const QByteArray& password);

} // namespace corvane::test
