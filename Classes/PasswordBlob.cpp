/*
 * Builds and opens the password blob described in the header. Encryption lays out a zero-filled
 * plaintext buffer whose last four bytes hold the big-endian length, runs it through unpadded
 * AES-128-CBC under a key taken from SHA-1 of the pass phrase, and puts the IV in front.
 * Decryption reverses the cipher and accepts the result only when the tail block has its zero
 * bytes and a length that fits. The key, the plaintext buffers and the digest are wiped with
 * OPENSSL_cleanse after use.
 */
#include "PasswordBlob.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

namespace {

constexpr int kBlock = 16;
constexpr int kTail = 16;      // at least 12 zero bytes, then the 4-byte length
// With no data the blob is just this: the 16-byte IV plus two cipher blocks, one all zero fill and
// one the tail.
constexpr int kMinBlob = 48;   // IV + one block of data room + the tail block

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::array<unsigned char, 16> keyFor(const QString& password)
{
    QByteArray phrase = password.toUtf8();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    std::array<unsigned char, 16> key{};
    if (EVP_Digest(phrase.constData(), size_t(phrase.size()), digest, &digestLength, EVP_sha1(), nullptr) == 1
        && digestLength >= key.size()) {
        std::copy_n(digest, key.size(), key.begin());
    }
    // The digest and the UTF-8 copy of the phrase are wiped whether or not the digest succeeded.
    OPENSSL_cleanse(digest, sizeof digest);
    if (!phrase.isEmpty())
        OPENSSL_cleanse(phrase.data(), size_t(phrase.size()));
    return key;
}

// AES-128-CBC over whole blocks, no padding: the format carries its own length.
bool cbc(bool encrypt, const std::array<unsigned char, 16>& key, const unsigned char* iv,
         const unsigned char* in, int length, unsigned char* out)
{
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx)
        return false;
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0) != 1)
        return false;
    // With padding off, the input must be a whole number of blocks, and both callers pass one, so
    // the output is exactly as long as the input.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    int written = 0;
    int finalWritten = 0;
    if (EVP_CipherUpdate(ctx.get(), out, &written, in, length) != 1)
        return false;
    if (EVP_CipherFinal_ex(ctx.get(), out + written, &finalWritten) != 1)
        return false;
    return written + finalWritten == length;
}

} // namespace

QByteArray dataEncryptedWithPasswordAndIV(const QByteArray& data, const QString& password, const QByteArray& iv)
{
    // The size cap keeps p + 48 within int.
    if (iv.size() != kBlock || data.size() > 0x7fffff00)
        return {};
    const int n = int(data.size());
    // Example: 20 bytes give p = 16, a 48-byte plaintext buffer (the data, zero fill, then 20 in
    // its last four bytes) and a 64-byte blob. Since the data always ends before byte p + 16, the
    // first 12 bytes of the tail block stay zero.
    const int p = (n / kBlock) * kBlock;
    QByteArray plain(p + 2 * kBlock, '\0');
    std::copy(data.cbegin(), data.cend(), plain.begin());
    const quint32 length = quint32(n);
    auto* tail = reinterpret_cast<unsigned char*>(plain.data()) + plain.size() - 4;
    tail[0] = uchar(length >> 24);
    tail[1] = uchar(length >> 16);
    tail[2] = uchar(length >> 8);
    tail[3] = uchar(length);

    QByteArray blob(p + 3 * kBlock, '\0');
    std::copy(iv.cbegin(), iv.cend(), blob.begin());
    auto key = keyFor(password);
    const bool ok = cbc(true, key, reinterpret_cast<const unsigned char*>(iv.constData()),
                        reinterpret_cast<const unsigned char*>(plain.constData()), int(plain.size()),
                        reinterpret_cast<unsigned char*>(blob.data()) + kBlock);
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(plain.data(), size_t(plain.size()));
    return ok ? blob : QByteArray();
}

QByteArray dataEncryptedWithPassword(const QByteArray& data, const QString& password)
{
    QByteArray iv(kBlock, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), kBlock) != 1)
        return {};
    return dataEncryptedWithPasswordAndIV(data, password, iv);
}

std::optional<QByteArray> dataDecryptedWithPassword(const QByteArray& blob, const QString& password)
{
    // Only the IV plus at least two whole blocks gets as far as decryption.
    if (blob.size() < kMinBlob || (blob.size() - kBlock) % kBlock != 0)
        return std::nullopt;
    const int m = int(blob.size()) - kBlock;
    QByteArray plain(m, '\0');
    auto key = keyFor(password);
    const bool ok = cbc(false, key, reinterpret_cast<const unsigned char*>(blob.constData()),
                        reinterpret_cast<const unsigned char*>(blob.constData()) + kBlock, m,
                        reinterpret_cast<unsigned char*>(plain.data()));
    OPENSSL_cleanse(key.data(), key.size());

    std::optional<QByteArray> result;
    // The tail is the last plaintext block, and the length must leave it untouched: a 64-byte blob
    // (m = 48) returns at most 32 bytes.
    const auto* tail = reinterpret_cast<const unsigned char*>(plain.constData()) + m - kTail;
    bool zeroFill = ok;
    for (int i = 0; i < 12 && zeroFill; ++i)
        zeroFill = tail[i] == 0;
    if (zeroFill) {
        const quint32 length = (quint32(tail[12]) << 24) | (quint32(tail[13]) << 16) | (quint32(tail[14]) << 8)
            | quint32(tail[15]);
        if (length <= quint32(m - kTail))
            result = plain.left(qsizetype(length));
    }
    OPENSSL_cleanse(plain.data(), size_t(plain.size()));
    return result;
}
