// No secret on a command line or in an environment. While the Screen Sharing
// helper sets the desktop user's password, gives it back, starts the server
// (its start logs a viewer in with that password) and stops it, again and
// again, another local user reads every process's command line in a tight
// loop, and root every environment, looking for the password and what is made
// from it: its DES key and the bytes of its password file, in text and in
// hex. A short process of the test's own that carries a marker (the very
// openssl run the helper once made for its viewer login, with the marker as
// its key and in its environment) is seen by both scans, which are so shown to
// be fast enough to see such a process.
#include "ForeignListener.h"
#include "HelperSystemRoot.h"
#include "RootHelperFiles.h"
#include "VncViewer.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>

#include <string>
#include <vector>

#include <unistd.h>

using corvane::test::HelperOutcome;
using corvane::test::HelperSystemRoot;

namespace {

// What is looked for, and what a sighting of it means.
struct Needle {
    std::string what;
    QByteArray bytes;
};

QByteArray randomText(int length)
{
    static const char letters[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    QByteArray text;
    for (int i = 0; i < length; ++i)
        text += letters[QRandomGenerator::global()->bounded(int(sizeof letters) - 1)];
    return text;
}

// The bytes, and their hex in both cases.
void addWithHex(std::vector<Needle>& needles, const std::string& what, const QByteArray& bytes)
{
    needles.push_back({what, bytes});
    needles.push_back({what + " in hex", bytes.toHex()});
    needles.push_back({what + " in upper-case hex", bytes.toHex().toUpper()});
}

// A scanner (corvane_proc_scanner) as uid, from now until finish().
class Scan {
public:
    Scan(uid_t uid, const std::vector<Needle>& needles) : _needles(needles)
    {
        _process.start(QStringLiteral(CORVANE_PROC_SCANNER), {QString::number(uid)});
        if (!_process.waitForStarted(60000))
            return;
        for (const Needle& needle : needles)
            _process.write(needle.bytes.toHex() + '\n');
        _process.write("\n");
        while (!_said.contains('\n') && _process.waitForReadyRead(60000))
            _said += _process.readAllStandardOutput();
    }
    ~Scan()
    {
        _process.kill();
        _process.waitForFinished(60000);
    }
    Scan(const Scan&) = delete;
    Scan& operator=(const Scan&) = delete;

    bool ready() const { return _said == "ready\n"; }

    // Ends the scan; what it saw, by needle: "PID FILE COMM" each.
    std::vector<std::vector<std::string>> finish()
    {
        _process.write("end\n");
        _process.closeWriteChannel();
        _process.waitForFinished(60000);
        std::vector<std::vector<std::string>> seen(_needles.size());
        for (const QByteArray& line : _process.readAllStandardOutput().split('\n')) {
            const QList<QByteArray> words = line.split(' ');
            if (words.value(0) == "passes")
                _passes = words.value(1).toLong();
            const std::size_t index = words.value(1).toULong();
            if (words.value(0) == "found" && index < seen.size())
                seen[index].push_back(line.mid(words[0].size() + words[1].size() + 2).toStdString());
        }
        return seen;
    }
    long passes() const { return _passes; }

private:
    std::vector<Needle> _needles;
    QProcess _process;
    QByteArray _said;
    long _passes = 0;
};

TEST(ScreenSharingSecrets, NoPasswordNorWhatIsMadeFromItIsOnACommandLineOrInAnEnvironment)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the helper's start and becoming another user need root (CI runs as root)";
    HelperSystemRoot root;
    ASSERT_TRUE(root.ready()) << root.preferences().err.toStdString();

    const QByteArray password = randomText(8);
    // The DES key of the viewer login: the password, each byte's bits reversed.
    QByteArray key(8, '\0');
    for (int i = 0; i < 8; ++i)
        for (int bit = 0; bit < 8; ++bit)
            if (password[i] & (1 << bit))
                key[i] = static_cast<char>(key[i] | (0x80 >> bit));
    // The password file: the password DES-encrypted under the fixed key every
    // VNC program uses (given here as a VNC password, before its bits are reversed).
    const QByteArray fixedKey("\x17\x52\x6b\x06\x23\x4e\x58\x07", 8);
    const QByteArray passwordFile = corvane::test::vncResponse(password, fixedKey);
    ASSERT_EQ(passwordFile.size(), 8);

    std::vector<Needle> needles;
    addWithHex(needles, "the password", password);
    addWithHex(needles, "the password's DES key", key);
    addWithHex(needles, "the password file's bytes", passwordFile);
    const std::size_t secrets = needles.size();
    const QByteArray markerKey = randomText(8).toHex();
    const QByteArray markerValue = randomText(24);
    needles.push_back({"the marker key", markerKey});
    needles.push_back({"the marker in the environment", markerValue});

    const uid_t stranger = corvane::test::ForeignListener::unusedUid();
    Scan others(stranger, needles);
    Scan roots(0, needles);
    ASSERT_TRUE(others.ready() && roots.ready());

    // The test's own short process, as the helper once ran it.
    const auto marker = [&] {
        QProcess openssl;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("CORVANE_SCAN_MARKER"), QString::fromLatin1(markerValue));
        openssl.setProcessEnvironment(environment);
        openssl.start(QStringLiteral("openssl"), {QStringLiteral("enc"), QStringLiteral("-e"), QStringLiteral("-des-ecb"),
                                                  QStringLiteral("-K"), QString::fromLatin1(markerKey), QStringLiteral("-nopad"),
                                                  QStringLiteral("-provider"), QStringLiteral("legacy"),
                                                  QStringLiteral("-provider"), QStringLiteral("default")});
        ASSERT_TRUE(openssl.waitForStarted(60000));
        openssl.write(QByteArray(16, 'x'));
        openssl.closeWriteChannel();
        ASSERT_TRUE(openssl.waitForFinished(60000));
    };

    int loggedIn = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        marker();
        ASSERT_EQ(root.run("setpwd", password + '\n').status, 0);
        if (round == 0) {
            QFile file(root.path("Library/Preferences/com.apple.VNCSettings.65534.txt"));
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            ASSERT_EQ(file.readAll().toHex(), passwordFile.toHex());
        }
        EXPECT_EQ(root.run("getpwd").out, password);
        const HelperOutcome started = root.run("start");
        ASSERT_EQ(started.status, 0) << started.err.toStdString();
        // A start that logged its viewer in says nothing.
        loggedIn += started.err.isEmpty() ? 1 : 0;
        marker();
        EXPECT_EQ(root.run("stop").status, 0);
    }
    EXPECT_GT(loggedIn, 0) << "no start logged its viewer in";

    for (Scan* scan : {&others, &roots}) {
        const bool asRoot = scan == &roots;
        SCOPED_TRACE(asRoot ? "root's scan" : "another user's scan");
        const std::vector<std::vector<std::string>> seen = scan->finish();
        ASSERT_EQ(seen.size(), needles.size());
        for (std::size_t i = 0; i < secrets; ++i) {
            for (const std::string& where : seen[i])
                ADD_FAILURE() << needles[i].what << " was seen at " << where;
        }
        // The marker where each scan can read it: any process's command line,
        // and, for root, its environment.
        const std::size_t control = asRoot ? secrets + 1 : secrets;
        EXPECT_FALSE(seen[control].empty()) << "the scan missed " << needles[control].what << " in "
                                            << scan->passes() << " passes";
    }
}

} // namespace
