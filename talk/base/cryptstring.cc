/*
 * Implements CryptString as a value that holds its secret through a polymorphic impl. Copies call
 * the impl's virtual Copy, Clear swaps in an empty impl, and streaming never shows the content.
 */
#include "talk/base/cryptstring.h"

#include <openssl/crypto.h>

#include <cctype>
#include <cstring>

namespace talk_base {

void EmptyCryptStringImpl::CopyTo(char* dest, bool nullterminate) const {
  if (nullterminate) *dest = '\0';
}

CryptString::CryptString() : impl_(new EmptyCryptStringImpl()) {}

CryptString::CryptString(const CryptStringImpl& impl) : impl_(impl.Copy()) {}

CryptString::CryptString(const CryptString& other) : impl_(other.impl_->Copy()) {}

CryptString& CryptString::operator=(const CryptString& other) {
  if (this != &other) impl_.reset(other.impl_->Copy());
  return *this;
}

CryptString::~CryptString() = default;

void CryptString::Clear() { impl_.reset(new EmptyCryptStringImpl()); }

std::ostream& operator<<(std::ostream& os, const CryptString&) { return os << "[hidden]"; }

InsecureCryptStringImpl::~InsecureCryptStringImpl() {
  // OPENSSL_cleanse overwrites the bytes in a way the compiler may not drop as a dead store.
  if (!password_.empty()) OPENSSL_cleanse(password_.data(), password_.size());
}

void InsecureCryptStringImpl::CopyTo(char* dest, bool nullterminate) const {
  // dest needs GetLength() bytes, plus one more when nullterminate is set.
  std::memcpy(dest, password_.data(), password_.size());
  if (nullterminate) dest[password_.size()] = '\0';
}

std::string InsecureCryptStringImpl::UrlEncode() const {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : password_) {
    // Letters, digits and -_.~ are kept; any other byte becomes %XX in uppercase hex, so a space
    // (0x20) becomes %20.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void InsecureCryptStringImpl::CopyRawTo(std::vector<unsigned char>* dest) const {
  dest->assign(password_.begin(), password_.end());
}

}  // namespace talk_base
