// The control script end to end: a real x11vnc on a real X display (Xvnc),
// checked with a real RFB VNC-authentication exchange.
#include "CommandExecutor.h"
#include "ScreenSharingControl.h"

#include "AvahiNamespace.h"
#include "Wait.h"
#include "XvncServer.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <chrono>
#include <optional>
#include <csignal>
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
    qputenv("CORVANE_RESOURCES_DIR", qgetenv("CORVANE_SOURCE_DIR") + "/Resources");
    XvncServer display;
    startDisplay(display);
    const quint16 port = corvane::test::freeTcpPort();
    qputenv("CORVANE_VNC_PORT", QByteArray::number(port));
    qputenv("CORVANE_VNC_LISTEN", "localhost");
    qputenv("CORVANE_VNC_PUBLISH", "0"); // nothing announced beyond this machine

    EXPECT_FALSE(ScreenSharingControl::isRunning());
    ASSERT_TRUE(ScreenSharingControl::setPassword(QStringLiteral("s3cret!x9")));
    ASSERT_TRUE(ScreenSharingControl::start());
    struct Stopper {
        ~Stopper() { ScreenSharingControl::stop(); }
    } stopper;
    ASSERT_TRUE(corvane::test::waitForTcpPort("127.0.0.1", port, 30000ms));
    EXPECT_TRUE(ScreenSharingControl::isRunning());
    EXPECT_TRUE(ScreenSharingControl::isScreenSharingPasswordAccessEnabled());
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

// Bonjour inside a network namespace of the test's own, with its own Avahi daemon.
TEST(ScreenSharingEndToEnd, StartAnnouncesTheServerOverBonjourAndStopWithdrawsIt)
{
    if (::geteuid() != 0 || !corvane::test::NetworkNamespace::available())
        GTEST_SKIP() << "needs root for the network namespace (CI runs as root)";
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    qputenv("CORVANE_SYSTEM_ROOT", QFile::encodeName(root.path()));
    qputenv("CORVANE_RESOURCES_DIR", qgetenv("CORVANE_SOURCE_DIR") + "/Resources");
    XvncServer display;
    startDisplay(display);

    corvane::test::AvahiNamespace avahi;
    avahi.netns().run({"ip", "link", "set", "lo", "up"});
    const quint16 port = corvane::test::freeTcpPort();
    qputenv("CORVANE_VNC_PORT", QByteArray::number(port));
    qputenv("CORVANE_VNC_LISTEN", "localhost");
    qunsetenv("CORVANE_VNC_PUBLISH");

    const std::string browseLog = root.filePath(QStringLiteral("browse.log")).toStdString();
    const pid_t browser = avahi.netns().spawn({"avahi-browse", "-pk", "_rfb._tcp"}, browseLog);
    const auto browsed = [&] {
        QFile f(QString::fromStdString(browseLog));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    // "+;interface;protocol;name;_rfb._tcp;local" when it appears, "-;..." when it goes.
    const auto seen = [&](char sign) {
        for (const QByteArray& line : browsed().split('\n'))
            if (line.startsWith(QByteArray(1, sign) + ';') && line.contains(";_rfb._tcp;local"))
                return true;
        return false;
    };

    ASSERT_TRUE(ScreenSharingControl::setPassword(QStringLiteral("secret")));
    ASSERT_TRUE(ScreenSharingControl::start());
    struct Stopper {
        ~Stopper() { ScreenSharingControl::stop(); }
    } stopper;
    EXPECT_TRUE(corvane::test::waitUntil([&] { return seen('+'); }, 30000ms)) << browsed().toStdString();
    EXPECT_FALSE(seen('-'));

    ASSERT_TRUE(ScreenSharingControl::stop());
    EXPECT_TRUE(corvane::test::waitUntil([&] { return seen('-'); }, 30000ms)) << browsed().toStdString();
    avahi.netns().stop(browser);
}

} // namespace
