// A growable byte buffer read from the front and written at the back.
#ifndef TALK_BASE_BYTEBUFFER_H_
#define TALK_BASE_BYTEBUFFER_H_

#include <string>
#include <vector>

#include "talk/base/basictypes.h"

namespace talk_base {

// Integers are read and written in network byte order. A plain value, not
// shared between threads.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(const char* bytes, size_t len);
  explicit ByteBuffer(const char* bytes);  // NUL-terminated

  const char* Data() const { return reinterpret_cast<const char*>(bytes_.data()) + start_; }
  size_t Length() const { return bytes_.size() - start_; }
  size_t Capacity() const { return bytes_.capacity() - start_; }

  bool ReadUInt8(uint8* val);
  bool ReadUInt16(uint16* val);
  bool ReadUInt32(uint32* val);
  bool ReadString(std::string* val, size_t len);
  bool ReadBytes(char* val, size_t len);

  void WriteUInt8(uint8 val);
  void WriteUInt16(uint16 val);
  void WriteUInt32(uint32 val);
  void WriteString(const std::string& val);
  void WriteBytes(const char* val, size_t len);

  // Drops size bytes from the front (all of them when size >= Length()).
  void Shift(size_t size);
  void Clear();

 private:
  void Compact();

  std::vector<unsigned char> bytes_;
  size_t start_ = 0;
};

}  // namespace talk_base

#endif  // TALK_BASE_BYTEBUFFER_H_
