// Holders for secrets such as the account password.
//
// A CryptString never prints its content: streaming one with operator<<
// writes a placeholder, so a password cannot reach a log line by accident.
#ifndef TALK_BASE_CRYPTSTRING_H_
#define TALK_BASE_CRYPTSTRING_H_

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace talk_base {

class CryptStringImpl {
 public:
  virtual ~CryptStringImpl() = default;
  virtual size_t GetLength() const = 0;
  virtual void CopyTo(char* dest, bool nullterminate) const = 0;
  virtual std::string UrlEncode() const = 0;
  virtual CryptStringImpl* Copy() const = 0;
  virtual void CopyRawTo(std::vector<unsigned char>* dest) const = 0;
};

class EmptyCryptStringImpl : public CryptStringImpl {
 public:
  size_t GetLength() const override { return 0; }
  void CopyTo(char* dest, bool nullterminate) const override;
  std::string UrlEncode() const override { return ""; }
  CryptStringImpl* Copy() const override { return new EmptyCryptStringImpl(); }
  void CopyRawTo(std::vector<unsigned char>* dest) const override { dest->clear(); }
};

// A value; copies hold their own copy of the secret.
class CryptString {
 public:
  CryptString();
  explicit CryptString(const CryptStringImpl& impl);
  CryptString(const CryptString& other);
  CryptString& operator=(const CryptString& other);
  ~CryptString();

  size_t GetLength() const { return impl_->GetLength(); }
  // Writes GetLength() bytes (and a NUL when nullterminate) to dest.
  void CopyTo(char* dest, bool nullterminate) const { impl_->CopyTo(dest, nullterminate); }
  std::string UrlEncode() const { return impl_->UrlEncode(); }
  void CopyRawTo(std::vector<unsigned char>* dest) const { impl_->CopyRawTo(dest); }
  void Clear();

 private:
  std::unique_ptr<CryptStringImpl> impl_;
};

std::ostream& operator<<(std::ostream& os, const CryptString& cs);

// Keeps the secret in a plain string in memory (wiped when destroyed).
class InsecureCryptStringImpl : public CryptStringImpl {
 public:
  InsecureCryptStringImpl() = default;
  InsecureCryptStringImpl(const InsecureCryptStringImpl& other) = default;
  ~InsecureCryptStringImpl() override;

  std::string& password() { return password_; }
  const std::string& password() const { return password_; }

  size_t GetLength() const override { return password_.size(); }
  void CopyTo(char* dest, bool nullterminate) const override;
  std::string UrlEncode() const override;
  CryptStringImpl* Copy() const override { return new InsecureCryptStringImpl(*this); }
  void CopyRawTo(std::vector<unsigned char>* dest) const override;

 private:
  std::string password_;
};

}  // namespace talk_base

#endif  // TALK_BASE_CRYPTSTRING_H_
