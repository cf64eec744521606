#include "DataConsumer.h"

#include "AESStreamEncryptor.h"

#include <QIODevice>

#include <algorithm>
#include <cstring>

namespace {
FrameBuffer* gFrameBuffer = nullptr;

// What one read takes when the current piece is already complete.
constexpr qint64 kReadAhead = 4096;
// Largest single read; a piece larger than this gathers over several reads.
constexpr qint64 kMaxRead = 1024 * 1024;

void ensureSize(QByteArray& buffer, qint64 size)
{
    if (buffer.size() >= size)
        return;
    // Amortised: pieces that gather over many reads must not copy each time.
    if (buffer.capacity() < size)
        buffer.reserve(qsizetype(std::max<qint64>(size, qint64(buffer.capacity()) * 2)));
    buffer.resize(qsizetype(size));
}
} // namespace

void DataConsumer::setFrameBuffer(FrameBuffer* frameBuffer)
{
    gFrameBuffer = frameBuffer;
}

FrameBuffer* DataConsumer::sharedFrameBuffer()
{
    return gFrameBuffer;
}

DataConsumer::DataConsumer()
    : _frameBuffer(gFrameBuffer)
{
}

DataConsumer::~DataConsumer() = default;

void DataConsumer::resetData()
{
    _data = QByteArray();
    usedPointer = 0;
    validDataEnd = 0;
    _expectedLength = 0;
}

QByteArray DataConsumer::data() const
{
    return _data.mid(usedPointer, validDataEnd - usedPointer);
}

void DataConsumer::compact()
{
    if (usedPointer == 0)
        return;
    const int unconsumed = validDataEnd - usedPointer;
    if (unconsumed > 0)
        std::memmove(_data.data(), _data.constData() + usedPointer, size_t(unconsumed));
    usedPointer = 0;
    validDataEnd = unconsumed;
}

int DataConsumer::receiveDataOnStream(QIODevice* stream, AESStreamEncryptor* encryptor)
{
    if (!stream)
        return -1;
    // Stopped: leave the bytes where they are; the connection's buffer and
    // TCP flow control bound them, where keeping them here would not.
    if (stopped())
        return 0;
    const qint64 available = stream->bytesAvailable();
    if (available <= 0) {
        consumeData();
        return 0;
    }
    const qint64 unconsumed = validDataEnd - usedPointer;
    qint64 amount = unconsumed >= _expectedLength ? kReadAhead : qint64(_expectedLength) - unconsumed;
    amount = std::min({amount, available, kMaxRead});

    compact();
    ensureSize(_data, qint64(validDataEnd) + amount);
    qint64 n;
    if (encryptor) {
        ensureSize(_encryptedData, amount);
        n = stream->read(_encryptedData.data(), amount);
        if (n > 0 && !encryptor->decryptBytes(_encryptedData.constData(), int(n), _data.data() + validDataEnd))
            return -1;
    } else {
        n = stream->read(_data.data() + validDataEnd, amount);
    }
    if (n < 0)
        return -1;
    validDataEnd += int(n);
    consumeData();
    if (usedPointer == validDataEnd) {
        usedPointer = 0;
        validDataEnd = 0;
    }
    return int(n);
}

void DataConsumer::receiveData(const QByteArray& data)
{
    receiveBytes(data.constData(), int(data.size()));
}

void DataConsumer::receiveBytes(const char* bytes, int length)
{
    if (stopped() || length <= 0) {
        if (!stopped())
            consumeData();
        return;
    }
    compact();
    ensureSize(_data, qint64(validDataEnd) + length);
    std::memcpy(_data.data() + validDataEnd, bytes, size_t(length));
    validDataEnd += length;
    consumeData();
    if (usedPointer == validDataEnd) {
        usedPointer = 0;
        validDataEnd = 0;
    }
}

void DataConsumer::consumeData()
{
    while (!stopped()) {
        const int unconsumed = validDataEnd - usedPointer;
        const int length = _expectedLength;
        if (length < 0 || unconsumed < length)
            return;
        const std::int32_t stateBefore = _state;
        const bool took = consumeBytes(_data.constData() + usedPointer, length);
        if (_state == kStateStopped)
            return;
        if (took) {
            usedPointer += length;
            // A handler that takes nothing and changes nothing would spin here.
            if (length == 0 && _state == stateBefore && _expectedLength == 0) {
                streamError(QStringLiteral("Consumer made no progress"));
                return;
            }
        } else if (_expectedLength <= length) {
            // Declining the bytes without asking for more would spin here.
            streamError(QStringLiteral("Consumer asked for no more bytes"));
            return;
        }
    }
}

bool DataConsumer::consumeBytes(const char*, int)
{
    return false;
}

void DataConsumer::streamError(const QString& text)
{
    _lastError = text;
    _state = kStateStopped;
    _needToWaitForUserInput = true;
}

void DataConsumer::reportReceivedBytes(int) {}

void DataConsumer::doPostConnectInit() {}
