// The control script end to end: a real x11vnc on a real X display (Xvnc),
// checked with a real RFB VNC-authentication exchange.
#include "CommandExecutor.h"
#include "Logger.h"
#include "ScreenSharingControl.h"

#include "AvahiNamespace.h"
#include "ChildProcess.h"
#include "ForeignListener.h"
#include "RootHelperFiles.h"
#include "VncViewer.h"
#include "Wait.h"
#include "XvncServer.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <optional>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using corvane::test::connectAs;
using corvane::test::Handshake;
using corvane::test::readExactly;
using corvane::test::runAs;
using corvane::test::vncAuthenticate;
using corvane::test::vncAuthenticateAs;
using corvane::test::XvncServer;
using namespace std::chrono_literals;

namespace {

// --- other local users ----------------------------------------------------------------

// A uid no account has: a local user nobody else is.
uid_t unusedUid()
{
    uid_t uid = 3000000 + static_cast<uid_t>(::getpid() % 100000);
    while (::getpwuid(uid))
        ++uid;
    return uid;
}

// Another local user listening on the port before us, until destroyed: a
// child of another uid, on 127.0.0.1, or on every address of both families.
class PortSquatter {
public:
    PortSquatter(uid_t uid, quint16 port, bool everyAddress)
    {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return;
        _child = ::fork();
        if (_child == 0) {
            ::close(pair[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
                ::_exit(100);
            const int s = ::socket(everyAddress ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
            int zero = 0;
            sockaddr_storage where{};
            socklen_t length = 0;
            if (everyAddress) {
                ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
                auto* in6 = reinterpret_cast<sockaddr_in6*>(&where);
                in6->sin6_family = AF_INET6;
                in6->sin6_port = htons(port);
                in6->sin6_addr = in6addr_any;
                length = sizeof(sockaddr_in6);
            } else {
                auto* in = reinterpret_cast<sockaddr_in*>(&where);
                in->sin_family = AF_INET;
                in->sin_port = htons(port);
                in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                length = sizeof(sockaddr_in);
            }
            const char ready = ::bind(s, reinterpret_cast<sockaddr*>(&where), length) == 0 && ::listen(s, 8) == 0 ? 'y' : 'n';
            if (::write(pair[1], &ready, 1) != 1)
                ::_exit(1);
            // Until the test closes its end.
            char ignored;
            while (::read(pair[1], &ignored, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(pair[1]);
        _control = pair[0];
        char ready = 0;
        pollfd p{_control, POLLIN, 0};
        _listening = _child > 0 && ::poll(&p, 1, 30000) == 1 && ::read(_control, &ready, 1) == 1 && ready == 'y';
    }
    ~PortSquatter()
    {
        if (_control >= 0)
            ::close(_control);
        if (_child > 0)
            ::waitpid(_child, nullptr, 0);
    }
    PortSquatter(const PortSquatter&) = delete;
    PortSquatter& operator=(const PortSquatter&) = delete;
    bool listening() const { return _listening; }

private:
    pid_t _child = -1;
    int _control = -1;
    bool _listening = false;
};

bool portOpen(quint16 port)
{
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), port);
    return s.waitForConnected(5000);
}

// The local addresses (hex, as the kernel's tables write them) of every TCP
// socket listening on the port.
QStringList listeningAddresses(quint16 port)
{
    QStringList out;
    const QString suffix = QStringLiteral(":%1").arg(port, 4, 16, QLatin1Char('0')).toUpper();
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile f(QString::fromLatin1(table));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : f.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() > 3 && fields[3] == "0A" && QString::fromLatin1(fields[1]).endsWith(suffix))
                out << QString::fromLatin1(fields[1]).chopped(suffix.size());
        }
    }
    return out;
}

// 127.0.0.1, ::1 or ::ffff:127.0.0.1 in the tables' hex.
bool isLoopback(const QString& hex)
{
    return hex == QLatin1String("0100007F") || hex == QLatin1String("00000000000000000000000001000000")
        || hex == QLatin1String("0000000000000000FFFF00000100007F");
}

// The real uid of a process, from /proc.
long processUid(pid_t pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("Uid:"))
            return line.mid(4).simplified().split(' ').value(0).toLong();
    return -1;
}

// A real X display for x11vnc to share: the fixtures' Xvnc (its own RFB port
// stays unused here).
void startDisplay(XvncServer& display)
{
    display.start();
    qputenv("DISPLAY", QByteArray::fromStdString(display.displayName()));
}

TEST(ScreenSharingEndToEnd, StartOffersVncAuthenticationWithThePasswordAndStopEndsIt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the control script's start and stop need root (CI runs as root)";
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    qputenv("CORVANE_SYSTEM_ROOT", QFile::encodeName(root.path()));
    qputenv("CORVANE_HELPERS_DIR", qgetenv("CORVANE_SOURCE_DIR") + "/libexec");
    qunsetenv("CORVANE_DESKTOP_UID");
    XvncServer display;
    startDisplay(display);
    const quint16 port = corvane::test::freeTcpPort();
    qputenv("CORVANE_VNC_PORT", QByteArray::number(port));
    // What once opened the desktop to the network counts for nothing now.
    qputenv("CORVANE_VNC_LISTEN", "0.0.0.0");

    EXPECT_FALSE(ScreenSharingControl::isRunning());
    ASSERT_TRUE(ScreenSharingControl::setPassword(QStringLiteral("s3cret!x9")));
    ASSERT_TRUE(ScreenSharingControl::start());
    struct Stopper {
        ~Stopper() { ScreenSharingControl::stop(); }
    } stopper;
    ASSERT_TRUE(corvane::test::waitForTcpPort("127.0.0.1", port, 30000ms));
    EXPECT_TRUE(ScreenSharingControl::isRunning());
    EXPECT_TRUE(ScreenSharingControl::isManagedServerRunning());
    EXPECT_TRUE(ScreenSharingControl::isScreenSharingPasswordAccessEnabled());
    // Reachable from this machine only.
    const QStringList addresses = listeningAddresses(port);
    EXPECT_FALSE(addresses.isEmpty());
    for (const QString& address : addresses)
        EXPECT_TRUE(isLoopback(address)) << "listens on " << address.toStdString();
    EXPECT_EQ(ScreenSharingControl::getPassword(), QStringLiteral("s3cret!x"));

    const Handshake good = vncAuthenticate(port, "s3cret!x");
    EXPECT_EQ(good.securityTypes, QByteArray(1, '\x02')); // VNC authentication, and no "None"
    ASSERT_TRUE(good.result.has_value());
    EXPECT_EQ(*good.result, 0u);

    const Handshake bad = vncAuthenticate(port, "s3cret!y");
    ASSERT_TRUE(bad.result.has_value());
    EXPECT_NE(*bad.result, 0u);

    // A new password holds for the next viewer without a restart.
    ASSERT_TRUE(ScreenSharingControl::setPassword(QStringLiteral("n3w")));
    const Handshake renewed = vncAuthenticate(port, "n3w");
    ASSERT_TRUE(renewed.result.has_value());
    EXPECT_EQ(*renewed.result, 0u);
    const Handshake old = vncAuthenticate(port, "s3cret!x");
    ASSERT_TRUE(old.result.has_value());
    EXPECT_NE(*old.result, 0u);

    // A second start leaves the running server alone.
    EXPECT_TRUE(ScreenSharingControl::start());
    EXPECT_TRUE(ScreenSharingControl::isRunning());

    ASSERT_TRUE(ScreenSharingControl::stop());
    EXPECT_FALSE(ScreenSharingControl::isRunning());
    EXPECT_FALSE(ScreenSharingControl::isManagedServerRunning());
    EXPECT_TRUE(corvane::test::waitUntil([&] { return !portOpen(port); }, 30000ms));

    // A server that ends by itself is no longer reported as running.
    ASSERT_TRUE(ScreenSharingControl::start());
    ASSERT_TRUE(corvane::test::waitForTcpPort("127.0.0.1", port, 30000ms));
    const pid_t pid = corvane::test::pidInPidFile(root.filePath(QStringLiteral("run/corvane-connect/x11vnc.pid")));
    ASSERT_GT(pid, 1);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_TRUE(corvane::test::waitUntil([&] { return !ScreenSharingControl::isRunning(); }, 30000ms));
}

// Under pkexec the server runs as the user who asked, not as root: its
// password copy is that user's alone, and a new password still holds at once.
TEST(ScreenSharingEndToEnd, TheServerRunsAsTheDesktopsUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the control script's start and stop need root (CI runs as root)";
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    qputenv("CORVANE_SYSTEM_ROOT", QFile::encodeName(root.path()));
    qputenv("CORVANE_HELPERS_DIR", qgetenv("CORVANE_SOURCE_DIR") + "/libexec");
    // The uid pkexec would pass on; "nobody" stands in for the desktop's user,
    // who must reach its password copy as it would under the real /run.
    qputenv("CORVANE_DESKTOP_UID", "65534");
    ASSERT_EQ(::chmod(QFile::encodeName(root.path()).constData(), 0755), 0);
    XvncServer display;
    startDisplay(display);
    const quint16 port = corvane::test::freeTcpPort();
    qputenv("CORVANE_VNC_PORT", QByteArray::number(port));

    ASSERT_TRUE(ScreenSharingControl::setPassword(QStringLiteral("d3sktop")));
    ASSERT_TRUE(ScreenSharingControl::start());
    struct Stopper {
        ~Stopper()
        {
            ScreenSharingControl::stop();
            qunsetenv("CORVANE_DESKTOP_UID");
        }
    } stopper;
    ASSERT_TRUE(corvane::test::waitForTcpPort("127.0.0.1", port, 30000ms));
    const pid_t pid = corvane::test::pidInPidFile(root.filePath(QStringLiteral("run/corvane-connect/x11vnc.pid")));
    EXPECT_EQ(processUid(pid), 65534);

    const QString copy = root.filePath(QStringLiteral("run/corvane-connect/x11vnc.passwd"));
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(copy).constData(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // The desktop's user is the one who may connect.
    const QHostAddress loopback(QHostAddress::LocalHost);
    const Handshake good = vncAuthenticateAs(65534, 65534, loopback, port, "d3sktop");
    ASSERT_TRUE(good.result.has_value());
    EXPECT_EQ(*good.result, 0u);
    ASSERT_TRUE(ScreenSharingControl::setPassword(QStringLiteral("r3newed")));
    const Handshake renewed = vncAuthenticateAs(65534, 65534, loopback, port, "r3newed");
    ASSERT_TRUE(renewed.result.has_value());
    EXPECT_EQ(*renewed.result, 0u);

    ASSERT_TRUE(ScreenSharingControl::stop());
    EXPECT_FALSE(QFileInfo::exists(copy));
}

// A private system root for the helpers, which other users may enter as they
// may enter "/" (the desktop's user reaches its password copy as it would
// under the real /run), for the desktop user `desktopUid` (root when null),
// with no X display and a free port.
struct SystemRoot {
    explicit SystemRoot(const char* desktopUid) : port(corvane::test::freeTcpPort())
    {
        EXPECT_TRUE(root.isValid());
        ::chmod(QFile::encodeName(root.path()).constData(), 0755);
        qputenv("CORVANE_SYSTEM_ROOT", QFile::encodeName(root.path()));
        qputenv("CORVANE_HELPERS_DIR", qgetenv("CORVANE_SOURCE_DIR") + "/libexec");
        if (desktopUid)
            qputenv("CORVANE_DESKTOP_UID", desktopUid);
        else
            qunsetenv("CORVANE_DESKTOP_UID");
        qunsetenv("DISPLAY");
        qputenv("CORVANE_VNC_PORT", QByteArray::number(port));
    }
    ~SystemRoot() { qunsetenv("CORVANE_DESKTOP_UID"); }
    SystemRoot(const SystemRoot&) = delete;
    SystemRoot& operator=(const SystemRoot&) = delete;

    QString path(const char* relative) const { return root.filePath(QString::fromLatin1(relative)); }

    QTemporaryDir root;
    quint16 port = 0;
};

// The control script's server for one test, in a private system root, on a
// real X display and a free port, run as `desktopUid` (root when empty).
struct ManagedServer : SystemRoot {
    explicit ManagedServer(const char* desktopUid) : SystemRoot(desktopUid)
    {
        display.start();
        qputenv("DISPLAY", QByteArray::fromStdString(display.displayName()));
    }
    ~ManagedServer() { ScreenSharingControl::stop(); }

    QString pidFile() const { return root.filePath(QStringLiteral("run/corvane-connect/x11vnc.pid")); }
    QByteArray serverLog() const
    {
        QFile f(root.filePath(QStringLiteral("run/corvane-connect/x11vnc.log")));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    XvncServer display;
};

// Another local user who knows the password: the server lets in only
// connections whose socket belongs to the desktop's user, over either
// loopback address, and tells nothing to the others, root included.
TEST(ScreenSharingEndToEnd, OnlyTheDesktopsUserGetsIn)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the control script's start and becoming other users need root (CI runs as root)";
    ManagedServer server("65534");
    ASSERT_TRUE(ScreenSharingControl::setPassword(QStringLiteral("kn0wn")));
    ASSERT_TRUE(ScreenSharingControl::start());
    ASSERT_TRUE(ScreenSharingControl::isRunning());
    // The agent asks for the status as the desktop's user, who can see its own
    // server's sockets.
    const QByteArray statusFile = QFile::encodeName(server.root.filePath(QStringLiteral("status-as-user")));
    const int out = ::open(statusFile.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    const QByteArray script = qgetenv("CORVANE_SOURCE_DIR") + "/libexec/mac_screen_sharing_control.pl";
    EXPECT_EQ(runAs(65534, 65534, [&] {
                  ::dup2(out, STDOUT_FILENO);
                  ::execl("/usr/bin/perl", "perl", script.constData(), "status", static_cast<char*>(nullptr));
                  return 127;
              }),
              0);
    ::close(out);
    QFile status(QFile::decodeName(statusFile));
    ASSERT_TRUE(status.open(QIODevice::ReadOnly));
    EXPECT_EQ(status.readAll(), QByteArray("enabled\n"));

    const uid_t stranger = unusedUid();
    const QHostAddress v4(QHostAddress::LocalHost), v6(QHostAddress::LocalHostIPv6);
    struct Case {
        const char* who;
        uid_t uid;
        const QHostAddress* address;
        bool served;
    };
    const Case cases[] = {
        {"the desktop's user", 65534, &v4, true},
        {"the desktop's user over IPv6", 65534, &v6, true},
        {"another user", stranger, &v4, false},
        {"another user over IPv6", stranger, &v6, false},
        {"root", 0, &v4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        const Handshake h = vncAuthenticateAs(c.uid, c.uid, *c.address, server.port, "kn0wn");
        if (c.served) {
            ASSERT_TRUE(h.result.has_value());
            EXPECT_EQ(*h.result, 0u);
        } else {
            // Turned away after the greeting, before the security types: no challenge to answer.
            EXPECT_EQ(h.greeting, QByteArray("RFB 003.008\n"));
            EXPECT_TRUE(h.securityTypes.isEmpty());
            EXPECT_FALSE(h.result.has_value());
            const QByteArray refusal = "belongs to user " + QByteArray::number(c.uid) + ", not to user 65534";
            EXPECT_TRUE(corvane::test::waitUntil([&] { return server.serverLog().contains(refusal); }, 30000ms))
                << server.serverLog().toStdString();
        }
    }
}

// Another local user holds the port first: start fails and status says
// "disabled", whether the server gets nothing or only IPv6, and once the
// port is free the server starts and serves.
TEST(ScreenSharingEndToEnd, AServerWithoutTheLoopbackPortIsNoServer)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the control script's start and becoming other users need root (CI runs as root)";
    ManagedServer server(nullptr);
    ASSERT_TRUE(ScreenSharingControl::setPassword(QStringLiteral("s3cret")));
    const uid_t stranger = unusedUid();

    for (const bool everyAddress : {false, true}) {
        SCOPED_TRACE(everyAddress ? "on every address" : "on 127.0.0.1");
        PortSquatter squatter(stranger, server.port, everyAddress);
        ASSERT_TRUE(squatter.listening());
        const qsizetype logged = Logger::sharedLogger()->logText().size();
        EXPECT_FALSE(ScreenSharingControl::start());
        // The refusal names whose program it is.
        const QString held = QStringLiteral("127.0.0.1 port %1 is held by another user's program (uid %2, no user name)")
                                 .arg(server.port)
                                 .arg(stranger);
        EXPECT_TRUE(Logger::sharedLogger()->logText().mid(logged).contains(held))
            << Logger::sharedLogger()->logText().mid(logged).toStdString();
        EXPECT_FALSE(ScreenSharingControl::isRunning());
        EXPECT_EQ(ScreenSharingControl::notRunningReason(), held + QStringLiteral(", so your own VNC server cannot listen there"));
        EXPECT_FALSE(QFileInfo::exists(server.pidFile()));
    }

    {
        // An x11vnc of ours that got only [::1] (as when the port was taken
        // after start had looked): running, but no server.
        PortSquatter squatter(stranger, server.port, false);
        ASSERT_TRUE(squatter.listening());
        corvane::test::ChildProcess x11vnc({"x11vnc", "-display", server.display.displayName(), "-rfbauth",
                                            server.root.filePath(QStringLiteral("Library/Preferences/com.apple.VNCSettings.txt")).toStdString(),
                                            "-rfbport", std::to_string(server.port), "-localhost", "-forever", "-norc",
                                            "-nocmds"});
        x11vnc.start();
        ASSERT_TRUE(corvane::test::waitUntil(
            [&] { return listeningAddresses(server.port).contains(QStringLiteral("00000000000000000000000001000000")); },
            30000ms));
        QDir().mkpath(QFileInfo(server.pidFile()).path());
        QFile pidFile(server.pidFile());
        ASSERT_TRUE(pidFile.open(QIODevice::WriteOnly));
        pidFile.write(QByteArray::number(x11vnc.pid()) + "\n");
        pidFile.close();
        EXPECT_FALSE(ScreenSharingControl::isRunning());
        // start does not take that one for a server: it stops it, and fails on the port.
        EXPECT_FALSE(ScreenSharingControl::start());
        EXPECT_TRUE(x11vnc.wait(30000ms).has_value());
        EXPECT_FALSE(ScreenSharingControl::isRunning());
    }

    ASSERT_TRUE(ScreenSharingControl::start());
    EXPECT_TRUE(ScreenSharingControl::isRunning());
    const Handshake good = vncAuthenticate(server.port, "s3cret");
    ASSERT_TRUE(good.result.has_value());
    EXPECT_EQ(*good.result, 0u);
}

// --- two desktop users --------------------------------------------------------------

// A desktop user of this machine, as the helper's root test mode names one.
struct DesktopUser {
    uid_t uid = 0;
    gid_t gid = 0;
    QString name;
    QByteArray password;

    // The helper acts for this user from now on.
    void act() const { qputenv("CORVANE_DESKTOP_UID", QByteArray::number(uid)); }
    // A viewer of this user's (a socket of theirs) logs in to the server at the port.
    bool logsIn(quint16 port, const QByteArray& with) const
    {
        const Handshake h = vncAuthenticateAs(uid, gid, QHostAddress(QHostAddress::LocalHost), port, with);
        return h.result.has_value() && *h.result == 0;
    }
};

std::optional<DesktopUser> systemAccount(uid_t uid, const char* password)
{
    const passwd* pw = ::getpwuid(uid);
    if (!pw)
        return std::nullopt;
    return DesktopUser{uid, pw->pw_gid, QString::fromLocal8Bit(pw->pw_name), password};
}

// Two desktop users of one machine, A and B: the system accounts 65534 and 1.
struct TwoDesktopUsers {
    DesktopUser a;
    DesktopUser b;
};

// A and B with their passwords; nullopt when this process cannot become them
// (that needs root) or the machine lacks one of them.
std::optional<TwoDesktopUsers> twoDesktopUsers(const char* aPassword, const char* bPassword)
{
    std::optional<DesktopUser> a = systemAccount(65534, aPassword);
    std::optional<DesktopUser> b = systemAccount(1, bPassword);
    if (::geteuid() != 0 || !a || !b)
        return std::nullopt;
    return TwoDesktopUsers{*a, *b};
}

constexpr const char* kNoTwoDesktopUsers =
    "the control script's start and becoming other users need root (CI runs as root), and the system accounts 65534 and 1";

// The bytes vncpasswd writes for the password, as every VNC password file holds it.
QByteArray vncPasswordFileBytes(const QByteArray& password)
{
    QProcess vncpasswd;
    vncpasswd.start(QStringLiteral("vncpasswd"), {QStringLiteral("-f")});
    if (!vncpasswd.waitForStarted(30000))
        return {};
    vncpasswd.write(password + '\n');
    vncpasswd.closeWriteChannel();
    vncpasswd.waitForFinished(30000);
    return vncpasswd.readAllStandardOutput();
}

// The files under `folder` that `user` can open for reading, each with what it holds.
QList<QPair<QString, QByteArray>> filesReadableBy(const QString& folder, const DesktopUser& user)
{
    QList<QPair<QString, QByteArray>> readable;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        const corvane::test::OpenedAs opened = corvane::test::openAs(user.uid, file);
        EXPECT_NE(opened, corvane::test::OpenedAs::NotThatUser) << file.toStdString();
        QFile f(file);
        if (opened == corvane::test::OpenedAs::Opened && f.open(QIODevice::ReadOnly))
            readable.append({file, f.readAll()});
    }
    return readable;
}

// The files under `folder` that `user` can read and that hold the password, in
// the clear or as a VNC password file holds it; "" when none does.
std::string filesGivingAway(const QString& folder, const DesktopUser& user, const QByteArray& password)
{
    const QByteArray stored = vncPasswordFileBytes(password);
    EXPECT_EQ(stored.size(), 8);
    QStringList found;
    for (const auto& [file, contents] : filesReadableBy(folder, user))
        if (contents.contains(password) || (stored.size() == 8 && contents.contains(stored)))
            found << file;
    return found.join(QStringLiteral(", ")).toStdString();
}

// The process runs, as uid (a zombie does not run).
bool runsAs(pid_t pid, uid_t uid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (pid <= 0 || !f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray status = f.readAll();
    return !status.contains("\nState:\tZ") && !status.contains("\nState:\tX") && processUid(pid) == long(uid);
}

pid_t managedServerPid(const ManagedServer& server)
{
    return corvane::test::pidInPidFile(server.pidFile());
}

// Two desktop users of one machine: A's managed server runs with A's
// password, then B's agent asks for the password, sets its own, starts and
// stops. A's server runs on as A's, A's viewers still need A's password and
// no other, B never reads A's, and nothing A can read holds B's.
TEST(ScreenSharingEndToEnd, AnotherDesktopUserNeitherReadsNorChangesNorTakesTheServer)
{
    const std::optional<TwoDesktopUsers> users = twoDesktopUsers("a-Pass1", "b-Word2");
    if (!users)
        GTEST_SKIP() << kNoTwoDesktopUsers;
    const auto& [a, b] = *users;
    ManagedServer server("65534");
    ASSERT_TRUE(ScreenSharingControl::setPassword(QString::fromLatin1(a.password)));
    ASSERT_TRUE(ScreenSharingControl::start());
    ASSERT_TRUE(corvane::test::waitForTcpPort("127.0.0.1", server.port, 30000ms));
    const pid_t aServer = managedServerPid(server);
    ASSERT_TRUE(runsAs(aServer, a.uid));
    ASSERT_TRUE(a.logsIn(server.port, a.password));

    b.act();
    // B has set none: none is given, A's least of all.
    const QString given = ScreenSharingControl::getPassword();
    EXPECT_TRUE(given.isNull()) << given.toStdString();
    EXPECT_FALSE(ScreenSharingControl::isManagedServerRunning());
    EXPECT_TRUE(ScreenSharingControl::setPassword(QString::fromLatin1(b.password)));
    EXPECT_EQ(ScreenSharingControl::getPassword().toStdString(), b.password.toStdString());
    const QString held = QStringLiteral("127.0.0.1 port %1 is held by another user's program (user %2, uid %3)")
                             .arg(server.port)
                             .arg(a.name)
                             .arg(a.uid);
    const qsizetype logged = Logger::sharedLogger()->logText().size();
    EXPECT_FALSE(ScreenSharingControl::start());
    EXPECT_TRUE(Logger::sharedLogger()->logText().mid(logged).contains(held))
        << Logger::sharedLogger()->logText().mid(logged).toStdString();
    ScreenSharingControl::stop();
    EXPECT_FALSE(ScreenSharingControl::isRunning());
    EXPECT_EQ(ScreenSharingControl::notRunningReason().toStdString(),
              (held + QStringLiteral(", so your own VNC server cannot listen there")).toStdString());

    a.act();
    EXPECT_TRUE(runsAs(aServer, a.uid)) << "A's server was stopped";
    EXPECT_EQ(managedServerPid(server), aServer);
    EXPECT_TRUE(ScreenSharingControl::isManagedServerRunning());
    EXPECT_EQ(ScreenSharingControl::getPassword().toStdString(), a.password.toStdString());
    EXPECT_TRUE(a.logsIn(server.port, a.password));
    EXPECT_FALSE(a.logsIn(server.port, b.password));
    EXPECT_EQ(filesGivingAway(server.root.path(), a, b.password), "");
    // Nor the other way round.
    EXPECT_EQ(filesGivingAway(server.root.path(), b, a.password), "");
}

// A password kept machine-wide, as before each desktop user had one of their
// own (root's alone now), goes to no desktop user: their getpwd prints
// nothing and their start starts nothing until they set their own, and then
// viewers need theirs and not the old one.
TEST(ScreenSharingEndToEnd, TheMachineWidePasswordGoesToNoDesktopUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the control script's start and becoming other users need root (CI runs as root)";
    const std::optional<DesktopUser> user = systemAccount(65534, "n3w-Pw");
    if (!user)
        GTEST_SKIP() << "needs the system account 65534";
    ManagedServer server(nullptr);
    const QByteArray old = "0ld-Pw";
    const QString machineWide = server.root.filePath(QStringLiteral("Library/Preferences/com.apple.VNCSettings.txt"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(machineWide).path()));
    {
        QFile f(machineWide);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(vncPasswordFileBytes(old)), 8);
        ASSERT_TRUE(f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    }
    ASSERT_EQ(ScreenSharingControl::getPassword().toStdString(), old.toStdString()); // root's own

    user->act();
    const QString given = ScreenSharingControl::getPassword();
    EXPECT_TRUE(given.isNull()) << given.toStdString();
    EXPECT_FALSE(ScreenSharingControl::start());
    EXPECT_FALSE(QFileInfo::exists(server.pidFile()));
    EXPECT_FALSE(portOpen(server.port));

    ASSERT_TRUE(ScreenSharingControl::setPassword(QString::fromLatin1(user->password)));
    ASSERT_TRUE(ScreenSharingControl::start());
    ASSERT_TRUE(corvane::test::waitForTcpPort("127.0.0.1", server.port, 30000ms));
    EXPECT_TRUE(user->logsIn(server.port, user->password));
    EXPECT_FALSE(user->logsIn(server.port, old));
    EXPECT_EQ(filesGivingAway(server.root.path(), *user, old), "");
}

// A private runtime folder for the helper's status, as a session has one.
struct RuntimeFolder {
    RuntimeFolder()
    {
        EXPECT_TRUE(dir.isValid());
        ::chmod(QFile::encodeName(dir.path()).constData(), 0700);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir.path()));
    }
    ~RuntimeFolder() { qunsetenv("XDG_RUNTIME_DIR"); }
    QTemporaryDir dir;
};

// What holds 127.0.0.1 at the port, other than a VNC server of this user's.
enum class Holder { Nothing, AnotherUsersVncServer, ServiceThatGreetsOtherwise, ServiceThatSaysNothing };

struct HolderRow {
    const char* what;
    Holder holder;
};

// Listens at a free port of 127.0.0.1 as the row asks, until destroyed.
struct PortHolder {
    explicit PortHolder(Holder holder)
    {
        switch (holder) {
        case Holder::Nothing:
            port = corvane::test::freeTcpPort();
            break;
        case Holder::AnotherUsersVncServer:
            foreign.emplace("127.0.0.1");
            port = foreign->port();
            break;
        case Holder::ServiceThatGreetsOtherwise: {
            // sshd's greeting, also twelve bytes and more.
            banner.emplace(std::vector<std::string>{
                "perl", "-MIO::Socket::IP", "-e",
                "$| = 1; my $l = IO::Socket::IP->new(LocalHost => '127.0.0.1', LocalPort => 0, Listen => 5) or die;"
                " print 'port ', $l->sockport, \"\\n\"; while (my $c = $l->accept) { print $c \"SSH-2.0-OpenSSH_9.2p1\\r\\n\"; close $c }"});
            banner->start();
            EXPECT_TRUE(corvane::test::waitUntil([&] { return banner->outputText().find('\n') != std::string::npos; },
                                                 30000ms));
            port = static_cast<quint16>(std::stoi("0" + banner->outputText().substr(5)));
            break;
        }
        case Holder::ServiceThatSaysNothing: {
            // Connections complete in the kernel's queue and wait there.
            silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            EXPECT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), length), 0);
            EXPECT_EQ(::listen(silent, 8), 0);
            EXPECT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
            port = ntohs(address.sin_port);
            break;
        }
        }
    }
    ~PortHolder()
    {
        if (silent >= 0)
            ::close(silent);
    }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

    quint16 port = 0;
    std::optional<corvane::test::ForeignListener> foreign;
    std::optional<corvane::test::ChildProcess> banner;
    int silent = -1;
};

