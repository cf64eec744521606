// A viewer's VNC login to a VNC server on this machine (RFC 6143 7.1-7.2),
// over a socket of this process's or of another local user's.
#include "VncViewer.h"

#include "RootHelperFiles.h"

#include <QHostAddress>
#include <QTcpSocket>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane::test {

namespace {

// One byte with room for one descriptor beside it (SCM_RIGHTS).
struct FdMessage {
    // The msghdr points into this object's own iovec and control buffer. A copy would still point
    // at the original's members, which is why copying is deleted.
    FdMessage()
    {
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
    FdMessage(const FdMessage&) = delete;
    FdMessage& operator=(const FdMessage&) = delete;

    // A stream socket carries ancillary data only alongside at least one real byte, so this single
    // byte goes with the descriptor.
    char tag = 's';
    iovec data{&tag, 1};
    // Aligned for cmsghdr so that CMSG_FIRSTHDR and CMSG_DATA can address it. The buffer is sized
    // for exactly one int.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
};

} // namespace

// RFB 3.8 VNC authentication: the challenge DES-encrypted with the password
// (zero-padded to 8 bytes) as key, each key byte with its bits reversed.
QByteArray vncResponse(const QByteArray& challenge, const QByteArray& password)
{
    // Only the first 8 password bytes count, and shorter passwords keep zero bytes. For example,
    // 'p' is 0x70 (bits 4, 5 and 6 set), which reverses to 0x08|0x04|0x02 = 0x0E.
    unsigned char key[8] = {};
    for (int i = 0; i < 8 && i < password.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(password[i]), r = 0;
        for (int bit = 0; bit < 8; ++bit)
            if (b & (1 << bit))
                r |= static_cast<unsigned char>(0x80 >> bit);
        key[i] = r;
    }
    // Single DES lives in OpenSSL's legacy provider.
    static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    // Once a provider is loaded explicitly, OpenSSL no longer loads the default one automatically,
    // so both are loaded. Being static, each is loaded once per process.
    static OSSL_PROVIDER* fallback = OSSL_PROVIDER_load(nullptr, "default");
    if (!legacy || !fallback)
        return {};
    EVP_CIPHER* des = EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // With padding turned off, a 16-byte challenge gives two 8-byte ECB blocks. left(n) keeps
    // exactly the bytes produced.
    QByteArray out(32, '\0');
    int n = 0;
    const bool ok = des && ctx && EVP_EncryptInit_ex2(ctx, des, key, nullptr, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                                      reinterpret_cast<const unsigned char*>(challenge.constData()),
                                      static_cast<int>(challenge.size())) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(des);
    return ok ? out.left(n) : QByteArray();
}


// Returns fewer than n bytes if nothing arrives within 30 seconds or the socket ends. Callers
// check the size.
QByteArray readExactly(QTcpSocket& s, qsizetype n)
{
    QByteArray data;
    while (data.size() < n) {
        if (s.bytesAvailable() == 0 && !s.waitForReadyRead(30000))
            break;
        data += s.read(n - data.size());
    }
    return data;
}

// Each early return keeps the fields read so far, so a test can see how far the exchange got.
Handshake vncAuthenticate(QTcpSocket& s, const QByteArray& password)
{
    Handshake h;
    h.greeting = readExactly(s, 12);
    if (!h.greeting.startsWith("RFB 003."))
        return h;
    // Always answers version 3.8, so the server replies with a list of security types.
    s.write("RFB 003.008\n");
    const QByteArray count = readExactly(s, 1);
    // A count of 0 means the server refuses the connection and offers no types.
    if (count.size() != 1 || count[0] == 0)
        return h;
    h.securityTypes = readExactly(s, static_cast<unsigned char>(count[0]));
    if (!h.securityTypes.contains('\x02'))
        return h;
    // Type 2 is VNC Authentication.
    s.write(QByteArray(1, '\x02'));
    const QByteArray challenge = readExactly(s, 16);
    if (challenge.size() != 16)
        return h;
    s.write(vncResponse(challenge, password));
    const QByteArray result = readExactly(s, 4);
    // SecurityResult is a big-endian 32-bit value. For example, the bytes 00 00 00 01 become 1,
    // while 0 means success.
    if (result.size() == 4)
        h.result = (quint32(quint8(result[0])) << 24) | (quint32(quint8(result[1])) << 16) |
                   (quint32(quint8(result[2])) << 8) | quint32(quint8(result[3]));
    return h;
}

// Connects over IPv4 loopback only. It returns an empty Handshake if no connection is made within
// 30 seconds.
Handshake vncAuthenticate(quint16 port, const QByteArray& password)
{
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!s.waitForConnected(30000))
        return {};
    return vncAuthenticate(s, password);
}

// A socket connected to the server at address:port that belongs to uid: the
// kernel gives a socket its maker's uid, so a child of that uid makes it and
// hands it over. -1 when that failed.
int connectAs(uid_t uid, gid_t gid, const QHostAddress& address, quint16 port)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return -1;
    sockaddr_storage target{};
    socklen_t length = 0;
    // Any address that is not IPv4 is filled in as IPv6.
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        auto* in = reinterpret_cast<sockaddr_in*>(&target);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        // toIPv4Address gives host order, so it is converted to network order.
        in->sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&target);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, bytes.c, 16);
        length = sizeof(sockaddr_in6);
    }
    // A status of 0 is taken as success. The lambda returns 1 when connecting fails and 2 when the
    // descriptor could not be sent.
    const int status = runAs(uid, gid, [&] {
        const int s = ::socket(target.ss_family, SOCK_STREAM, 0);
        if (s < 0 || ::connect(s, reinterpret_cast<const sockaddr*>(&target), length) != 0)
            return 1;
        FdMessage sent;
        msghdr& message = sent.message;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &s, sizeof(int));
        return ::sendmsg(pair[1], &message, 0) == 1 ? 0 : 2;
    });
    ::close(pair[1]);
    int fd = -1;
    if (status == 0) {
        FdMessage received;
        msghdr& message = received.message;
        // The received descriptor gets close-on-exec, like both ends of the pair.
        if (::recvmsg(pair[0], &message, MSG_CMSG_CLOEXEC) == 1) {
            const cmsghdr* header = CMSG_FIRSTHDR(&message);
            if (header && header->cmsg_type == SCM_RIGHTS)
                std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
        }
    }
    ::close(pair[0]);
    // Stays -1 unless a descriptor actually arrived.
    return fd;
}

// The VNC authentication exchange over a connection that belongs to uid.
Handshake vncAuthenticateAs(uid_t uid, gid_t gid, const QHostAddress& address, quint16 port, const QByteArray& password)
{
    const int fd = connectAs(uid, gid, address, port);
    if (fd < 0)
        return {};
    QTcpSocket s;
    // On success the QTcpSocket owns fd. On failure it is closed here.
    if (!s.setSocketDescriptor(fd)) {
        ::close(fd);
        return {};
    }
    return vncAuthenticate(s, password);
}

} // namespace corvane::test
