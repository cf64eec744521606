// Administrator rights as a desktop user meets them. Tests run as root, and
// root needs no pkexec: each case (administrator_rights_as_user.cpp) runs in
// a process of its own as another user (nobody), in a mount namespace of the
// test's own where /usr/bin/pkexec is a stand-in doing what pkexec does
// (tests/support/pkexec_standin.py) and the installed helper folder holds
// stand-in root helpers that record what pkexec runs; "status" and "managed",
// which run as the user, go to the real helper. polkit is a stand-in on a
// private system bus (tests/support/polkitd_policy.py) that decides from the
// built policy file, keeps and implies authorizations as polkitd does, and
// answers its password dialogs from a script the case sets (or leaves them
// open, as a user who does not answer). The real pkexec,
// the machine's polkit and its helpers are left alone: a real polkitd with a
// real authentication agent cannot answer a password dialog here.

#include "AvahiNamespace.h"
#include "ChildProcess.h"
#include "ForeignListener.h"
#include "InstallPaths.h"
#include "QtTestApp.h"
#include "Wait.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace corvane::test;
using namespace std::chrono_literals;

namespace {

constexpr unsigned kNobody = 65534;

// A root helper, as installed: records each run pkexec makes of it and hands
// the Screen Sharing helper's "status" and "managed" to the real one, unless
// the case has said (with the file "managed-server-runs" beside the record)
// that the server the helper starts runs. A run records its start (with its
// pid) in "started" at once, and in the record when it ends, which the case
// can put off (the file "hold"). A case with a root broker (the socket
// "broker" beside the record) has the real Screen Sharing helper run as root
// for its root runs (tests/support/root_helper_broker.py).
QByteArray helperStandIn(const QString& runs, const QString& realHelper)
{
    return QStringLiteral(R"PERL(#!/usr/bin/perl
use strict; use warnings;
use File::Basename qw(basename dirname);
my $name = basename($0);
if ($name eq 'mac_screen_sharing_control.pl' && @ARGV && ($ARGV[0] eq 'status' || $ARGV[0] eq 'managed')) {
    if (-e dirname('%1') . '/managed-server-runs') {
        print $ARGV[0] eq 'status' ? "enabled\n" : "yes\n";
        exit 0;
    }
    exec('/usr/bin/perl', '%2', @ARGV) or die "cannot run the real helper: $!\n";
}
my $input = do { local $/; <STDIN> } // '';
my ($first) = split /\n/, $input;
# Started, by pid; while the case holds the runs (the file "hold" beside the
# record), the run goes on until it is let go.
my $dir = dirname('%1');
open(my $started, '>>', "$dir/started") or die "cannot record: $!\n";
print $started "$$ ", join(' ', $name, @ARGV), "\n";
close $started;
my $until = time + 300;
select(undef, undef, undef, 0.05) while -e "$dir/hold" && time < $until;
# With the case's root broker, the Screen Sharing helper's root runs are the
# real helper's, run by root over the case's system root.
my $status = 0;
if ($name eq 'mac_screen_sharing_control.pl' && -S "$dir/broker") {
    require IO::Socket::UNIX;
    require JSON::PP;
    open(my $r, '<', "$dir/system-root") or die "no system root: $!\n";
    chomp(my $root = <$r>);
    my $broker = IO::Socket::UNIX->new(Peer => "$dir/broker") or die "no broker: $!\n";
    print $broker JSON::PP::encode_json({run => [@ARGV], stdin => $input, root => $root}), "\n";
    my $answer = JSON::PP::decode_json(scalar <$broker>);
    print STDOUT $answer->{stdout};
    print STDERR $answer->{stderr};
    $status = $answer->{status};
}
open(my $log, '>>', '%1') or die "cannot record: $!\n";
print $log join(' ', $name, @ARGV), (@ARGV && $ARGV[0] eq 'setpwd' ? '|' . ($first // '') : ''),
    ' uid=', $ENV{PKEXEC_UID} // '-', "\n";
close $log;
exit $status;
)PERL")
        .arg(runs, realHelper)
        .toUtf8();
}

// The folder to put an empty file system on so that the helper folder can be
// made inside it: the deepest one that exists.
QString mountPointFor(const QString& folder)
{
    QString path = folder;
    while (!QFileInfo(path).isDir())
        path = QFileInfo(path).path();
    return path;
}

// Every folder from path up to "/" lets other users through.
bool reachableByOthers(const QString& path)
{
    for (QFileInfo step(path); step.filePath() != QLatin1String("/"); step = QFileInfo(step.path())) {
        if (!(step.permissions() & QFileDevice::ExeOther))
            return false;
    }
    return true;
}

struct Case {
    const char* name;
    const char* filter;    // the case in administrator_rights_as_user
    bool foreignListener;  // another user's program holds 127.0.0.1:5900
    bool rootBroker = false;  // the real Screen Sharing helper runs as root for the case
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.filter;
}

class AdministratorRightsProcess : public testing::TestWithParam<Case> {};

TEST_P(AdministratorRightsProcess, AsAUserThroughPkexec)
{
    const Case& c = GetParam();
    if (!NetworkNamespace::available() || !ForeignListener::nobodyUid())
        GTEST_SKIP() << "needs root, for namespaces and to run the agent as nobody";
    if (!QFileInfo::exists(QStringLiteral("/usr/bin/pkexec")))
        GTEST_SKIP() << "no /usr/bin/pkexec to put the stand-in over";
    const QString binary = QString::fromLocal8Bit(qgetenv("CORVANE_BINARY_DIR"));
    const QString realHelper = binary + QStringLiteral("/libexec/mac_screen_sharing_control.pl");
    const QString agent = binary + QStringLiteral("/Classes/corvane-connect");
    for (const QString& path : {QStringLiteral(CORVANE_ADMINISTRATOR_RIGHTS_AS_USER), realHelper, agent}) {
        if (!reachableByOthers(path))
            GTEST_SKIP() << path.toStdString() << " is closed to other users";
    }
    const QString mountPoint = mountPointFor(QStringLiteral(CORVANE_HELPER_DIR));
    if (mountPoint == QLatin1String("/") || mountPoint == QLatin1String("/usr"))
        GTEST_SKIP() << "the helper folder " CORVANE_HELPER_DIR " would need " << mountPoint.toStdString() << " hidden";
    qtTestApp();

    NetworkNamespace netns;
    netns.run({"ip", "link", "set", "lo", "up"});
    std::optional<ForeignListener> other;
    if (c.foreignListener)
        other.emplace("127.0.0.1", 5900);

    PrivateSystemBus bus;
    const std::string source = std::getenv("CORVANE_SOURCE_DIR");
    ChildProcess polkitd({"/usr/bin/python3", "-m", "dbusmock", "--template", source + "/tests/support/polkitd_policy.py",
                          "-p", "{\"policy\": \"" + binary.toStdString() + "/generated/com.corvane.connect.policy\"}"});
    polkitd.start();
    {
        QDBusConnection system = QDBusConnection::connectToBus(QString::fromStdString(PrivateSystemBus::address()),
                                                               QStringLiteral("polkit-ready"));
        ASSERT_TRUE(waitUntil([&] {
            return system.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.PolicyKit1")).value();
        }, 30s)) << polkitd.outputText();
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("polkit-ready"));

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                          | QFileDevice::ReadOther | QFileDevice::ExeOther);
    // Written by the helpers, which run as the user.
    const QString runsFolder = dir.filePath(QStringLiteral("runs"));
    ASSERT_TRUE(QDir().mkdir(runsFolder));
    ASSERT_EQ(::chown(QFile::encodeName(runsFolder).constData(), kNobody, kNobody), 0);
    const QString runs = runsFolder + QStringLiteral("/root-runs");
    const QString helper = dir.filePath(QStringLiteral("helper"));
    {
        QFile file(helper);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(helperStandIn(runs, realHelper));
    }
    ASSERT_EQ(::chmod(QFile::encodeName(helper).constData(), 0755), 0);
    // A copy that the user may run, whatever the checkout's modes.
    const QString pkexec = dir.filePath(QStringLiteral("pkexec"));
    ASSERT_TRUE(QFile::copy(QString::fromStdString(source) + QStringLiteral("/tests/support/pkexec_standin.py"), pkexec));
    ASSERT_EQ(::chmod(QFile::encodeName(pkexec).constData(), 0755), 0);
    std::optional<ChildProcess> broker;
    if (c.rootBroker) {
        broker.emplace(std::vector<std::string>{"/usr/bin/python3", source + "/tests/support/root_helper_broker.py",
                                                runsFolder.toStdString() + "/broker", source + "/libexec",
                                                std::to_string(kNobody)});
        broker->start();
        ASSERT_TRUE(waitUntil([&] { return broker->outputText().find("listening") != std::string::npos; }, 30s))
            << broker->outputText();
    }

    const std::string script = "mount --bind \"$1\" /usr/bin/pkexec && mount -t tmpfs -o mode=0755 tmpfs \""
                               + mountPoint.toStdString() + "\" && mkdir -p " CORVANE_HELPER_DIR " && "
                               "for h in mac_screen_sharing_control.pl install_screen_sharing_prefs.pl agent_control.pl; do "
                               "install -m 0755 \"$2\" " CORVANE_HELPER_DIR "/$h || exit 1; done && shift 2 && "
                               "exec setpriv --reuid=65534 --regid=65534 --clear-groups \"$@\"";
    ChildProcess run({"unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", pkexec.toStdString(),
                      helper.toStdString(), CORVANE_ADMINISTRATOR_RIGHTS_AS_USER, std::string("--gtest_filter=") + c.filter},
                     {"CORVANE_TEST_SYSTEM_BUS=" + PrivateSystemBus::address(), "CORVANE_TEST_ROOT_RUNS=" + runs.toStdString()});
    run.start();
    const std::optional<int> status = run.wait(240s);
    const std::string out = run.outputText();
    EXPECT_EQ(status, std::optional<int>(0)) << out << "\npolkit:\n" << polkitd.outputText();
    // A filter that names no case would pass with nothing run.
    EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AdministratorRightsProcess,
    testing::Values(
        Case{"AgentStartWithAutoStart", "AsUser.AnAgentStartWithAutoStartAsksOnce", false},
        Case{"ManageForMeWithoutPasswordAccess", "AsUser/ManageForMe.AsksOnce/WithoutPasswordAccess", false},
        Case{"ManageForMeWithPasswordAccess", "AsUser/ManageForMe.AsksOnce/WithPasswordAccess", false},
        Case{"DialogDismissed", "AsUser/RefusedRights.AreAskedForAgainOnlyWhenTheUserActs/DialogDismissed", false},
        Case{"NoAuthenticationAgent", "AsUser/RefusedRights.AreAskedForAgainOnlyWhenTheUserActs/NoAuthenticationAgent",
             false},
        Case{"PolicyNotInstalled", "AsUser/RefusedRights.AreAskedForAgainOnlyWhenTheUserActs/PolicyNotInstalled", false},
        Case{"PkexecDialogDismissed", "AsUser/RefusedRights.AreAskedForAgainOnlyWhenTheUserActs/PkexecDialogDismissed",
             false},
        Case{"AnotherUsersProgramOnThePort", "AsUser.AnotherUsersProgramOnThePortIsNeitherStartedNorAskedFor", true},
        Case{"CancelInTheServiceSearch", "AsUser/CancelIn.LeavesTheWindowReady/ServiceSearch", false},
        Case{"CancelWhileSigningIn", "AsUser/CancelIn.LeavesTheWindowReady/SigningIn", false},
        Case{"CancelInTheCountdown", "AsUser/CancelIn.LeavesTheWindowReady/CountdownAfterASignInTimedOut", false},
        Case{"CancelWhileScreenSharingStarts", "AsUser/CancelIn.LeavesTheWindowReady/ScreenSharingStarting", false},
        Case{"CancelInTheSearchAfterScreenSharingStarted",
             "AsUser/CancelIn.LeavesTheWindowReady/SearchAfterScreenSharingStarted", false},
        Case{"CancelWhileAnotherUsersProgramHoldsThePort",
             "AsUser/CancelIn.LeavesTheWindowReady/AnotherUsersProgramOnThePort", true},
        Case{"CancelWhileThePasswordDialogIsOpen",
             "AsUser/CancelIn.LeavesTheWindowReady/WaitingForTheAdministratorPassword", false},
        Case{"LaunchOnRebootOnceThePasswordIsGiven", "AsUser/OnceAnswered.TheActionGoesOn/LaunchOnReboot", false},
        Case{"CleanAllSettingsOnceThePasswordIsGiven", "AsUser/OnceAnswered.TheActionGoesOn/CleanAllSettings", false},
        Case{"VncPasswordHandoverOnceThePasswordIsGiven", "AsUser/OnceAnswered.TheActionGoesOn/VncPasswordHandover",
             false},
        Case{"PasswordAccessRestartOnceThePasswordIsGiven",
             "AsUser/OnceAnswered.TheActionGoesOn/PasswordAccessRestart", false},
        Case{"PasswordDialogOpenAtStartCtrlQ", "AsUser/QuestionLeftOpen.TheWindowLivesAndAQuitWithdrawsIt/AtStartCtrlQ",
             false},
        Case{"PasswordDialogOpenSignedInCtrlQ",
             "AsUser/QuestionLeftOpen.TheWindowLivesAndAQuitWithdrawsIt/SignedInCtrlQ", false},
        Case{"PasswordDialogOpenSignedInSigterm",
             "AsUser/QuestionLeftOpen.TheWindowLivesAndAQuitWithdrawsIt/SignedInSigterm", false},
        Case{"CancelWhileAHelperRuns", "AsUser.ARunningHelperLeavesTheWindowLiveAndCancelEndsTheAttemptAtOnce", false},
        Case{"QuitByCtrlQWhileAHelperRuns", "AsUser/RootRunUnderWay.TheWindowLivesAndAQuitEndsTheProgramAtOnce/CtrlQ",
             false},
        Case{"QuitBySigtermWhileAHelperRuns",
             "AsUser/RootRunUnderWay.TheWindowLivesAndAQuitEndsTheProgramAtOnce/Sigterm", false},
        Case{"OtherRootActionsWaitForTheOpenQuestion", "AsUser.WhileThePasswordIsAskedOtherRootActionsWaitTheirTurn",
             false},
        Case{"SitePolicyAskingAtEveryRun", "AsUser.ASitePolicyThatAsksAtEveryRunWaitsForThePersonAndSignsIn", false},
        Case{"CancelInPkexecsOwnDialog", "AsUser.CancelTakesPkexecsOwnDialogBack", false},
        Case{"PreferencesAnOlderVersionClosed", "AsUser.PreferencesAnOlderVersionClosedAreOpenedAgainOnce", false, true}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
