#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The stored password blob: a random 16-byte IV, then AES-128-CBC of the plaintext,
// zero fill and the plaintext length as a 32-bit big-endian number in the last four
// bytes. The key is the first 16 bytes of SHA-1 of the pass phrase's UTF-8 bytes.
// For n plaintext bytes the blob is (n / 16) * 16 + 48 bytes long.

// The blob of `data` keyed from `password`; empty only when the system's random
// source or the cipher fails.
QByteArray dataEncryptedWithPassword(const QByteArray& data, const QString& password);

// The same with a caller-chosen IV (16 bytes); for checking the format against
// known vectors.
QByteArray dataEncryptedWithPasswordAndIV(const QByteArray& data, const QString& password, const QByteArray& iv);

// The plaintext, or nothing when the blob has the wrong length, does not decrypt
// under this pass phrase or carries an impossible length.
std::optional<QByteArray> dataDecryptedWithPassword(const QByteArray& blob, const QString& password);
