#pragma once

#include "AESStreamEncryptor.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <optional>

class DataConsumer;
class QHostAddress;
class QThread;
class QTcpSocket;
class QTimer;
class Service;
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
    // The peer ended the stream while reading is paused. The connection stays
    // open (unread bytes are still delivered and the close reported once
    // reading resumes) unless the delegate invalidates it now.
    virtual void connectionPeerDidCloseWhileReadPaused(TCPConnection* connection) { (void)connection; }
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
    // Connects to an IPv4 or IPv6 socket address (null or another family fails opening).
    explicit TCPConnection(const sockaddr* address, QObject* parent = nullptr);
    // Connects to an IPv4 address in network byte order and a port.
    TCPConnection(quint32 ipv4Address, quint16 port, QObject* parent = nullptr);
    // Connects to address:port from the local address `from` (of the same
    // family; the kernel picks the port). Fails opening when `from` cannot be
    // bound.
    TCPConnection(const QHostAddress& address, quint16 port, const QHostAddress& from, QObject* parent = nullptr);
    // Connects to a service found by the local discovery: to its address when
    // it has one; otherwise, with a positive timeOutMs, Avahi resolves it by
    // name and type in "local" first, and a resolution that fails or takes
    // longer fails opening. The service is copied.
    TCPConnection(const Service& service, int timeOutMs, QObject* parent = nullptr);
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
    // Queues all bytes for sending. false (bytes dropped) when not valid; true
    // for no bytes on a valid connection (nothing is written, the key stream
    // stays). A failed encryption closes the connection and returns false.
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
    // For a connection this host made to one of its own listeners: whether the
    // socket that took it belongs to this user or root (see socketowner.h).
    // owner: the owner found, when there is one. false before the open.
    bool serverIsOwnOrRoot(std::optional<unsigned>* owner) const;
    // The thread whose event loop serves the connection; null once invalidated.
    QThread* runLoop() const;
    QString description() const;

    // The consumer hook: while set, arriving bytes go to the consumer (its
    // receiveDataOnStream, decrypted there when encryption is on) instead of
    // the delegate. Not owned; keep it alive while it is set.
    void setConsumer(DataConsumer* consumer) { theConsumer = consumer; }
    DataConsumer* consumer() const { return theConsumer; }

    // While set, arriving bytes are left unread and the delegate is told
    // connectionDidReceiveData() with no bytes instead; for polling readers.
    bool dontRead() const { return _dontRead; }
    void setDontRead(bool dontRead);

    // Polling reads, meant for a connection with dontRead set (otherwise the
    // read loop takes the bytes first). hasDataAvailable: valid and bytes are
    // waiting. receiveData: one chunk, decrypted when encryption is on, or
    // nothing (a failed read also closes the connection). readDataToBuffer:
    // up to length bytes as they are on the wire, never decrypted; -1 when
    // not valid.
    bool hasDataAvailable() const;
    std::optional<QByteArray> receiveData();
    qint64 readDataToBuffer(char* buffer, qint64 length);

    // Largest chunk handed to the delegate; the buffer starts here and doubles
    // while reads fill it, up to kMaxReadLength.
    static constexpr int kStartReadLength = 128 * 1024;
    static constexpr int kMaxReadLength = 4 * 1024 * 1024;

protected:
    // Closes the socket and tells the delegate; subclasses add their own leaving.
    virtual void _invalidate();

private:
    void setUpSocket();
    void connectToAddress(const sockaddr* address);
    void resolveAndConnect(const QString& name, const QString& type, int timeOutMs);
    void failOpeningLater();
    // The resolution's answer; nothing when it failed or timed out.
    void resolved(const std::optional<sockaddr_in>& address);
    void handleOpen();
    void handleReadable();
    void handleDisconnected();
    bool readOneChunk();
    // Reads one chunk into _persistentReadData (decrypted when on); false on failure.
    bool fillChunk();
    // Moves bytes the kernel holds into the socket's buffer.
    void pullFromKernel();

    QTcpSocket* _socket = nullptr;
    TCPConnectionDelegate* _delegate = nullptr;
    DataConsumer* theConsumer = nullptr;
    struct Resolver;
    std::unique_ptr<Resolver> _resolver;
    bool _dontRead = false;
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
