// main() of every test program: the environment every test expects, then GoogleTest.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

extern "C" {
// Sanitizer defaults live here rather than in the environment, so that a test
// run by hand behaves like one run by ctest.
const char* __asan_default_options() { return "detect_leaks=1:strict_string_checks=1"; }
// libxkbcommon-x11 copies X atom names with strndup from xcb replies, where they are
// not NUL-terminated; strndup reads no further than the length it is given, but
// strict_string_checks reads them as C strings (Qt's xcb platform meets it in every
// in-process test on a real X display).
const char* __asan_default_suppressions() { return "interceptor_via_lib:libxkbcommon-x11.so\n"; }
const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
const char* __lsan_default_suppressions()
{
    // Allocations that libraries keep for the life of the process on purpose.
    return "leak:g_type_register_static\n"
           "leak:g_type_register_fundamental\n"
           "leak:libfontconfig.so\n";
}
}

// The web client's end (Classes/QxCommon/osx/WebService.h), where the program
// links it: a weak reference pulls nothing in, and is null elsewhere.
namespace WebService {
[[gnu::weak]] void shutdown();
}

int main(int argc, char** argv)
{
    // A peer that vanishes must show up as an error, not kill the test.
    std::signal(SIGPIPE, SIG_IGN);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("CORVANE_SOURCE_DIR", CORVANE_SOURCE_DIR, 0);
    setenv("CORVANE_BINARY_DIR", CORVANE_BINARY_DIR, 0);
    testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    // A test program's application never leaves a main loop, where the program
    // ends its web requests: a request still on Qt's network thread met
    // OpenSSL's exit-time clean-up and crashed a program whose tests had passed.
    if (WebService::shutdown)
        WebService::shutdown();
    return status;
}
