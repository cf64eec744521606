// Random values for the library layer (OpenSSL's generator).
#ifndef TALK_BASE_HELPERS_H_
#define TALK_BASE_HELPERS_H_

#include <string>

#include "talk/base/basictypes.h"

namespace talk_base {

// Mixes seed into the generator; it claims no entropy for it, so a guessable
// seed (such as a JID) cannot weaken the output.
bool InitRandom(const char* seed, size_t len);
// len characters from [A-Za-z0-9+/].
std::string CreateRandomString(size_t len);
uint32 CreateRandomId();

}  // namespace talk_base

#endif  // TALK_BASE_HELPERS_H_
