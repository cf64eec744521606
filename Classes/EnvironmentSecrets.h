#pragma once

#include <QByteArray>

#include <array>
#include <cstdlib>
#include <cstring>

// Secrets the process may be handed in its environment: the tunnel key and
// the pass phrase of the stored passwords. take() moves them out of the
// environment, so that no helper, tool or launched application inherits them;
// value() answers from what was taken.
//
// take() is called first thing in main(), before any thread starts (unsetenv
// races with every other reader of the environment). value() is safe from any
// thread afterwards.
class EnvironmentSecrets {
public:
    EnvironmentSecrets() = delete;

    static constexpr std::array<const char*, 2> names{"CORVANE_TUNNEL_KEY", "CORVANE_PASSWORD_PASSPHRASE"};

    // Keeps what the environment holds now (nothing for a name it lacks) and
    // removes it from there.
    static void take()
    {
        for (std::size_t i = 0; i < names.size(); ++i) {
            const char* value = std::getenv(names[i]);
            taken()[i] = value ? QByteArray(value) : QByteArray();
            ::unsetenv(names[i]);
        }
    }

    // The secret `name` (one of names): the environment's value while it
    // holds one (a process that never called take(), such as a test), else
    // the value taken at start; empty when there is none.
    static QByteArray value(const char* name)
    {
        if (const char* value = std::getenv(name))
            return QByteArray(value);
        for (std::size_t i = 0; i < names.size(); ++i)
            if (std::strcmp(names[i], name) == 0)
                return taken()[i];
        return {};
    }

private:
    // One instance in the whole program, whichever library asks.
    static std::array<QByteArray, 2>& taken()
    {
        static std::array<QByteArray, 2> values;
        return values;
    }
};