// Only a VNC server of this user's (or root's) makes status say "enabled":
// nothing, another user's VNC server (never connected to) and a service of
// our own that does not greet as RFB do not.
TEST(ScreenSharingEndToEnd, OnlyAVncServerOfThisUserCountsAsRunning)
{
    if (!corvane::test::ForeignListener::available())
        GTEST_SKIP() << "needs root to run a listener as another user (CI runs as root)";
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    qputenv("CORVANE_SYSTEM_ROOT", QFile::encodeName(root.path()));
    qputenv("CORVANE_HELPERS_DIR", qgetenv("CORVANE_SOURCE_DIR") + "/libexec");
    RuntimeFolder runtime;
    const HolderRow rows[] = {
        {"nothing", Holder::Nothing},
        {"another user's VNC server", Holder::AnotherUsersVncServer},
        {"a service that greets otherwise", Holder::ServiceThatGreetsOtherwise},
        {"a service that says nothing", Holder::ServiceThatSaysNothing},
    };
    for (const HolderRow& row : rows) {
        SCOPED_TRACE(row.what);
        PortHolder holder(row.holder);
        ASSERT_NE(holder.port, 0);
        qputenv("CORVANE_VNC_PORT", QByteArray::number(holder.port));
        EXPECT_FALSE(ScreenSharingControl::isRunning());
        // Only another user's program is named as the reason, with its uid.
        EXPECT_EQ(ScreenSharingControl::notRunningReason(),
                  holder.foreign ? QStringLiteral("127.0.0.1 port %1 is held by another user's program (uid %2, no user "
                                                  "name), so your own VNC server cannot listen there")
                                       .arg(holder.port)
                                       .arg(holder.foreign->uid())
                                 : QString());
        EXPECT_FALSE(ScreenSharingControl::isManagedServerRunning());
        if (holder.foreign) {
            EXPECT_TRUE(holder.foreign->finished().empty()) << "connected to: " << holder.foreign->outputText();
        }
    }
}

