/*
 * Wraps OpenSSL's random generator for seeding, random strings and random ids.
 */
#include "talk/base/helpers.h"

#include <openssl/rand.h>

#include <vector>

namespace talk_base {

bool InitRandom(const char* seed, size_t len) {
  // An entropy estimate of 0.0 mixes the seed in without counting it; the result says whether the
  // generator is seeded.
  if (seed && len > 0) RAND_add(seed, static_cast<int>(len), 0.0);
  return RAND_status() == 1;
}

std::string CreateRandomString(size_t len) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<unsigned char> bytes(len);
  std::string out;
  if (len == 0) return out;
  // A failed RAND_bytes returns an empty string, as len 0 does; otherwise each byte maps through
  // its low six bits, so 0xC5 & 63 = 5 gives 'F'.
  if (RAND_bytes(bytes.data(), static_cast<int>(len)) != 1) return out;
  out.reserve(len);
  // 64 symbols: each byte's low six bits pick one without bias.
  for (unsigned char b : bytes) out += kAlphabet[b & 63];
  return out;
}

uint32 CreateRandomId() {
  uint32 id = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof(id));
  return id;
}

}  // namespace talk_base
