// The Screen Sharing helper's start as root runs it directly, against a real
// x11vnc on a real X display: what becomes of a server that ran before it
// when its viewer login meets trouble, and a pid file that names another
// user's process.
#include "ChildProcess.h"
#include "ForeignListener.h"
#include "HelperSystemRoot.h"
#include "RootHelperFiles.h"
#include "VncViewer.h"
#include "Wait.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using corvane::test::HelperOutcome;
using corvane::test::HelperSystemRoot;
using namespace std::chrono_literals;

namespace {

constexpr uid_t kUser = HelperSystemRoot::kDesktopUser;
constexpr const char* kPassword = "s3cret-A";

// The process runs (a zombie does not).
bool runs(pid_t pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (pid <= 0 || !status.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = status.readAll();
    return !text.contains("\nState:\tZ") && !text.contains("\nState:\tX");
}

bool portOpen(quint16 port)
{
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), port);
    return s.waitForConnected(5000);
}

// A viewer of the desktop's user logs in to the server with the password.
bool userLogsIn(const HelperSystemRoot& root, const QByteArray& password)
{
    const corvane::test::Handshake h =
        corvane::test::vncAuthenticateAs(kUser, kUser, QHostAddress(QHostAddress::LocalHost), root.port(), password);
    return h.result == std::optional<quint32>(0);
}

QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A copy of the viewer check, root's like the real one, that waits while a
// file "slow" stands beside it and then judges as the real one does.
class SlowableViewerCheck {
public:
    SlowableViewerCheck()
    {
        ::chmod(QFile::encodeName(_dir.path()).constData(), 0755);
        const QString source = QString::fromLocal8Bit(qgetenv("CORVANE_SOURCE_DIR")) + QStringLiteral("/libexec/");
        QByteArray check = fileBytes(source + QStringLiteral("accept_vnc_client.pl"));
        const qsizetype at = check.indexOf("\nsub refuse");
        _made = at > 0;
        check.insert(at + 1, "select(undef, undef, undef, 0.05) while -e \"$FindBin::RealBin/slow\";\n");
        _made = _made && write("accept_vnc_client.pl", check, 0755)
                && write("CorvaneTcpTable.pm", fileBytes(source + QStringLiteral("CorvaneTcpTable.pm")), 0644);
    }

    bool made() const { return _made && _dir.isValid(); }
    QString dir() const { return _dir.path(); }
    void setSlow(bool slow)
    {
        QFile flag(_dir.filePath(QStringLiteral("slow")));
        if (slow)
            flag.open(QIODevice::WriteOnly);
        else
            flag.remove();
    }

private:
    bool write(const char* name, const QByteArray& bytes, mode_t mode)
    {
        QFile f(_dir.filePath(QString::fromLatin1(name)));
        return !bytes.isEmpty() && f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size()
            && ::chmod(QFile::encodeName(f.fileName()).constData(), mode) == 0;
    }

    QTemporaryDir _dir;
    bool _made = false;
};

// What stands between the server and the helper's viewer login.
enum class Trouble { SlowCheck, AnotherPassword, UnreadablePasswordFile };

