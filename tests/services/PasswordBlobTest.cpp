/*
 * Tests a pass-phrase blob format: a 16-byte IV followed by the AES-128-CBC ciphertext of a block
 * that holds the data, then zero fill, then a big-endian length. Round trips check the blob size
 * and that the data comes back. Fixed-IV encryptions are compared with the openssl command, fed a
 * block that blockP builds on its own. Malformed or mismatched blobs must decrypt to an empty
 * optional.
 */
#include "PasswordBlob.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QProcess>

namespace {

const QString kPhrase = QStringLiteral("corvanesalt");

// AES-128-CBC without padding by the openssl command, as an independent reference.
QByteArray opensslEncrypt(const QByteArray& plain, const QString& phrase, const QByteArray& iv)
{
    // The key is the first 16 bytes of the SHA-1 of the UTF-8 phrase. With -nopad the input must
    // already be a multiple of 16 bytes, which the sizes passed to blockP provide.
    const QByteArray key = QCryptographicHash::hash(phrase.toUtf8(), QCryptographicHash::Sha1).left(16);
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("enc"), QStringLiteral("-aes-128-cbc"), QStringLiteral("-nopad"), QStringLiteral("-K"),
                   QString::fromLatin1(key.toHex()), QStringLiteral("-iv"), QString::fromLatin1(iv.toHex())});
    EXPECT_TRUE(openssl.waitForStarted(30000));
    openssl.write(plain);
    // Closing stdin gives openssl its end of input; without it, waitForFinished would wait out its
    // timeout.
    openssl.closeWriteChannel();
    EXPECT_TRUE(openssl.waitForFinished(30000));
    EXPECT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();
    return openssl.readAllStandardOutput();
}

// Block P as the format lays it out: data, zero fill, then `length` big-endian in the last 4 bytes.
QByteArray blockP(const QByteArray& data, quint32 length, int size)
{
    QByteArray p(size, '\0');
    p.replace(0, data.size(), data);
    // Length 16 is written as 00 00 00 10, the same bytes the sixteen-byte test spells out.
    p[size - 4] = char(length >> 24);
    p[size - 3] = char(length >> 16);
    p[size - 2] = char(length >> 8);
    p[size - 1] = char(length);
    return p;
}

QByteArray sample(int n)
{
    QByteArray data(n, '\0');
    for (int i = 0; i < n; ++i)
        data[i] = char((i * 37 + 11) & 0xff);
    return data;
}

TEST(PasswordBlob, RoundTripsEveryLengthWithTheFormatsSize)
{
    for (int n : {0, 1, 15, 16, 17, 1000}) {
        SCOPED_TRACE(n);
        const QByteArray data = sample(n);
        const QByteArray blob = dataEncryptedWithPassword(data, kPhrase);
        // The block is (n/16)*16 + 32 bytes, plus the 16-byte IV: n = 17 gives 64, and n = 1000
        // gives 1040.
        EXPECT_EQ(blob.size(), (n / 16) * 16 + 48);
        const auto back = dataDecryptedWithPassword(blob, kPhrase);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, data);
        // A fresh random IV every time.
        EXPECT_NE(dataEncryptedWithPassword(data, kPhrase).left(16), blob.left(16));
    }
}

TEST(PasswordBlob, FixedIVMatchesTheOpensslCommand)
{
    const QByteArray iv = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
    for (int n : {0, 5, 16, 17}) {
        SCOPED_TRACE(n);
        const QByteArray data = sample(n);
        const QByteArray blob = dataEncryptedWithPasswordAndIV(data, kPhrase, iv);
        ASSERT_EQ(blob.size(), (n / 16) * 16 + 48);
        EXPECT_EQ(blob.left(16), iv);
        const int pSize = (n / 16) * 16 + 32;
        EXPECT_EQ(blob.mid(16), opensslEncrypt(blockP(data, quint32(n), pSize), kPhrase, iv));
    }
}

TEST(PasswordBlob, SixteenBytesLeaveTwentyEightZerosBeforeTheLength)
{
    const QByteArray iv(16, '\x5a');
    const QByteArray data = sample(16);
    // 16 data bytes, 28 zeros and the 4-byte length fill (16/16)*16 + 32 = 48 bytes.
    QByteArray p = data + QByteArray(28, '\0') + QByteArray::fromHex("00000010");
    ASSERT_EQ(p.size(), 48);
    EXPECT_EQ(dataEncryptedWithPasswordAndIV(data, kPhrase, iv).mid(16), opensslEncrypt(p, kPhrase, iv));
}

TEST(PasswordBlob, RefusesWhatIsNotAValidBlob)
{
    const QByteArray iv(16, '\x11');
    const QByteArray good = dataEncryptedWithPasswordAndIV(QByteArrayLiteral("secret"), kPhrase, iv);
    ASSERT_EQ(good.size(), 48);

    struct Case {
        const char* what;
        QByteArray blob;
        QString phrase;
    };
    // In the stored-length case, 33 exceeds 48 - 16 = 32. In the fill case, bytes 3 to 34 hold 'x'
    // where zeros are required. Flipping one bit of the last ciphertext block garbles that whole
    // decrypted block, and that block holds the length.
    const Case cases[] = {
        {"47 bytes", good.left(47), kPhrase},
        {"empty", QByteArray(), kPhrase},
        {"length less 16 not a multiple of 16", good + QByteArray(8, '\0'), kPhrase},
        {"another pass phrase", good, QStringLiteral("othersecret")},
        {"stored length beyond the decrypted size less 16",
         iv + opensslEncrypt(blockP("abc", 33, 48), kPhrase, iv), kPhrase},
        {"a non-zero byte in the zero fill",
         iv + opensslEncrypt(blockP(QByteArray(35, 'x'), 3, 48), kPhrase, iv), kPhrase},
        {"damaged last block", good.left(47) + char(good.at(47) ^ 1), kPhrase},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(dataDecryptedWithPassword(c.blob, c.phrase).has_value());
    }
}

TEST(PasswordBlob, AcceptsTheLargestLengthTheFormatAllows)
{
    // Length m - 16: the data runs right up to the 12 zero bytes.
    const QByteArray iv(16, '\x22');
    // 32 bytes in a 48-byte block leave 48 - 32 - 4 = 12 zero bytes. Encryption itself leaves at
    // least 13, for n = 15.
    const QByteArray data(32, 'y');
    const QByteArray blob = iv + opensslEncrypt(blockP(data, 32, 48), kPhrase, iv);
    const auto back = dataDecryptedWithPassword(blob, kPhrase);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, data);
}

} // namespace
