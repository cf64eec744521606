#include "XDisplay.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace corvane::test {

int nextXDisplay()
{
    constexpr int kFirst = 100, kCount = 800;
    static std::atomic<int> next{int(::getpid() * 37 % kCount)};
    return kFirst + next.fetch_add(1) % kCount;
}

bool xDisplayListening(int display)
{
    // /proc/net/unix: Num RefCount Protocol Flags Type St Inode Path; a listening
    // socket has the accept flag (00010000) and state 01 (unconnected).
    const std::string path = "@/tmp/.X11-unix/X" + std::to_string(display);
    std::ifstream table("/proc/net/unix");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string num, refCount, protocol, flags, type, state, inode, name;
        if (fields >> num >> refCount >> protocol >> flags >> type >> state >> inode >> name && name == path
            && flags == "00010000")
            return true;
    }
    return false;
}

} // namespace corvane::test