// Only an answer of the server's fails start, never a check that did not
// finish in time; and only a server this start started is stopped for it.
TEST(ScreenSharingHelper, OnlyADefiniteAnswerFailsStartAndOnlyThatRunsServerIsStopped)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the helper's start and becoming other users need root (CI runs as root)";
    const struct {
        const char* what;
        bool ranBefore;
        Trouble trouble;
        int status;
        bool leftRunning;
        const char* says;  // after "mac_screen_sharing_control: "; %1 the port, %2 the log, %3 the password copy
    } rows[] = {
        {"a server that ran before, whose viewer check is too slow", true, Trouble::SlowCheck, 0, true,
         "x11vnc runs on 127.0.0.1 port %1 and was left running; the check that a viewer gets in did not finish "
         "(it did not answer a viewer in time)"},
        {"a server that ran before and refuses the password", true, Trouble::AnotherPassword, 1, true,
         "x11vnc did not let a viewer in with the VNC password: it refused the password (see %2)"},
        {"a server that ran before and cannot read its password file", true, Trouble::UnreadablePasswordFile, 1, true,
         "x11vnc did not let a viewer in with the VNC password: Couldn't read password file: %3"},
        {"a server this start starts that cannot read its password file", false, Trouble::UnreadablePasswordFile, 1,
         false, "x11vnc did not let a viewer in with the VNC password: Couldn't read password file: %3"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        SlowableViewerCheck check;
        ASSERT_TRUE(check.made());
        HelperSystemRoot root(check.dir());
        ASSERT_TRUE(root.ready()) << root.preferences().err.toStdString();
        ASSERT_EQ(root.run("setpwd", kPassword).status, 0);
        pid_t before = 0;
        if (row.ranBefore) {
            const HelperOutcome first = root.run("start");
            ASSERT_EQ(first.status, 0) << first.err.toStdString();
            before = root.serverPid();
            ASSERT_TRUE(runs(before));
        }
        const QByteArray rootPath = QFile::encodeName(root.root());
        switch (row.trouble) {
        case Trouble::SlowCheck:
            check.setSlow(true);
            break;
        case Trouble::AnotherPassword: {
            // The server's copy of the password gets another user's.
            ASSERT_EQ(root.run("setpwd", "0ther-Pw", 1).status, 0);
            QFile copy(root.passwordCopy());
            ASSERT_TRUE(copy.open(QIODevice::WriteOnly | QIODevice::Truncate));
            copy.write(fileBytes(root.path("Library/Preferences/com.apple.VNCSettings.1.txt")));
            break;
        }
        case Trouble::UnreadablePasswordFile:
            // A folder above it that the server's user cannot enter.
            ASSERT_EQ(::chmod(rootPath.constData(), 0700), 0);
            break;
        }

        const HelperOutcome outcome = root.run("start");
        check.setSlow(false);
        ::chmod(rootPath.constData(), 0755);

        EXPECT_EQ(outcome.status, row.status);
        const QString says = QString::fromLatin1(row.says)
                                 .replace(QStringLiteral("%1"), QString::number(root.port()))
                                 .replace(QStringLiteral("%2"), root.serverLog())
                                 .replace(QStringLiteral("%3"), root.passwordCopy());
        EXPECT_EQ(outcome.err.toStdString(), "mac_screen_sharing_control: " + says.toStdString() + "\n");
        if (row.leftRunning) {
            EXPECT_EQ(root.serverPid(), before);
            EXPECT_TRUE(runs(before)) << "the server that ran before was stopped";
            if (row.trouble == Trouble::AnotherPassword) {
                ASSERT_EQ(root.run("setpwd", kPassword).status, 0);
            }
            EXPECT_TRUE(userLogsIn(root, kPassword));
        } else {
            EXPECT_FALSE(QFile::exists(root.pidFile()));
            EXPECT_TRUE(corvane::test::waitUntil([&] { return !portOpen(root.port()); }, 30000ms));
        }
        EXPECT_EQ(root.run("stop").status, 0);
    }
}

// A process that a pid file names, where the helper's x11vnc ran before the
// pid went to it.
class Impostor {
public:
    enum class Kind {
        // Any program, named "x11vnc" (as any user may name a process).
        NamedX11vnc,
        // The real x11vnc, serving a display of its own choosing.
        RealX11vnc,
    };

