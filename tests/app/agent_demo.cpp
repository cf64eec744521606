// Agent demo: the real program, corvane-connect, serving a viewer. A local
// prosody, a local Xvnc on 127.0.0.1:5900 (the port the agent assumes when
// Screen Sharing runs and no service was announced), stored credentials in a
// temporary settings folder, and the agent on its own X server (Xvfb with
// openbox), connecting by itself. A viewer engine of the same account then
// opens a tunnel through the agent's proxy and reads the VNC server's desktop
// name and size. The agent's window is saved as a picture, the agent is asked
// to quit (SIGTERM) and every process stops. Nothing leaves 127.0.0.1.
#include "AESStreamEncryptor.h"
#include "OptionsManager.h"
#include "TunnelEngine.h"

#include "ChildProcess.h"
#include "DemoSupport.h"
#include "ProsodyServer.h"
#include "TcpClient.h"
#include "TestCA.h"
#include "Wait.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <stdexcept>
#include <string>

namespace {

using namespace std::chrono_literals;
using corvane::test::ChildProcess;

// The one prosody account. The agent's stored settings use it, and so does the viewer child, which
// takes the password from this constant rather than from its command line.
const char kUser[] = "demo";
const char kPassword[] = "demo-Pw-1x";
// Handed to Xvnc as its desktop name; the ServerInit read at the end carries it back through the
// tunnel.
const char kDesktop[] = "corvane-agent-demo";
// Fixed rather than free: the agent assumes this port for Screen Sharing, so runDemo refuses to go
// on if anything already answers there.
constexpr uint16_t kVncPort = 5900;

// Makes the parent folders first, then truncates and writes the whole buffer; a failed open or a
// short write throws, so a half-built settings tree stops the demo.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

// Runs an X client against the given display and returns its trimmed standard output after up to
// 30 seconds. Callers read an empty or unexpected answer as "not yet" and poll again.
QString tool(const QString& program, const QStringList& args, const QString& display)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    p.setProcessEnvironment(env);
    p.start(program, args);
    p.waitForFinished(30000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// Scans upward from a start between 150 and 349 that depends on the process id, so parallel runs
// tend to differ. It returns the first number with neither an X socket nor a lock file; for
// example, pid 1234 starts at 150 + 34 = 184. The number is free when checked, not reserved.
int freeDisplay()
{
    for (int n = 150 + (getpid() % 200); n < 500; ++n) {
        if (!QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) && !QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)))
            return n;
    }
    throw std::runtime_error("no free X display number");
}

