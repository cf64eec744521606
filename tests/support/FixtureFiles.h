// File helpers the fixtures share.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace corvane::test {

// A mkdtemp/mkstemp pattern "<tmp>/corvane-<name>-XXXXXX", under $TMPDIR (default /tmp) so that
// a run can be kept apart and checked for leftovers.
inline std::string tempPattern(const std::string& name)
{
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/corvane-" + name + "-XXXXXX";
}

// The whole file; empty when it cannot be read.
inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The last `lines` lines of text, for error messages.
inline std::string tailLines(const std::string& text, std::size_t lines)
{
    std::size_t pos = text.size();
    while (lines-- > 0 && pos > 0) {
        const auto nl = text.rfind('\n', pos - 1);
        if (nl == std::string::npos)
            return text;
        pos = nl;
    }
    return text.substr(pos);
}

// The configuration of a test's own system bus listening at address: every
// local user may connect, own any name and talk to anyone.
inline void writeOpenSystemBusConfig(const std::string& path, const std::string& address)
{
    std::ofstream conf(path);
    conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>system</type>\n"
            "  <listen>" << address << "</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <policy context=\"default\">\n"
            "    <allow user=\"*\"/>\n"
            "    <allow own=\"*\"/>\n"
            "    <allow send_destination=\"*\"/>\n"
            "    <allow receive_sender=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n";
}

} // namespace corvane::test
