/*
 * Implements ByteBuffer as a vector plus a read offset. Reads copy from start_ and advance it, and
 * writes append at the end. The consumed front is only erased when a write finds it at least half
 * the vector.
 */
#include "talk/base/bytebuffer.h"

#include <cstring>

namespace talk_base {

ByteBuffer::ByteBuffer(const char* bytes, size_t len) { WriteBytes(bytes, len); }

// The terminating NUL is not stored.
ByteBuffer::ByteBuffer(const char* bytes) { WriteBytes(bytes, std::strlen(bytes)); }

bool ByteBuffer::ReadUInt8(uint8* val) { return ReadBytes(reinterpret_cast<char*>(val), 1); }

bool ByteBuffer::ReadUInt16(uint16* val) {
  unsigned char b[2];
  // Fails without consuming anything when fewer than two bytes remain; the bytes 0x12 0x34 read as
  // 0x1234.
  if (!ReadBytes(reinterpret_cast<char*>(b), 2)) return false;
  *val = static_cast<uint16>((b[0] << 8) | b[1]);
  return true;
}

bool ByteBuffer::ReadUInt32(uint32* val) {
  unsigned char b[4];
  if (!ReadBytes(reinterpret_cast<char*>(b), 4)) return false;
  *val = (uint32(b[0]) << 24) | (uint32(b[1]) << 16) | (uint32(b[2]) << 8) | uint32(b[3]);
  return true;
}

bool ByteBuffer::ReadString(std::string* val, size_t len) {
  // A buffer that is too short leaves both val and the read position unchanged.
  if (len > Length()) return false;
  val->assign(Data(), len);
  Shift(len);
  return true;
}

bool ByteBuffer::ReadBytes(char* val, size_t len) {
  if (len > Length()) return false;
  std::memcpy(val, Data(), len);
  Shift(len);
  return true;
}

void ByteBuffer::WriteUInt8(uint8 val) { WriteBytes(reinterpret_cast<const char*>(&val), 1); }

void ByteBuffer::WriteUInt16(uint16 val) {
  char b[2] = {static_cast<char>(val >> 8), static_cast<char>(val)};
  WriteBytes(b, 2);
}

void ByteBuffer::WriteUInt32(uint32 val) {
  char b[4] = {static_cast<char>(val >> 24), static_cast<char>(val >> 16),
               static_cast<char>(val >> 8), static_cast<char>(val)};
  WriteBytes(b, 4);
}

void ByteBuffer::WriteString(const std::string& val) { WriteBytes(val.data(), val.size()); }

void ByteBuffer::WriteBytes(const char* val, size_t len) {
  // An empty write returns before Compact, so it never moves data.
  if (len == 0) return;
  Compact();
  bytes_.insert(bytes_.end(), reinterpret_cast<const unsigned char*>(val),
                reinterpret_cast<const unsigned char*>(val) + len);
}

void ByteBuffer::Shift(size_t size) {
  // Consuming everything empties the vector and resets start_, so the next write starts from an
  // empty buffer.
  if (size >= Length()) {
    Clear();
    return;
  }
  start_ += size;
}

void ByteBuffer::Clear() {
  bytes_.clear();
  start_ = 0;
}

// Moves the unread bytes to the front once the read part dominates, so a
// buffer drained in small pieces does not grow without bound.
void ByteBuffer::Compact() {
  // With 10 bytes stored and start_ at 5, 5 >= 10/2 erases the five read bytes; with start_ at 4
  // nothing moves.
  if (start_ > 0 && start_ >= bytes_.size() / 2) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
}

}  // namespace talk_base
