// The tunnel stream cipher against the openssl command line tool as the
// independent reference, and its stream properties (split writes, directions).
#include "AESStreamEncryptor.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QRandomGenerator>

#include <cstdlib>

namespace {

QByteArray randomBytes(qsizetype n, quint32 seed)
{
    QRandomGenerator rng(seed);
    QByteArray data(n, Qt::Uninitialized);
    for (auto& c : data)
        c = char(rng.bounded(256));
    return data;
}

// AES-128-CTR from counter block 0, as the openssl tool computes it.
QByteArray opensslCtr(const QByteArray& key, const QByteArray& input)
{
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("enc"), QStringLiteral("-aes-128-ctr"), QStringLiteral("-K"),
                   QString::fromLatin1(key.toHex()), QStringLiteral("-iv"),
                   QStringLiteral("00000000000000000000000000000000")});
    EXPECT_TRUE(openssl.waitForStarted(30000));
    openssl.write(input);
    openssl.closeWriteChannel();
    EXPECT_TRUE(openssl.waitForFinished(30000));
    EXPECT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();
    return openssl.readAllStandardOutput();
}

} // namespace

TEST(AESStreamEncryptor, KeyStreamMatchesOpensslInOneShotAndSplitWrites)
{
    const QByteArray key = AESStreamEncryptor::defaultTunnelStreamKey();
    ASSERT_EQ(key.size(), 16);
    const QByteArray plain = randomBytes(3 * 4097 + 100, 1);
    const QByteArray expected = opensslCtr(key, plain);
    ASSERT_EQ(expected.size(), plain.size());

    for (qsizetype length : {1, 15, 16, 17, 4097, 3 * 4097 + 100}) {
        AESStreamEncryptor oneShot(key);
        EXPECT_EQ(oneShot.encryptData(plain.left(length)), expected.left(length)) << "length " << length;
    }

    // One key stream across calls of any size, including empty ones.
    for (qsizetype piece : {1, 15, 16, 17, 4097}) {
        AESStreamEncryptor split(key);
        QByteArray out;
        for (qsizetype at = 0; at < plain.size(); at += piece) {
            out += split.encryptData(plain.mid(at, piece));
            EXPECT_TRUE(split.encryptData(QByteArray()).isEmpty());
        }
        EXPECT_EQ(out, expected) << "pieces of " << piece;
    }

    // The receiving direction runs the same key stream from its own start.
    AESStreamEncryptor receiver(key);
    QByteArray decrypted(expected.size(), Qt::Uninitialized);
    ASSERT_TRUE(receiver.decryptBytes(expected.constData(), 7, decrypted.data()));
    ASSERT_TRUE(receiver.decryptBytes(expected.constData() + 7, int(expected.size() - 7), decrypted.data() + 7));
    EXPECT_EQ(decrypted, plain);
}

TEST(AESStreamEncryptor, RoundTripsAndKeepsDirectionsApart)
{
    for (qsizetype length : {0, 1, 15, 16, 17, 100000}) {
        const QByteArray plain = randomBytes(length, quint32(length) + 7);
        AESStreamEncryptor sender;
        AESStreamEncryptor receiver;
        EXPECT_EQ(receiver.decryptData(sender.encryptData(plain)), plain) << "length " << length;
    }

    const QByteArray plain = randomBytes(64, 3);
    AESStreamEncryptor reference;
    const QByteArray expected = reference.encryptData(plain);

    // Decrypting first must not move the sending position.
    AESStreamEncryptor both;
    both.decryptData(randomBytes(10, 4));
    EXPECT_EQ(both.encryptData(plain), expected);

    // A reset direction starts again from counter block 0.
    both.initStreamEncrypt();
    EXPECT_EQ(both.encryptData(plain), expected);
}

TEST(AESStreamEncryptor, KeyComesFromTheEnvironmentWhenWellFormed)
{
    const QByteArray custom = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
    const QByteArray plain = randomBytes(40, 5);

    setenv("CORVANE_TUNNEL_KEY", "000102030405060708090A0B0C0D0E0F", 1);
    EXPECT_EQ(AESStreamEncryptor::tunnelStreamKey(), custom);
    AESStreamEncryptor fromEnvironment;
    EXPECT_EQ(fromEnvironment.encryptData(plain), opensslCtr(custom, plain));

    for (const char* bad : {"0001", "zz0102030405060708090a0b0c0d0e0f", "000102030405060708090a0b0c0d0e0f00"}) {
        setenv("CORVANE_TUNNEL_KEY", bad, 1);
        EXPECT_EQ(AESStreamEncryptor::tunnelStreamKey(), AESStreamEncryptor::defaultTunnelStreamKey()) << bad;
    }
    unsetenv("CORVANE_TUNNEL_KEY");
    EXPECT_EQ(AESStreamEncryptor::tunnelStreamKey(), AESStreamEncryptor::defaultTunnelStreamKey());
}

// A key of the wrong size no longer throws (the encryptor runs inside socket
// callbacks): the encryptor is failed and every operation says so.
TEST(AESStreamEncryptor, WrongKeySizeFailsEveryOperationWithoutThrowing)
{
    for (qsizetype size : {0, 15, 17}) {
        AESStreamEncryptor broken(QByteArray(size, 'k'));
        EXPECT_FALSE(broken.isValid()) << size;
        char buffer[8] = {};
        EXPECT_FALSE(broken.encryptBytes(buffer, 8, buffer));
        EXPECT_FALSE(broken.decryptBytes(buffer, 8, buffer));
        EXPECT_TRUE(broken.encryptData("abc").isEmpty());
        EXPECT_TRUE(broken.decryptData("abc").isEmpty());
    }
    EXPECT_TRUE(AESStreamEncryptor().isValid());
}