// A TigerVNC Xvnc the user started, with its default black-list (an address
// is refused for a while after five connections that never authenticate):
// it counts as running, is not the managed server, and however often status
// asks, viewers from 127.0.0.1 are still offered authentication.
TEST(ScreenSharingEndToEnd, TheUsersOwnXvncCountsAsRunningAndStillWelcomesViewers)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    qputenv("CORVANE_SYSTEM_ROOT", QFile::encodeName(root.path()));
    qputenv("CORVANE_HELPERS_DIR", qgetenv("CORVANE_SOURCE_DIR") + "/libexec");
    XvncServer xvnc(XvncServer::Security::VncAuth, "pw-Vnc12");
    ASSERT_NO_THROW(xvnc.start());
    qputenv("CORVANE_VNC_PORT", QByteArray::number(xvnc.rfbPort()));

    // Without a runtime folder to remember the answer in, status connects
    // each time; with one, once while the server listens.
    for (const bool remembered : {false, true}) {
        SCOPED_TRACE(remembered ? "with a runtime folder" : "without one");
        std::optional<RuntimeFolder> runtime;
        if (remembered)
            runtime.emplace();
        else
            qunsetenv("XDG_RUNTIME_DIR");
        // Xvnc logs each connection as accepted, or as black-listed once 127.0.0.2 is.
        const auto asked = [&] {
            const QString log = QString::fromStdString(xvnc.outputText());
            return log.count(QStringLiteral("accepted: 127.0.0.2::")) + log.count(QStringLiteral("blacklisted: 127.0.0.2"));
        };
        const qsizetype before = asked();
        for (int i = 0; i < 7; ++i)
            EXPECT_TRUE(ScreenSharingControl::isRunning()) << xvnc.outputText();
        EXPECT_FALSE(ScreenSharingControl::isManagedServerRunning());
        EXPECT_EQ(asked() - before, remembered ? 1 : 7) << xvnc.outputText();
    }

    QTcpSocket viewer;
    viewer.connectToHost(QStringLiteral("127.0.0.1"), xvnc.rfbPort());
    ASSERT_TRUE(viewer.waitForConnected(30000));
    ASSERT_EQ(readExactly(viewer, 12), QByteArray("RFB 003.008\n"));
    viewer.write("RFB 003.008\n");
    const QByteArray count = readExactly(viewer, 1);
    ASSERT_EQ(count.size(), 1);
    EXPECT_GT(count[0], 0) << "security types offered, not a refusal: " << viewer.readAll().toStdString();
}

