#pragma once

#include "AESStreamEncryptor.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <sys/socket.h>

#include <memory>
#include <optional>

class QTcpSocket;
class TCPConnection;

// Told about one connection's life. Called on the connection's thread; a
// delegate may invalidate the connection from inside any call, but must not
// delete it there (use deleteLater).
class TCPConnectionDelegate {
public:
    virtual ~TCPConnectionDelegate() = default;
    // Invalidated before it ever opened (connect refused, host not found).
    virtual void connectionDidFailOpening(TCPConnection* connection) { (void)connection; }
    virtual void connectionDidOpen(TCPConnection* connection) { (void)connection; }
    // An open connection was invalidated.
    virtual void connectionDidClose(TCPConnection* connection) { (void)connection; }
    // One chunk, already decrypted when encryption is on; valid during the call only.
    virtual void connectionDidReceiveData(TCPConnection* connection, const QByteArray& data)
    {
        (void)connection;
        (void)data;
    }
    // Queued outgoing bytes went to the socket; bytesToWrite() has shrunk.
    virtual void connectionDidWriteData(TCPConnection* connection) { (void)connection; }
};

// One TCP connection on the thread that created it (the main thread here).
// Reads everything that arrives and hands it to the delegate in chunks; writes
// never block: bytes the socket does not take at once wait, in order, in the
// socket's write queue and go out as it becomes writable. With encryption on,
// every byte written is encrypted and every byte read decrypted with the
// tunnel stream cipher.
class TCPConnection : public QObject {
    Q_OBJECT
public:
    // An already connected socket; takes ownership of the descriptor (closed on failure).
    explicit TCPConnection(qintptr socketHandle, QObject* parent = nullptr);
    // Connects to host:port at once; the delegate hears open or failure.
    TCPConnection(const QString& host, quint16 port, QObject* parent = nullptr);
    ~TCPConnection() override;

    // False when the socket could not be taken over; such a connection does nothing.
    bool hasSocket() const { return _socket != nullptr; }

    void setDelegate(TCPConnectionDelegate* delegate) { _delegate = delegate; }
    TCPConnectionDelegate* delegate() const { return _delegate; }

    // true: a fresh encryptor, both key streams at counter 0. false: bytes pass
    // in clear; the encryptor stays attached.
    void setUseEncryption(bool useEncryption);
    bool useEncryption() const { return _useEncryption; }
    void setStreamEncryptor(std::unique_ptr<AESStreamEncryptor> encryptor);
    AESStreamEncryptor* streamEncryptor() const { return _streamEncryptor.get(); }

    bool isValid() const { return _opened && !_invalidating; }
    // The first call closes the connection and tells the delegate; later calls do nothing.
    void invalidate();
    // Queues all bytes for sending. false (bytes dropped) when not valid or empty.
    bool sendData(const QByteArray& data);
    // Bytes queued and not yet taken by the socket.
    qint64 bytesToWrite() const;

    // Flow control: while paused, nothing is read and the kernel's window fills.
    void setReadPaused(bool paused);
    bool readPaused() const { return _readPaused; }

    quint16 localPort() const;
    quint16 remotePort() const;
    quint32 localIPv4Address() const;
    quint32 remoteIPv4Address() const;
    std::optional<QString> localAddress() const;
    std::optional<QString> remoteAddress() const;
    const sockaddr* remoteSocketAddress() const;
    int rawSocket() const { return _rawSocket; }
    QString description() const;

    // Largest chunk handed to the delegate; the buffer starts here and doubles
    // while reads fill it, up to kMaxReadLength.
    static constexpr int kStartReadLength = 128 * 1024;
    static constexpr int kMaxReadLength = 4 * 1024 * 1024;

protected:
    // Closes the socket and tells the delegate; subclasses add their own leaving.
    virtual void _invalidate();

private:
    void setUpSocket();
    void handleOpen();
    void handleReadable();
    void handleDisconnected();
    bool readOneChunk();

    QTcpSocket* _socket = nullptr;
    TCPConnectionDelegate* _delegate = nullptr;
    bool _opened = false;
    bool _invalidating = false;
    bool _readPaused = false;
    bool _peerClosed = false;
    bool _useEncryption = false;
    std::unique_ptr<AESStreamEncryptor> _streamEncryptor;
    QByteArray _persistentReadData;
    int startLength = kStartReadLength;
    int maxlength = 0;
    int _rawSocket = -1;
    std::optional<sockaddr_storage> _localAddress;
    std::optional<sockaddr_storage> _remoteAddress;
};