    Impostor(Kind kind, uid_t uid, const corvane::test::XvncServer& display)
    {
        if (kind == Kind::RealX11vnc) {
            _x11vnc.emplace(std::vector<std::string>{"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                                     "--clear-groups", "x11vnc", "-display", display.displayName(), "-rfbport",
                                                     std::to_string(_port), "-localhost", "-nopw", "-norc", "-forever"},
                            std::vector<std::string>{"HOME=/"});
            _x11vnc->start();
            _pid = _x11vnc->pid();
            _ready = corvane::test::waitForTcpPort("127.0.0.1", _port, 30000ms);
            return;
        }
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0)
            return;
        _pid = ::fork();
        if (_pid == 0) {
            ::close(pipe[1]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0
                || ::prctl(PR_SET_NAME, "x11vnc", 0, 0, 0) != 0)
                ::_exit(1);
            char ignored;
            while (::read(pipe[0], &ignored, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(pipe[0]);
        _control = pipe[1];
        _ready = _pid > 0 && corvane::test::waitUntil([&] { return comm() == "x11vnc\n"; }, 30000ms);
    }
    ~Impostor()
    {
        if (_control >= 0) {
            ::close(_control);
            ::waitpid(_pid, nullptr, 0);
        }
    }
    Impostor(const Impostor&) = delete;
    Impostor& operator=(const Impostor&) = delete;

    bool ready() const { return _ready; }
    pid_t pid() const { return _pid; }
    // Field 22 of /proc/<pid>/stat: when the process started.
    QByteArray startTime() const
    {
        const QByteArray stat = fileBytes(QStringLiteral("/proc/%1/stat").arg(_pid));
        return stat.mid(stat.lastIndexOf(')') + 2).split(' ').value(19);
    }

private:
    QByteArray comm() const { return fileBytes(QStringLiteral("/proc/%1/comm").arg(_pid)); }

    quint16 _port = corvane::test::freeTcpPort();
    std::optional<corvane::test::ChildProcess> _x11vnc;
    pid_t _pid = -1;
    int _control = -1;
    bool _ready = false;
};

// How the pid file names the impostor.
enum class Recorded {
    // As the previous version wrote it: the pid alone.
    PidAlone,
    // With its start time, as a server of the desktop's user.
    AsTheDesktopUsers,
    // With another start time, as a server of the desktop's user.
    StartedAtAnotherTime,
};

// A pid file that names a process which is not the helper's x11vnc of the
// desktop's user (another user's, or one of the user's own that the helper
// did not start): start takes it for stale, starts the user's server and says
// nothing of that process, and stop stops the user's server; neither touches
// that process.
TEST(ScreenSharingHelper, APidFileNamingAnotherProcessLocksNobodyOut)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the helper's start and becoming other users need root (CI runs as root)";
    const uid_t stranger = corvane::test::ForeignListener::unusedUid();
    const struct {
        const char* what;
        Impostor::Kind kind;
        uid_t uid;
        Recorded recorded;
    } rows[] = {
        {"another user's process named x11vnc, in a pid file of the previous version", Impostor::Kind::NamedX11vnc,
         stranger, Recorded::PidAlone},
        {"a process of the user's own named x11vnc, in a pid file of the previous version", Impostor::Kind::NamedX11vnc,
         kUser, Recorded::PidAlone},
        {"another user's x11vnc, recorded as the desktop user's", Impostor::Kind::RealX11vnc, stranger,
         Recorded::AsTheDesktopUsers},
        {"another user's x11vnc, which does not hold the port, in a pid file of the previous version",
         Impostor::Kind::RealX11vnc, stranger, Recorded::PidAlone},
        {"an x11vnc of the user's own, recorded with another start time", Impostor::Kind::RealX11vnc, kUser,
         Recorded::StartedAtAnotherTime},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        HelperSystemRoot root;
        ASSERT_TRUE(root.ready()) << root.preferences().err.toStdString();
        ASSERT_EQ(root.run("setpwd", kPassword).status, 0);
        Impostor impostor(row.kind, row.uid, root.display());
        ASSERT_TRUE(impostor.ready());
        ASSERT_TRUE(corvane::test::plantFolders(root.root(), {{"run", 0755}, {"run/corvane-connect", 0755}}));
        QByteArray recorded = QByteArray::number(impostor.pid());
        if (row.recorded != Recorded::PidAlone) {
            const qlonglong started = impostor.startTime().toLongLong();
            recorded += ' ' + QByteArray::number(row.recorded == Recorded::StartedAtAnotherTime ? started + 1 : started)
                      + ' ' + QByteArray::number(kUser);
        }
        {
            QFile pidFile(root.pidFile());
            ASSERT_TRUE(pidFile.open(QIODevice::WriteOnly));
            pidFile.write(recorded + '\n');
        }

        const HelperOutcome started = root.run("start");
        EXPECT_EQ(started.status, 0);
        EXPECT_EQ(started.err.toStdString(), "");
        const pid_t server = root.serverPid();
        EXPECT_NE(server, impostor.pid());
        EXPECT_TRUE(runs(server));
        EXPECT_EQ(root.run("managed").out.toStdString(), "yes\n");
        EXPECT_TRUE(userLogsIn(root, kPassword));

        const HelperOutcome stopped = root.run("stop");
        EXPECT_EQ(stopped.status, 0) << stopped.err.toStdString();
        EXPECT_TRUE(corvane::test::waitUntil([&] { return !runs(server); }, 30000ms));
        EXPECT_TRUE(runs(impostor.pid())) << "the process the pid file named was stopped";
    }
}

} // namespace
