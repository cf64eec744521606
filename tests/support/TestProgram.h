// The command line and the end of the small programs that tests start as child
// processes: --help, refused options, the count of arguments, and SIGTERM.
#pragma once

#include <csignal>
#include <cstdio>
#include <cstring>

namespace corvane::test {

// -h or --help prints usage (a printf format taking the program's name) and gives 0;
// an unknown option, or other than `positional` arguments, prints it to standard error
// and gives 2. -1: run.
inline int checkProgramArguments(int argc, char** argv, const char* usage, int positional)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf(usage, argv[0]);
            return 0;
        }
    }
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-' && argv[i][1] != '\0') {
            std::fprintf(stderr, "%s: unknown option %s\n", argv[0], argv[i]);
            std::fprintf(stderr, usage, argv[0]);
            return 2;
        }
    }
    if (argc != positional + 1) {
        std::fprintf(stderr, usage, argv[0]);
        return 2;
    }
    return -1;
}

// Blocks SIGTERM and SIGINT in the calling thread and every thread it starts later, so
// that only a sigwait on the returned set takes them. Call it before any thread starts.
inline sigset_t blockStopSignals()
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    return stop;
}

} // namespace corvane::test