// Nothing is announced over Bonjour: inside a network namespace of the test's
// own, with its own Avahi daemon, a browser sees a marker service published
// after the start, and nothing of ours.
TEST(ScreenSharingEndToEnd, StartAnnouncesNothing)
{
    if (::geteuid() != 0 || !corvane::test::NetworkNamespace::available())
        GTEST_SKIP() << "needs root for the network namespace (CI runs as root)";
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    qputenv("CORVANE_SYSTEM_ROOT", QFile::encodeName(root.path()));
    qputenv("CORVANE_HELPERS_DIR", qgetenv("CORVANE_SOURCE_DIR") + "/libexec");
    qunsetenv("CORVANE_DESKTOP_UID");
    XvncServer display;
    startDisplay(display);

    corvane::test::AvahiNamespace avahi;
    avahi.netns().run({"ip", "link", "set", "lo", "up"});
    const quint16 port = corvane::test::freeTcpPort();
    qputenv("CORVANE_VNC_PORT", QByteArray::number(port));
    // What once asked for the announcement counts for nothing now.
    qputenv("CORVANE_VNC_PUBLISH", "1");

    const std::string browseLog = root.filePath(QStringLiteral("browse.log")).toStdString();
    const pid_t browser = avahi.netns().spawn({"avahi-browse", "-pk", "_rfb._tcp"}, browseLog);
    const auto browsed = [&] {
        QFile f(QString::fromStdString(browseLog));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    const auto announced = [&] {
        QList<QByteArray> names;
        for (const QByteArray& line : browsed().split('\n'))
            if (line.startsWith("+;") && line.contains(";_rfb._tcp;local"))
                names << line.split(';').value(3);
        return names;
    };

    ASSERT_TRUE(ScreenSharingControl::setPassword(QStringLiteral("secret")));
    ASSERT_TRUE(ScreenSharingControl::start());
    struct Stopper {
        ~Stopper() { ScreenSharingControl::stop(); }
    } stopper;
    ASSERT_TRUE(corvane::test::waitForTcpPort("127.0.0.1", port, 30000ms));
    avahi.publishService("marker", "_rfb._tcp", 1);
    EXPECT_TRUE(corvane::test::waitUntil([&] { return announced().contains("marker"); }, 30000ms)) << browsed().toStdString();
    EXPECT_EQ(announced(), QList<QByteArray>{"marker"}) << browsed().toStdString();
    avahi.netns().stop(browser);
}

// --- the caller's umask, the lock, links ----------------------------------------------

using corvane::test::openAs;
using corvane::test::OpenedAs;

// The helpers' own folders as an earlier run under umask 077 left them, only
// root may enter them; /run is the system's, open as it always is.
bool leaveFoldersOfAnEarlierRun(const QString& root)
{
    return corvane::test::plantFolders(root, {{"run", 0755}, {"run/corvane-connect", 0700}, {"Library", 0700},
                                              {"Library/Preferences", 0700}});
}

QString lastFailure()
{
    return CommandExecutor::sharedCommandExecutor()->lastFailureDescription();
}

// A user whose umask is 077, or 000, sets a password and starts Screen
// Sharing, on a fresh system and on one whose folders an earlier run closed:
// the user's own viewer gets in with the user's password, the user's agent
// can read the preferences, nothing the helpers made can be changed by
// others, and no other user can read the server's log.
TEST(ScreenSharingEndToEnd, WhateverTheCallersUmaskTheUsersViewerGetsInAndOthersGetNothing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the control script's start and becoming other users need root (CI runs as root)";
    const std::optional<DesktopUser> user = systemAccount(65534, "um4sk-Pw");
    if (!user)
        GTEST_SKIP() << "needs the system account 65534";
    XvncServer display;
    startDisplay(display);
    const uid_t stranger = unusedUid();
    for (const corvane::test::UmaskRow& row : corvane::test::kCallersUmasks) {
        SCOPED_TRACE(row.what);
        SystemRoot root("65534");
        qputenv("DISPLAY", QByteArray::fromStdString(display.displayName()));
        const quint16 port = root.port;
        if (row.earlierRun) {
            ASSERT_TRUE(leaveFoldersOfAnEarlierRun(root.root.path()));
        }
        {
            corvane::test::CallersUmask mask(row.umask);
            ASSERT_TRUE(ScreenSharingControl::setPassword(QString::fromLatin1(user->password))) << lastFailure().toStdString();
            ASSERT_TRUE(ScreenSharingControl::start()) << lastFailure().toStdString();
        }
        struct Stopper {
            ~Stopper() { ScreenSharingControl::stop(); }
        } stopper;
        EXPECT_TRUE(user->logsIn(port, user->password));
        EXPECT_EQ(openAs(user->uid, root.path("Library/Preferences/com.apple.RemoteManagement.plist")), OpenedAs::Opened);
        EXPECT_EQ(corvane::test::openToChanges(root.root.path()), "");
        const QString log = root.path("run/corvane-connect/x11vnc.log");
        ASSERT_TRUE(QFileInfo::exists(log));
        EXPECT_EQ(openAs(stranger, log), OpenedAs::Refused);
    }
}

// A server that cannot read its password would turn every viewer away: start
// fails, and what the window shows says why; no server is left.
TEST(ScreenSharingEndToEnd, AServerThatCannotReadItsPasswordIsAFailedStartThatSaysWhy)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the control script's start and becoming other users need root (CI runs as root)";
    ManagedServer server("65534");
    ASSERT_TRUE(ScreenSharingControl::setPassword(QStringLiteral("cl0sed")));
    // A folder above its password copy that the server's user cannot enter.
    ASSERT_EQ(::chmod(QFile::encodeName(server.root.path()).constData(), 0700), 0);
    EXPECT_FALSE(ScreenSharingControl::start());
    const QString copy = server.root.filePath(QStringLiteral("run/corvane-connect/x11vnc.passwd"));
    EXPECT_TRUE(lastFailure().contains(QStringLiteral("Couldn't read password file: ") + copy)) << lastFailure().toStdString();
    EXPECT_FALSE(ScreenSharingControl::isManagedServerRunning());
    EXPECT_TRUE(corvane::test::waitUntil([&] { return !portOpen(server.port); }, 30000ms));
}