// Starts everything in dependency order: prosody, Xvnc, the private settings, Xvfb with openbox,
// the agent, then the viewer child. Each step waits for a visible sign of readiness before the
// next, and any failure throws.
int runDemo(const std::string& binaryDir, const std::string& sourceDir)
{
    // Also sets the XMPP and ICE environment that the agent and the viewer child inherit, so it
    // must come before either starts.
    const auto prosody = e2e::StartDemoProsody(kUser, kPassword);

    // A short probe. If something already listens on 5900, the agent could reach that server
    // instead of the demo's Xvnc.
    if (corvane::test::waitForTcpPort("127.0.0.1", kVncPort, 200ms))
        throw std::runtime_error("127.0.0.1:5900 is taken; the agent demo needs it for its VNC server");
    const int vncDisplay = freeDisplay();
    // Security type None lets the RFB exchange below finish without a password; -localhost and
    // -nolisten tcp keep the server on loopback.
    ChildProcess vnc({"Xvnc", ":" + std::to_string(vncDisplay), "-rfbport", std::to_string(kVncPort), "-localhost",
                      "-SecurityTypes", "None", "-desktop", kDesktop, "-geometry", "800x600", "-nolisten", "tcp"});
    vnc.start();
    if (!corvane::test::waitForTcpPort("127.0.0.1", kVncPort, 60s))
        throw std::runtime_error("Xvnc did not start:\n" + vnc.outputText());
    std::cout << "Xvnc :" << vncDisplay << " on 127.0.0.1:" << kVncPort << std::endl;

    // The agent's private world: settings, system root, and a Screen Sharing
    // control that only says the VNC server runs (the demo's Xvnc).
    QTemporaryDir world;
    const QString w = world.path();
    for (const char* sub : {"home/Desktop", "config", "root/etc", "root/tmp", "resources", "helpers"})
        QDir().mkpath(w + QLatin1Char('/') + QLatin1String(sub));
    // Set in this process before OptionsManager is first used and before any child starts, so both
    // see the temporary tree.
    setenv("HOME", qPrintable(w + QStringLiteral("/home")), 1);
    setenv("XDG_CONFIG_HOME", qPrintable(w + QStringLiteral("/config")), 1);
    setenv("CORVANE_SYSTEM_ROOT", qPrintable(w + QStringLiteral("/root")), 1);
    setenv("CORVANE_RESOURCES_DIR", qPrintable(w + QStringLiteral("/resources")), 1);
    setenv("CORVANE_HELPERS_DIR", qPrintable(w + QStringLiteral("/helpers")), 1);
    setenv("CORVANE_BUNDLE_PATH", qPrintable(w + QStringLiteral("/home")), 1);
    // No web services beyond this machine: the registry and analytics point
    // at a loopback port nobody listens on.
    const std::string nowhere = "127.0.0.1:" + std::to_string(corvane::test::closedTcpPort());
    setenv("CORVANE_SERVER_REGISTRY_URL", ("https://" + nowhere + "/").c_str(), 1);
    setenv("CORVANE_WEB_API_URL", ("https://" + nowhere + "/").c_str(), 1);
    setenv("CORVANE_ANALYTICS_URL", ("https://" + nowhere).c_str(), 1);
    // No system bus: the host's own services stay out of the demo.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", qPrintable(QStringLiteral("unix:path=") + w + QStringLiteral("/no-bus")), 1);
    // Gives the agent's system root an /etc/machine-id of its own.
    writeFile(w + QStringLiteral("/root/etc/machine-id"), "0123456789abcdef0123456789abcdef\n");
    const QString control = w + QStringLiteral("/helpers/mac_screen_sharing_control.pl");
    writeFile(control, "#!/usr/bin/perl\nprint \"enabled\\n\" if (@ARGV && $ARGV[0] eq 'status');\nexit 0;\n");
    // Owner read, write and execute; without the execute bit the script could not be run as a
    // program.
    QFile::setPermissions(control, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Links the real helper scripts from the source tree into the private folders; a failed link
    // is not checked here.
    QFile::link(QString::fromStdString(sourceDir) + QStringLiteral("/libexec/agent_control.pl"),
                w + QStringLiteral("/helpers/agent_control.pl"));
    QFile::link(QString::fromStdString(sourceDir) + QStringLiteral("/Resources/qxvc_clean.pl"),
                w + QStringLiteral("/resources/qxvc_clean.pl"));
    // A RemoteManagement preference under the system root, with VNCLegacyConnectionsEnabled set to
    // true.
    writeFile(w + QStringLiteral("/root/Library/Preferences/com.apple.RemoteManagement.plist"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>VNCLegacyConnectionsEnabled</key><true/></dict></plist>\n");
    const std::string user = std::string(kUser) + "@" + prosody->domain();
    {
        // Saved here, before the agent starts, so it finds the account and signs in by itself. The
        // first-run, notice and analytics-question flags are stored as already handled.
        OptionsManager* om = OptionsManager::sharedOptionsManager();
        om->setUsername(QString::fromStdString(user));
        om->setPassword(QString::fromLatin1(kPassword));
        om->setGoogleConnectionMethod(2);
        om->setFirstRun(false);
        om->setDisplayed_jingle_0_6_19_notice(true);
        om->setHasAskedForAnalyticsPermissions(true);
        om->saveOptions();
    }
    std::cout << "settings with stored credentials in " << w.toStdString() << std::endl;

    // Picked after Xvnc is up, so Xvnc's socket already marks vncDisplay as taken.
    const int display = freeDisplay() + 1;
    const std::string displayName = ":" + std::to_string(display);
    ChildProcess xvfb({"Xvfb", displayName, "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
    xvfb.start();
    // The socket file appears once Xvfb accepts clients.
    if (!corvane::test::waitUntil([&] { return QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(display)); }, 30s))
        throw std::runtime_error("Xvfb did not start:\n" + xvfb.outputText());
    ChildProcess wm({"openbox", "--sm-disable"}, {"DISPLAY=" + displayName});
    wm.start();
    // The window manager must manage the screen before the agent maps its window.
    if (!corvane::test::waitUntil(
            [&] {
                // An EWMH window manager sets _NET_SUPPORTING_WM_CHECK on the root window; xprop
                // prints "window id" once it is there.
                return tool(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")},
                            QString::fromStdString(displayName))
                    .contains(QStringLiteral("window id"));
            },
            30s))
        throw std::runtime_error("openbox did not start:\n" + wm.outputText());

    // QT_QPA_PLATFORM=xcb makes Qt draw on the Xvfb display named by DISPLAY.
    ChildProcess agent({binaryDir + "/Classes/corvane-connect"}, {"DISPLAY=" + displayName, "QT_QPA_PLATFORM=xcb"});
    agent.start();
    std::cout << "corvane-connect started on Xvfb " << displayName << " (pid " << agent.pid() << ")" << std::endl;
    // "Signed in." in the agent's output is the only readiness sign used; up to 90 seconds are
    // allowed.
    if (!corvane::test::waitUntil([&] { return agent.outputText().find("Signed in.") != std::string::npos; }, 90s))
        throw std::runtime_error("the agent did not sign in:\n" + agent.outputText());
    // The agent's full JID, as its full JID lock names it ('/' written '|').
    std::string hostJid;
    // Only lock names containing '|' match. The '|' is turned back into '/', and the suffix is
    // cut: sizeof counts the literal's terminating zero, so 13 - 1 = 12 characters go. If several
    // match, the last one listed wins.
    for (const QString& name :
         QDir(w + QStringLiteral("/root/tmp")).entryList({QStringLiteral("*|*.CorvaneLock")}, QDir::Files)) {
        hostJid = QString(name).replace(QLatin1Char('|'), QLatin1Char('/')).chopped(int(sizeof ".CorvaneLock") - 1)
                      .toStdString();
    }
    if (hostJid.empty())
        throw std::runtime_error("the agent holds no full JID lock after signing in");
    std::cout << "agent signed in by itself as " << hostJid << std::endl;

    // Re-runs this same program. main sees exactly four arguments starting with --viewer and runs
    // the viewer engine instead of the demo.
    ChildProcess viewer({"/proc/self/exe", "--viewer", user, hostJid});
    viewer.start();
    uint16_t port = 0;
    if (!corvane::test::waitUntil(
            [&] {
                const std::string out = viewer.outputText();
                // "listening 1 " is 12 characters long and the port follows it. stoi stops at the
                // first non-digit, so "listening 1 40123\n" gives 40123.
                const auto at = out.find("listening 1 ");
                if (at == std::string::npos)
                    return false;
                port = static_cast<uint16_t>(std::stoi(out.substr(at + 12)));
                return true;
            },
            60s))
        throw std::runtime_error("viewer engine never listened:\n" + viewer.outputText());
    std::cout << "viewer engine listens on 127.0.0.1:" << port << std::endl;

    corvane::test::TcpClient client;
    if (!client.connect(port))
        throw std::runtime_error("cannot connect to the viewer's port");
    // Declared after agent and viewer, so it is destroyed before them. uncaught_exceptions() is
    // nonzero only while a throw unwinds, so both outputs are printed only on failure.
    struct Dump {
        ChildProcess& agent;
        ChildProcess& viewer;
        ~Dump()
        {
            if (std::uncaught_exceptions())
                std::cerr << "--- agent ---\n" << agent.outputText() << "--- viewer ---\n" << viewer.outputText();
        }
    } dump{agent, viewer};
    // The viewer announced encryption, so the agent's proxy runs AES-128-CTR on
    // the tunnel side; this end of the viewer's tunnel is that side.
    AESStreamEncryptor cipher;
    // Reads exactly n raw bytes (Need throws if none come), then decrypts them. Every byte to and
    // from the agent passes through the one cipher object.
    auto read = [&](size_t n, const char* what) {
        const std::string raw = e2e::Need(client.readExactly(n, 60s), what);
        const QByteArray plain = cipher.decryptData(QByteArray(raw.data(), qsizetype(raw.size())));
        return plain.toStdString();
    };
    auto send = [&](const std::string& plain) {
        const QByteArray sealed = cipher.encryptData(QByteArray(plain.data(), qsizetype(plain.size())));
        client.sendAll(sealed.toStdString());
    };
    // RFC 6143: version, security None, ClientInit, ServerInit.
    const std::string version = read(12, "protocol version");
    // rfind at position 0 is a prefix test. The 12 bytes end in '\n', which substr(0, 11) drops
    // when printing.
    if (version.rfind("RFB ", 0) != 0)
        throw std::runtime_error("the tunnel's bytes are not an RFB greeting once decrypted");
    std::cout << "VNC server protocol through the agent (tunnel encrypted): " << version.substr(0, 11) << std::endl;
    // Answering 3.8 makes the server send a counted list of security types next.
    send("RFB 003.008\n");
    const std::string count = read(1, "security types");
    // The cast keeps a count above 127 from turning negative.
    const std::string types = read(static_cast<unsigned char>(count[0]), "security types");
    // In RFC 6143, security type 1 is None.
    if (types.find('\x01') == std::string::npos)
        throw std::runtime_error("the VNC server does not offer security None");
    send(std::string(1, '\x01'));
    // SecurityResult is a 4-byte big-endian word, and 0 means success.
    if (e2e::BigEndian(read(4, "security result"), 0, 4) != 0)
        throw std::runtime_error("the VNC server refused security None");
    send(std::string(1, '\x01'));  // shared
    // The fixed ServerInit part is width (2 bytes), height (2), pixel format (16), then the name
    // length (4) at offset 20. For example, 800 arrives as 0x03 0x20.
    const std::string init = read(24, "server init");
    const std::string name = read(e2e::BigEndian(init, 20, 4), "desktop name");
    std::cout << "desktop \"" << name << "\", " << e2e::BigEndian(init, 0, 2) << "x" << e2e::BigEndian(init, 2, 2) << std::endl;
    client.close();

    // The agent's window in its connected state.
    const QString shot = QString::fromStdString(binaryDir) + QStringLiteral("/corvane-agent-demo.png");
    // Takes the first visible window whose title matches the anchored pattern exactly; the search
    // is retried until an id appears.
    QString windowId;
    corvane::test::waitUntil(
        [&] {
            windowId = tool(QStringLiteral("xdotool"),
                            {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                             QStringLiteral("^Corvane Connect$")},
                            QString::fromStdString(displayName))
                           .section(QLatin1Char('\n'), 0, 0);
            return !windowId.isEmpty();
        },
        30s);
    // Removing an older picture first makes the size checks reflect this run only.
    QFile::remove(shot);
    if (!windowId.isEmpty()) {
        corvane::test::waitUntil(
            [&] {
                // ImageMagick's import is retried until it leaves a non-empty file.
                tool(QStringLiteral("import"), {QStringLiteral("-window"), windowId, shot},
                     QString::fromStdString(displayName));
                return QFileInfo(shot).size() > 0;
            },
            30s);
    }
    if (QFileInfo(shot).size() > 0)
        std::cout << "the agent's window (connected) is saved in " << shot.toStdString() << std::endl;
    else
        std::cout << "could not save a picture of the agent's window" << std::endl;

    std::cout << "asking the agent to quit (SIGTERM)" << std::endl;
    // An orderly quit needs exit code 0 and "applicationWillTerminate" in the agent's output.
    const auto code = agent.terminate(20s);
    const std::string out = agent.outputText();
    if (code != 0 || out.find("applicationWillTerminate") == std::string::npos)
        throw std::runtime_error("the agent did not quit in order:\n" + out);
    std::cout << "agent saved its settings, signed out and exited 0; stopping the rest" << std::endl;
    // The rest stop in the reverse of their start order.
    viewer.terminate();
    wm.terminate();
    xvfb.terminate();
    vnc.terminate();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // With SIGPIPE ignored, writing to a socket the peer closed returns an error instead of
    // killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Checked before QCoreApplication exists. encrypted=true matches the AES cipher the demo side
    // uses on the tunnel.
    if (argc == 4 && std::string(argv[1]) == "--viewer")
        return e2e::RunDemoViewer(argv[2], kPassword, argv[3], /*encrypted=*/true);
    QCoreApplication app(argc, argv);
    try {
        // Both directories are compile-time macros supplied by the build.
        return runDemo(CORVANE_BINARY_DIR, CORVANE_SOURCE_DIR);
    } catch (const std::exception& e) {
        std::cerr << "corvane_agent_demo: " << e.what() << std::endl;
        return 1;
    }
}
