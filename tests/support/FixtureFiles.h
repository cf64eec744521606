// Where the fixtures put their files: under $TMPDIR (default /tmp), so a run can be kept apart.
#pragma once

#include <cstdlib>
#include <string>

namespace corvane::test {

// A mkdtemp/mkstemp pattern: "<tmp>/corvane-<name>-XXXXXX".
inline std::string tempPattern(const std::string& name)
{
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/corvane-" + name + "-XXXXXX";
}

} // namespace corvane::test