// The helper runs for the system root that still run, by pid.
std::string helperRunsLeft(const QString& root)
{
    QStringList found;
    const QByteArray marker = "CORVANE_SYSTEM_ROOT=" + QFile::encodeName(root);
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid)), environ(QStringLiteral("/proc/%1/environ").arg(pid));
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains("mac_screen_sharing_control.pl")
            && environ.open(QIODevice::ReadOnly) && environ.readAll().split('\0').contains(marker))
            found << pid;
    }
    return found.join(QStringLiteral(", ")).toStdString();
}

// While another run holds the helpers' lock (and would hold it for good),
// start, stop and setpwd each fail within the time the agent gives a helper
// run, saying that another change is running, and leave no run behind.
TEST(ScreenSharingEndToEnd, WhileAnotherChangeHoldsTheLockEachChangeSaysSoAndEnds)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the control script's start, stop and setpwd need root (CI runs as root)";
    SystemRoot root(nullptr);
    ASSERT_TRUE(QDir().mkpath(root.path("run/corvane-connect")));
    const int lock = ::open(QFile::encodeName(root.path("run/corvane-connect/lock")).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    const struct {
        const char* what;
        std::function<bool()> change;
    } rows[] = {
        {"start", [] { return ScreenSharingControl::start(); }},
        {"stop", [] { return ScreenSharingControl::stop(); }},
        {"setpwd", [] { return ScreenSharingControl::setPassword(QStringLiteral("h3ld")); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_FALSE(row.change());
        EXPECT_TRUE(lastFailure().contains(QStringLiteral("another Screen Sharing change is running; try again in a moment")))
            << lastFailure().toStdString();
        EXPECT_EQ(helperRunsLeft(root.root.path()), "");
    }
    ::close(lock);
    EXPECT_TRUE(ScreenSharingControl::setPassword(QStringLiteral("fr33")));
}

// The process waits in a write to the pipe with the inode.
bool waitsWritingTo(pid_t pid, ino_t pipe)
{
    QFile syscall(QStringLiteral("/proc/%1/syscall").arg(pid));
    if (!syscall.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> fields = syscall.readAll().trimmed().split(' ');
    bool number = false;
    const long fd = fields.value(1).toLong(&number, 0);
    struct stat st;
    return fields.value(0) == QByteArray::number(SYS_write) && number
        && ::stat(QStringLiteral("/proc/%1/fd/%2").arg(pid).arg(fd).toLocal8Bit().constData(), &st) == 0 && st.st_ino == pipe;
}

// A run whose caller does not read what it says (its standard error is a full
// pipe) holds no other run up: another change goes through while it waits to
// say why it failed, and it says so once read.
TEST(ScreenSharingEndToEnd, ARunWhoseCallerDoesNotReadItHoldsNoOtherChangeUp)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the control script's start and stop need root (CI runs as root)";
    if (!QFileInfo::exists(QStringLiteral("/proc/self/syscall")))
        GTEST_SKIP() << "the kernel does not say which system call a process waits in";
    SystemRoot root(nullptr);
    int said[2];
    ASSERT_EQ(::pipe2(said, O_CLOEXEC), 0);
    // Filled up: the next write waits for a reader.
    ::fcntl(said[1], F_SETFL, O_NONBLOCK);
    const char block[4096] = {};
    while (::write(said[1], block, sizeof block) > 0) {
    }
    while (::write(said[1], block, 1) > 0) {
    }
    ::fcntl(said[1], F_SETFL, 0);
    struct stat pipeStat;
    ASSERT_EQ(::fstat(said[1], &pipeStat), 0);

    // start, with no X display to share: it fails.
    const QByteArray script = qgetenv("CORVANE_SOURCE_DIR") + "/libexec/mac_screen_sharing_control.pl";
    const pid_t run = ::fork();
    ASSERT_GE(run, 0);
    if (run == 0) {
        ::dup2(said[1], STDERR_FILENO);
        ::execl("/usr/bin/perl", "perl", script.constData(), "start", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(said[1]);
    ASSERT_TRUE(corvane::test::waitUntil([&] { return waitsWritingTo(run, pipeStat.st_ino); }, 30000ms));

    EXPECT_TRUE(ScreenSharingControl::stop()) << lastFailure().toStdString();

    QByteArray told;
    char buffer[4096];
    for (ssize_t n; (n = ::read(said[0], buffer, sizeof buffer)) > 0;)
        told.append(buffer, n);
    ::close(said[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(run, &status, 0), run);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_TRUE(told.contains("mac_screen_sharing_control: no X display (DISPLAY is not set)\n"))
        << told.mid(told.lastIndexOf('\0') + 1).toStdString();
}

// The x11vnc processes that serve the port.
std::vector<pid_t> serversOn(quint16 port)
{
    std::vector<pid_t> found;
    const QByteArray argument = QByteArray("\0-rfbport\0", 10) + QByteArray::number(port) + '\0';
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const pid_t pid = static_cast<pid_t>(entry.toLong());
        QFile comm(QStringLiteral("/proc/%1/comm").arg(entry)), cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (pid > 0 && comm.open(QIODevice::ReadOnly) && comm.readAll() == "x11vnc\n" && cmdline.open(QIODevice::ReadOnly)
            && cmdline.readAll().contains(argument) && runsAs(pid, static_cast<uid_t>(processUid(pid))))
            found.push_back(pid);
    }
    return found;
}

// Runs the control script's `word` for each of the users at one moment: every
// run waits until a pipe closes, then all go. Their exit statuses in the
// users' order (-1: still running after a minute, then killed); what they
// said, in `said`.
std::vector<int> runAtOnce(const std::vector<uid_t>& users, const char* word, std::string& said)
{
    const QByteArray script = qgetenv("CORVANE_SOURCE_DIR") + "/libexec/mac_screen_sharing_control.pl";
    QTemporaryDir outputs;
    std::vector<std::vector<std::string>> environments;
    for (const uid_t uid : users) {
        std::vector<std::string> environment{"CORVANE_DESKTOP_UID=" + std::to_string(uid)};
        for (char** variable = environ; *variable; ++variable)
            if (std::strncmp(*variable, "CORVANE_DESKTOP_UID=", 20) != 0)
                environment.emplace_back(*variable);
        environments.push_back(std::move(environment));
    }
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0)
        return {};
    std::vector<pid_t> runs;
    for (std::size_t i = 0; i < users.size(); ++i) {
        const QByteArray output = QFile::encodeName(outputs.filePath(QString::number(i)));
        std::vector<char*> envp;
        for (std::string& variable : environments[i])
            envp.push_back(variable.data());
        envp.push_back(nullptr);
        const pid_t run = ::fork();
        if (run == 0) {
            ::close(go[1]);
            char ignored;
            while (::read(go[0], &ignored, 1) > 0) {
            }
            const int out = ::open(output.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            ::execle("/usr/bin/perl", "perl", script.constData(), word, static_cast<char*>(nullptr), envp.data());
            ::_exit(127);
        }
        runs.push_back(run);
    }
    ::close(go[1]);
    ::close(go[0]);
    std::vector<int> statuses;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        int status = 0;
        const bool ended = runs[i] > 0 && corvane::test::waitUntil([&] { return ::waitpid(runs[i], &status, WNOHANG) == runs[i]; },
                                                                   60000ms);
        if (!ended && runs[i] > 0) {
            ::kill(runs[i], SIGKILL);
            ::waitpid(runs[i], nullptr, 0);
        }
        statuses.push_back(ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        QFile output(outputs.filePath(QString::number(i)));
        if (output.open(QIODevice::ReadOnly))
            said += "uid " + std::to_string(users[i]) + ": " + output.readAll().toStdString();
    }
    return statuses;
}

// Two desktop users' agents start Screen Sharing at the same moment, again and
// again: each time exactly one x11vnc serves the port, its user's start is the
// one that succeeded, the helper knows it as that user's, and that user's stop
// ends it.
TEST(ScreenSharingEndToEnd, TwoUsersStartingAtOnceLeaveOneServerThatItsUserStops)
{
    const std::optional<TwoDesktopUsers> users = twoDesktopUsers("r4ce-A", "r4ce-B");
    if (!users)
        GTEST_SKIP() << kNoTwoDesktopUsers;
    const auto& [a, b] = *users;
    ManagedServer server(nullptr);
    ASSERT_TRUE(ScreenSharingControl::enableScreenSharingPasswordAccess());
    for (const DesktopUser* user : {&a, &b}) {
        user->act();
        ASSERT_TRUE(ScreenSharingControl::setPassword(QString::fromLatin1(user->password)));
    }
    // Whatever a round left running ends with the test.
    struct Leftovers {
        ~Leftovers()
        {
            for (const pid_t pid : serversOn(port))
                ::kill(pid, SIGKILL);
        }
        quint16 port;
    } leftovers{server.port};

    for (int round = 0; round < 8 && !::testing::Test::HasFailure(); ++round) {
        SCOPED_TRACE(round);
        std::string said;
        const std::vector<int> statuses = runAtOnce({a.uid, b.uid}, "start", said);
        const std::vector<pid_t> servers = serversOn(server.port);
        ASSERT_EQ(servers.size(), 1u) << said;
        const DesktopUser& owner = processUid(servers[0]) == long(a.uid) ? a : b;
        ASSERT_EQ(processUid(servers[0]), long(owner.uid));
        EXPECT_EQ(statuses, (&owner == &a ? std::vector<int>{0, 1} : std::vector<int>{1, 0})) << said;
        owner.act();
        EXPECT_TRUE(ScreenSharingControl::isManagedServerRunning()) << said;
        EXPECT_TRUE(ScreenSharingControl::stop()) << lastFailure().toStdString();
        EXPECT_TRUE(corvane::test::waitUntil([&] { return serversOn(server.port).empty(); }, 30000ms)) << said;
    }
}

// A link where the user's password file goes (root could put one there, or an
// earlier version left one): setting the password replaces the link by the
// file, and what the link named is left as it was.
TEST(ScreenSharingEndToEnd, SettingThePasswordReplacesALinkAtItsFileAndLeavesItsTargetAlone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the control script's setpwd needs root (CI runs as root)";
    SystemRoot root("65534");
    ASSERT_TRUE(QDir().mkpath(root.path("Library/Preferences")));
    const QString target = root.path("elsewhere");
    {
        QFile f(target);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("left alone\n");
    }
    const QString file = root.path("Library/Preferences/com.apple.VNCSettings.65534.txt");
    ASSERT_TRUE(QFile::link(target, file));

    ASSERT_TRUE(ScreenSharingControl::setPassword(QStringLiteral("l1nk-Pw"))) << lastFailure().toStdString();
    struct stat st;
    ASSERT_EQ(::lstat(QFile::encodeName(file).constData(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    QFile left(target);
    ASSERT_TRUE(left.open(QIODevice::ReadOnly));
    EXPECT_EQ(left.readAll(), QByteArray("left alone\n"));
    EXPECT_EQ(ScreenSharingControl::getPassword(), QStringLiteral("l1nk-Pw"));
}

// Whether a process of nobody's can be root of a user namespace of its own:
// root there, and no one to the files of the machine's root.
bool userNamespacesForNobody()
{
    corvane::test::ChildProcess probe(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "unshare", "--user", "--map-root-user", "true"});
    try {
        probe.start();
    } catch (const std::exception&) {
        return false;
    }
    return probe.wait(60000ms) == std::optional<int>(0);
}

// An agent that cannot reach the preference file (a folder above it is closed
// to its user, as an earlier run under umask 077 left /Library/Preferences)
// takes it for unreadable, not for missing: it does not rebuild it from
// nothing, which would lose its other keys. The agent runs as root of a user
// namespace of its own, which passes the authorization gate without pkexec
// and, like the user, cannot enter the machine root's closed folders.
TEST(ScreenSharingEndToEnd, PreferencesTheAgentCannotReachAreNotRebuilt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "becoming another user needs root (CI runs as root)";
    for (QFileInfo step(QStringLiteral(CORVANE_PREFERENCES_PROBE)); step.filePath() != QLatin1String("/");
         step = QFileInfo(step.path())) {
        if (!(step.permissions() & QFileDevice::ExeOther))
            GTEST_SKIP() << step.filePath().toStdString() << " is closed to other users";
    }
    if (!userNamespacesForNobody())
        GTEST_SKIP() << "no user namespaces here";
    // The folder closed (an older version's mode), or the file itself.
    const struct {
        const char* what;
        int folderMode;
        int fileMode;
    } cases[] = {
        {"a folder the agent cannot search", 0700, 0644},
        {"a file the agent cannot open", 0755, 0600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SystemRoot root(nullptr);
        const QString preferences = root.path("Library/Preferences/com.apple.RemoteManagement.plist");
        ASSERT_TRUE(corvane::test::plantFolders(root.root.path(), {{"Library", 0755}, {"Library/Preferences", 0755}}));
        const QByteArray kept = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                "<key>VNCLegacyConnectionsEnabled</key><false/><key>ScreenSharingReqPermEnabled</key><true/>"
                                "<key>AllowedUsers</key><string>anna</string></dict></plist>\n";
        {
            QFile f(preferences);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(kept);
        }
        ASSERT_EQ(::chmod(QFile::encodeName(preferences).constData(), c.fileMode), 0);
        ASSERT_TRUE(corvane::test::plantFolders(root.root.path(), {{"Library/Preferences", c.folderMode}}));

        corvane::test::ChildProcess agent({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "unshare",
                                           "--user", "--map-root-user", CORVANE_PREFERENCES_PROBE});
        agent.start();
        ASSERT_EQ(agent.wait(60000ms), std::optional<int>(0)) << agent.outputText();
        const QString out = QString::fromStdString(agent.outputText());
        EXPECT_TRUE(out.contains(QStringLiteral("enabled=0\n"))) << out.toStdString();
        EXPECT_TRUE(out.contains(QStringLiteral("Cannot read %1; left unchanged.").arg(preferences))) << out.toStdString();
        EXPECT_FALSE(out.contains(QStringLiteral("cmdSuccess"))) << "the preference helper ran: " << out.toStdString();
        QFile f(preferences);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), kept);
    }
}

} // namespace
