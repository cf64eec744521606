#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string.h>
#include <unistd.h>

// Secrets the process may be handed in its environment: the tunnel key and
// the pass phrase of the stored passwords. take() moves them out of the
// environment, so that no helper, tool or launched application inherits them
// and /proc/PID/environ no longer shows them; value() answers from what was
// taken.
//
// take() is called first thing in main(), before any thread starts (unsetenv
// races with every other reader of the environment). value() is safe from any
// thread afterwards.
class EnvironmentSecrets {
public:
    EnvironmentSecrets() = delete;

    static constexpr std::array<const char*, 2> names{"CORVANE_TUNNEL_KEY", "CORVANE_PASSWORD_PASSPHRASE"};

    // Keeps what the environment holds now (nothing for a name it lacks) and
    // removes it from there. unsetenv only drops the entry from the C
    // library's list; the text stays in the block the process was started
    // with, which /proc/PID/environ shows, so the value is overwritten where
    // it lies first.
    static void take()
    {
        for (std::size_t i = 0; i < names.size(); ++i) {
            const char* value = std::getenv(names[i]);
            taken()[i] = value ? QByteArray(value) : QByteArray();
            overwriteInPlace(names[i]);
            ::unsetenv(names[i]);
        }
    }

    // The secret `name` (one of names): the environment's value while it
    // holds one (a process that never called take(), such as a test), else
    // the value taken at start; empty when there is none. A copy of its own:
    // wipe() it once it has served.
    static QByteArray value(const char* name)
    {
        if (const char* value = std::getenv(name))
            return QByteArray(value);
        for (std::size_t i = 0; i < names.size(); ++i)
            if (std::strcmp(names[i], name) == 0)
                return QByteArray(taken()[i].constData(), taken()[i].size());
        return {};
    }

    // Overwrites a copy of a secret, or what was made from one, before its
    // memory goes back to the heap.
    static void wipe(QByteArray& copy)
    {
        if (!copy.isEmpty() && copy.isDetached())
            ::explicit_bzero(copy.data(), std::size_t(copy.size()));
        copy.clear();
    }
    static void wipe(QString& copy)
    {
        if (!copy.isEmpty() && copy.isDetached())
            ::explicit_bzero(copy.data(), std::size_t(copy.size()) * sizeof(QChar));
        copy.clear();
    }

private:
    // One instance in the whole program, whichever library asks.
    static std::array<QByteArray, 2>& taken()
    {
        static std::array<QByteArray, 2> values;
        return values;
    }

    // Every "NAME=value" of the environment, its value bytes zeroed in place.
    static void overwriteInPlace(const char* name)
    {
        const std::size_t length = std::strlen(name);
        for (char** entry = environ; entry && *entry; ++entry) {
            if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=')
                ::explicit_bzero(*entry + length + 1, std::strlen(*entry + length + 1));
        }
    }
};
