#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

class AESStreamEncryptor;
class FrameBuffer;
class QIODevice;
class TCPConnection;

// Cuts a byte stream into the pieces its protocol needs. Bytes gather until
// expectedLength of them are there; consumeBytes() then takes them (true) or
// asks for more by raising expectedLength (false). A stream error stops it for
// good. Fed either by a connection's consumer hook (receiveDataOnStream) or by
// push (receiveBytes).
//
// Memory follows what actually arrived: the buffer grows by what a read
// returned, never by what a length field promised.
//
// Lives on its connection's thread; not owned by the connection.
class DataConsumer {
public:
    // state after a rectangle reader finished its rectangle.
    static constexpr std::int32_t kStateRectDone = 9999;
    // state after a stream error; final.
    static constexpr std::int32_t kStateStopped = 10000;

    DataConsumer();
    virtual ~DataConsumer();
    DataConsumer(const DataConsumer&) = delete;
    DataConsumer& operator=(const DataConsumer&) = delete;

    // The frame buffer new consumers draw into; set it before creating one. Not owned.
    static void setFrameBuffer(FrameBuffer* frameBuffer);
    static FrameBuffer* sharedFrameBuffer();

    // The consumer hook's read: takes what the stream has (decrypting with
    // encryptor's receiving key stream when given) and consumes. Returns the
    // bytes read, 0 when there was nothing to read or the consumer has stopped
    // (the bytes then stay in the stream), -1 on a read or decryption error.
    int receiveDataOnStream(QIODevice* stream, AESStreamEncryptor* encryptor);
    void receiveData(const QByteArray& data);
    void receiveBytes(const char* bytes, int length);

    // The consume loop; see the class comment.
    void consumeData();
    // The subclass's handler: exactly expectedLength bytes. The base takes nothing.
    virtual bool consumeBytes(const char* bytes, int length);

    // Stops for good; the connection stays open.
    virtual void streamError(const QString& text);
    virtual void reportReceivedBytes(int count);
    virtual void doPostConnectInit();

    std::int32_t state() const { return _state; }
    void setState(std::int32_t state) { _state = state; }
    std::int32_t expectedLength() const { return _expectedLength; }
    void setExpectedLength(std::int32_t length) { _expectedLength = length; }
    bool needToWaitForUserInput() const { return _needToWaitForUserInput; }
    void setNeedToWaitForUserInput(bool wait) { _needToWaitForUserInput = wait; }
    // The received bytes not yet consumed.
    QByteArray data() const;
    const QByteArray& encryptedData() const { return _encryptedData; }
    FrameBuffer* frameBuffer() const { return _frameBuffer; }
    // The text of the last stream error, for logs and tests.
    const QString& lastError() const { return _lastError; }

    TCPConnection* tcpConnection = nullptr;

protected:
    // Back to a fresh buffer with nothing received and nothing expected.
    void resetData();

    std::int32_t _expectedLength = 0;
    std::int32_t _state = 0;
    FrameBuffer* _frameBuffer = nullptr;

private:
    bool stopped() const { return _state == kStateStopped || _needToWaitForUserInput; }
    void compact();

    QByteArray _data;
    QByteArray _encryptedData;
    std::int32_t usedPointer = 0;
    std::int32_t validDataEnd = 0;
    bool _needToWaitForUserInput = false;
    QString _lastError;
};
