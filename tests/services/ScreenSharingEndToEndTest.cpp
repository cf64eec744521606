// The control script end to end: a real x11vnc on a real X display (Xvnc),
// checked with a real RFB VNC-authentication exchange.
#include "CommandExecutor.h"
#include "ScreenSharingControl.h"

#include "AvahiNamespace.h"
#include "Wait.h"
#include "XvncServer.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <chrono>
#include <optional>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

using corvane::test::XvncServer;
using namespace std::chrono_literals;

namespace {

// RFB 3.8 VNC authentication: the challenge DES-encrypted with the password
// (zero-padded to 8 bytes) as key, each key byte with its bits reversed.
QByteArray vncResponse(const QByteArray& challenge, const QByteArray& password)
{
    unsigned char key[8] = {};
    for (int i = 0; i < 8 && i < password.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(password[i]), r = 0;
        for (int bit = 0; bit < 8; ++bit)
            if (b & (1 << bit))
                r |= static_cast<unsigned char>(0x80 >> bit);
        key[i] = r;
    }
    // Single DES lives in OpenSSL's legacy provider.
    static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER* fallback = OSSL_PROVIDER_load(nullptr, "default");
    if (!legacy || !fallback)
        return {};
    EVP_CIPHER* des = EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    QByteArray out(32, '\0');
    int n = 0;
    const bool ok = des && ctx && EVP_EncryptInit_ex2(ctx, des, key, nullptr, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                                      reinterpret_cast<const unsigned char*>(challenge.constData()),
                                      static_cast<int>(challenge.size())) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(des);
    return ok ? out.left(n) : QByteArray();
}

struct Handshake {
    QByteArray securityTypes;
    std::optional<quint32> result; // SecurityResult: 0 is OK
};

QByteArray readExactly(QTcpSocket& s, qsizetype n)
{
    QByteArray data;
    while (data.size() < n) {
        if (s.bytesAvailable() == 0 && !s.waitForReadyRead(30000))
            break;
        data += s.read(n - data.size());
    }
    return data;
}

Handshake vncAuthenticate(quint16 port, const QByteArray& password)
{
    Handshake h;
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!s.waitForConnected(30000))
        return h;
    if (!readExactly(s, 12).startsWith("RFB 003."))
        return h;
    s.write("RFB 003.008\n");
    const QByteArray count = readExactly(s, 1);
    if (count.size() != 1 || count[0] == 0)
        return h;
    h.securityTypes = readExactly(s, static_cast<unsigned char>(count[0]));
    if (!h.securityTypes.contains('\x02'))
        return h;
    s.write(QByteArray(1, '\x02'));
    const QByteArray challenge = readExactly(s, 16);
    if (challenge.size() != 16)
        return h;
    s.write(vncResponse(challenge, password));
    const QByteArray result = readExactly(s, 4);
    if (result.size() == 4)
        h.result = (quint32(quint8(result[0])) << 24) | (quint32(quint8(result[1])) << 16) |
                   (quint32(quint8(result[2])) << 8) | quint32(quint8(result[3]));
    return h;
}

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
    EXPECT_TRUE(corvane::test::waitUntil([&] { return !portOpen(port); }, 30000ms));

    // A server that ends by itself is no longer reported as running.
    ASSERT_TRUE(ScreenSharingControl::start());
    ASSERT_TRUE(corvane::test::waitForTcpPort("127.0.0.1", port, 30000ms));
    QFile pidFile(root.filePath(QStringLiteral("run/corvane-connect/x11vnc.pid")));
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
    const pid_t pid = static_cast<pid_t>(pidFile.readAll().trimmed().toLong());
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
    QFile pidFile(root.filePath(QStringLiteral("run/corvane-connect/x11vnc.pid")));
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
    const pid_t pid = static_cast<pid_t>(pidFile.readAll().trimmed().toLong());
    EXPECT_EQ(processUid(pid), 65534);

    const QString copy = root.filePath(QStringLiteral("run/corvane-connect/x11vnc.passwd"));
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(copy).constData(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const Handshake good = vncAuthenticate(port, "d3sktop");
    ASSERT_TRUE(good.result.has_value());
    EXPECT_EQ(*good.result, 0u);
    ASSERT_TRUE(ScreenSharingControl::setPassword(QStringLiteral("r3newed")));
    const Handshake renewed = vncAuthenticate(port, "r3newed");
    ASSERT_TRUE(renewed.result.has_value());
    EXPECT_EQ(*renewed.result, 0u);

    ASSERT_TRUE(ScreenSharingControl::stop());
    EXPECT_FALSE(QFileInfo::exists(copy));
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

} // namespace
