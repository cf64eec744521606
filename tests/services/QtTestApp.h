#pragma once

#include <QCoreApplication>

namespace corvane::test {

// The one application object of a test program, created on first use on the
// thread that calls it first (the test's main thread). Kept for the process's life.
inline QCoreApplication* qtTestApp()
{
    static int argc = 1;
    static char name[] = "corvane-services-test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* const app = QCoreApplication::instance() ? QCoreApplication::instance()
                                                                      : new QCoreApplication(argc, argv);
    return app;
}

} // namespace corvane::test
