// What another local user can leave at a path in a shared, sticky folder such
// as /tmp before our program gets there, planted by a process of that user.
#pragma once

#include "ChildProcess.h"

#include <memory>
#include <string>

namespace corvane::test {

class PlantedPath {
public:
    enum class Kind {
        NamedPipe,
        // A named pipe its owner keeps open for reading, so that opening it for
        // writing does not fail but succeeds at once.
        NamedPipeWithReader,
        Folder,
        SymbolicLink,
        // A regular file, mode 0666, holding kFileContent.
        File,
        // The same, kept under an exclusive flock(2) lock by its owner.
        HeldFile,
    };
    static constexpr const char* kFileContent = "another user's notes\n";

    // Plants `kind` at `path` as `uid` (ForeignListener::unusedUid() unless
    // given); a symbolic link points at `linkTarget`. Needs root
    // (ForeignListener::available()). Throws std::runtime_error, with the
    // planter's output, when it cannot.
    PlantedPath(Kind kind, const std::string& path, const std::string& linkTarget = "/etc/passwd");
    PlantedPath(Kind kind, const std::string& path, unsigned uid, const std::string& linkTarget);
    // Ends the reader or the lock holder, if any; the planted path stays.
    ~PlantedPath();
    PlantedPath(const PlantedPath&) = delete;
    PlantedPath& operator=(const PlantedPath&) = delete;

    static const char* name(Kind kind);

    // Makes `folder` shared like /tmp (mode 1777) and lets every user pass
    // through its parents up to and including `top`, a folder of the test.
    static void shareLikeTmp(const std::string& folder, const std::string& top);

    unsigned uid() const { return uid_; }
    // The planting process (perl), which holds a HeldFile's lock.
    pid_t pid() const { return planter_->pid(); }

private:
    unsigned uid_;
    std::unique_ptr<ChildProcess> planter_;
};

} // namespace corvane::test
