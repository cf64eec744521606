/*
 * Tests how login items (XDG autostart entries) and the launch agent are handled, driven through
 * OptionsManager inside a SettingsTestRoot sandbox. LoginItemsTest builds a fresh manager on each
 * load(), plants autostart entries of other programs, and checks the resulting item locations,
 * entry text and log lines against the sandbox's files. LaunchAgentTest derives from it, needs
 * root and a usable TrustedTree, and moves the bundle into that tree in SetUp. It also runs
 * agent_control.pl directly to check which programs and property lists the helper refuses. State
 * is always read back from files under the sandbox rather than taken from the manager alone.
 */
#include "InstallPaths.h"
#include "LaunchAgent.h"
#include "LoginItemsRegistry.h"
#include "OptionsManager.h"
#include "SettingsTestRoot.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <glib.h>
#include <plist/plist.h>

#include <optional>

#include <sys/stat.h>
#include <unistd.h>

namespace {

class LoginItemsTest : public testing::Test {
protected:
    // Each call builds a new manager from whatever the sandbox holds at that moment, so tests call
    // it again after saving to stand for the next start.
    OptionsManagerPtr load() { return OptionsManagerPtr(OptionsManagerTestPeer::create()); }

    // An autostart entry of someone else's making, starting `program`.
    void writeEntry(const QString& name, const QString& program, const QByteArray& extra = {})
    {
        // The Exec value comes from execValueFor, the same quoting the registry writes, so the
        // entry parses back to `program`. " --flag" adds an argument after it, and `extra` lines
        // such as "Hidden=true\n" are appended to the group.
        world.writeFile(QStringLiteral("config/autostart/") + name,
                        "[Desktop Entry]\nType=Application\nName=x\nExec="
                            + LoginItemsRegistry::execValueFor(program).toUtf8() + " --flag\n" + extra);
    }
    // Locations come in the order loginItems() returns them. An entry starting
    // ".../X/Contents/MacOS/X" is listed as ".../X", the bundle path without its Contents/MacOS
    // tail.
    QStringList locations() const
    {
        QStringList out;
        for (const auto& item : LoginItemsRegistry::loginItems())
            out << item.location;
        return out;
    }

    // One sandbox per fixture instance, so every test starts from empty settings, autostart folder
    // and log.
    SettingsTestRoot world;
};

// For every path, including ones with spaces, quotes, backticks, $, backslash and %, execValueFor
// must round-trip through programOfExecValue and through GLib's key-file and shell-argv parsing to
// the same argv[0].
TEST_F(LoginItemsTest, ExecQuotingSurvivesARealDesktopEntryParser)
{
    const QStringList programs = {
        QStringLiteral("/opt/Corvane Connect/Contents/MacOS/Corvane Connect"),
        QStringLiteral("/opt/a\"b`c$d\\e%f/Contents/MacOS/Corvane Connect"),
        QStringLiteral("/plain/program"),
    };
    for (const QString& program : programs) {
        SCOPED_TRACE(program.toStdString());
        const QString file = world.path("entry.desktop");
        // The same file is rewritten on every pass, so GLib only ever loads the current program's
        // Exec line.
        world.writeFile("entry.desktop", "[Desktop Entry]\nType=Application\nName=x\nExec="
                                             + LoginItemsRegistry::execValueFor(program).toUtf8() + "\n");
        EXPECT_EQ(LoginItemsRegistry::programOfExecValue(LoginItemsRegistry::execValueFor(program)), program);
        // GLib's own reading of the entry must give the same argv[0].
        GKeyFile* keys = g_key_file_new();
        // Two layers are undone here: g_key_file_get_string removes the key-file escapes, then
        // g_shell_parse_argv removes the shell quoting.
        ASSERT_TRUE(g_key_file_load_from_file(keys, QFile::encodeName(file).constData(), G_KEY_FILE_NONE, nullptr));
        gchar* exec = g_key_file_get_string(keys, "Desktop Entry", "Exec", nullptr);
        gint argc = 0;
        gchar** argv = nullptr;
        ASSERT_TRUE(g_shell_parse_argv(exec, &argc, &argv, nullptr));
        // g_shell_parse_argv does not know desktop-entry field codes, so a literal % written as
        // "%%" stays doubled in argv[0]. The replace undoes that, turning "e%%f" into "e%f",
        // before the comparison.
        EXPECT_EQ(QString::fromUtf8(argv[0]).replace(QStringLiteral("%%"), QStringLiteral("%")), program);
        g_strfreev(argv);
        g_free(exec);
        g_key_file_free(keys);
    }
}

// Of three planted entries, two start the program from older bundle locations and one starts
// another tool. Enabling must remove only a.desktop, the first old item in file-name order, and
// add a new entry for the current bundle.
TEST_F(LoginItemsTest, EnablingReplacesOnlyTheFirstOldItemAndAddsTheBundleHidden)
{
    writeEntry(QStringLiteral("a.desktop"), QStringLiteral("/old/Corvane Connect/Contents/MacOS/Corvane Connect"));
    writeEntry(QStringLiteral("b.desktop"), QStringLiteral("/older/Corvane Connect/Contents/MacOS/Corvane Connect"));
    writeEntry(QStringLiteral("c.desktop"), QStringLiteral("/usr/bin/other-tool"));
    auto options = load();
    // This single call does both the removal and the addition; the two log lines checked below
    // record each step.
    options->enableService(true);

    EXPECT_TRUE(options->isServiceEnabled());
    // Items come in file-name order: b, c, then the new corvane-connect entry.
    EXPECT_EQ(locations(), (QStringList{QStringLiteral("/older/Corvane Connect"), QStringLiteral("/usr/bin/other-tool"),
                                        world.bundlePath}));
    // The new entry always has the fixed name corvane-connect.desktop in the autostart folder.
    const QByteArray entry = world.readFile(world.path("config/autostart/corvane-connect.desktop"));
    EXPECT_TRUE(entry.contains("X-Corvane-Hidden=true\n")) << entry.toStdString();
    // The entry is hidden through its own key, never a plain Hidden= line, since XDG readers treat
    // Hidden=true as a deleted entry.
    EXPECT_FALSE(entry.contains("\nHidden=")) << "XDG reads Hidden=true as a deleted entry";
    EXPECT_TRUE(world.logSinceStart().contains(QStringLiteral(
        "Removing Corvane Connect from Login Items...\n")));
    EXPECT_TRUE(world.logSinceStart().contains(QStringLiteral("Adding Corvane Connect to Login Items...\n")));
}

// After the bundle moves, a second enableService must replace the item for the old path rather
// than add another. Disabling must then leave no items at all.
TEST_F(LoginItemsTest, MovedBundleReplacesItsOldItemAndDisablingRemovesIt)
{
    auto options = load();
    options->enableService(true);
    const QString oldBundle = world.bundlePath;
    // setBundle changes what the same, unreloaded manager takes as the current bundle.
    world.setBundle(world.path("moved/Corvane Connect"));
    options->enableService(true);
    EXPECT_EQ(locations(), QStringList{world.bundlePath});
    // The old path is checked by path lookup as well as through the location list.
    EXPECT_FALSE(LoginItemsRegistry::loginItemsListContainsItemWithPath(oldBundle));

    options->enableService(false);
    EXPECT_FALSE(options->isServiceEnabled());
    EXPECT_TRUE(locations().isEmpty());
}

// Loading alone, with no enable, must remove 1.desktop, the first active entry that starts the old
// space-less name. It leaves 2.desktop, the current-name entry 3.desktop, and the user's
// Hidden=true entry 0.desktop.
TEST_F(LoginItemsTest, StartUpRemovesTheFirstItemOfTheOldName)
{
    writeEntry(QStringLiteral("1.desktop"), QStringLiteral("/Apps/CorvaneConnect/Contents/MacOS/CorvaneConnect"));
    writeEntry(QStringLiteral("2.desktop"), QStringLiteral("/Apps2/CorvaneConnect/Contents/MacOS/CorvaneConnect"));
    writeEntry(QStringLiteral("3.desktop"), QStringLiteral("/Apps/Corvane Connect/Contents/MacOS/Corvane Connect"));
    // Switched off by the user: not a login item, left alone.
    writeEntry(QStringLiteral("0.desktop"), QStringLiteral("/A/CorvaneConnect/Contents/MacOS/CorvaneConnect"), "Hidden=true\n");
    // Only the start-up work done while loading matters, so the returned manager is not kept.
    load();
    // 0.desktop is switched off, so it is not listed; 1.desktop is gone, leaving 2 then 3 in
    // file-name order.
    EXPECT_EQ(locations(), (QStringList{QStringLiteral("/Apps2/CorvaneConnect"), QStringLiteral("/Apps/Corvane Connect")}));
    EXPECT_TRUE(QFileInfo::exists(world.path("config/autostart/0.desktop")));
    // The lookup is by program name and matches the current name that 3.desktop starts.
    EXPECT_TRUE(LoginItemsRegistry::loginItemsListContains(QStringLiteral("Corvane Connect")));
    EXPECT_FALSE(LoginItemsRegistry::loginItemsListContains(QStringLiteral("Nothing Here")));
}

// A regular file at the autostart folder's path makes creating the folder fail. enableService must
// catch the error, log it with its type and text, and leave the setting off.
TEST_F(LoginItemsTest, AFailedChangeIsLoggedAndKeepsTheSetting)
{
    auto options = load();
    // The flag is set directly, so the case starts from off whatever load found.
    options->setIsServiceEnabled(false);
    // writeFile puts a file exactly where the folder would have to be created.
    world.writeFile("config/autostart", "a file where the folder should be");
    options->enableService(true);
    EXPECT_FALSE(options->isServiceEnabled());
    EXPECT_TRUE(world.logSinceStart().contains(QStringLiteral("Exception in enableService: LoginItemsError, Could not create")))
        << world.logSinceStart().toStdString();
}

// Enabling launch on reboot that fails, at the login item or at the agent,
// leaves the autostart entries as it found them, byte for byte: none of ours
// from off, our own item from half on (login item on, agent off), an older
// location's item that the login item would have replaced. When even that
// cannot be done, the log and the failure say what could not be put back.
TEST_F(LoginItemsTest, EnablingThatFailsLeavesTheLoginItemsAsItFoundThem)
{
    // The skip message gives the reason: here the agent helper runs as root, while another user's
    // run would go through pkexec.
    if (!SettingsTestRoot::isRoot())
        GTEST_SKIP() << "the agent helper runs as root here; another user's run goes through pkexec";
    const QString autostart = world.path("config/autostart");
    const QString helper = world.path("helpers/agent_control.pl");
    // Snapshots every regular file in the autostart folder as name to bytes, so before and after
    // can be compared byte for byte; a missing folder gives an empty map.
    auto entryTexts = [&] {
        QMap<QString, QByteArray> texts;
        for (const QString& name : QDir(autostart).entryList(QDir::Files))
            texts.insert(name, world.readFile(autostart + QLatin1Char('/') + name));
        return texts;
    };
    // Start is the state before enabling, Fault the failure injected, one value of each per case.
    enum class Start { Off, HalfOn, OlderLocationItem };
    enum class Fault { NoAgentHelper, UnusableLocation, HelperTakesTheAutostartFolder };
    // agentFailed is whether the failure blames the agent rather than the login item, serviceAfter
    // is the expected isServiceEnabled afterwards, and cause must prefix the failure's text.
    const struct {
        const char* what;
        Start start;
        Fault fault;
        bool agentFailed;
        bool serviceAfter;
        QString cause; // the start of the failure's cause
    } cases[] = {
        {"from off, no agent helper", Start::Off, Fault::NoAgentHelper, true, false,
         QStringLiteral("The program's helper %1 is missing.").arg(helper)},
        {"from half on, no agent helper", Start::HalfOn, Fault::NoAgentHelper, true, true,
         QStringLiteral("The program's helper %1 is missing.").arg(helper)},
        {"over an older location's item, no agent helper", Start::OlderLocationItem, Fault::NoAgentHelper, true, false,
         QStringLiteral("The program's helper %1 is missing.").arg(helper)},
        {"over an older location's item, a location no entry can start", Start::OlderLocationItem,
         Fault::UnusableLocation, false, false, QStringLiteral("Not a usable location: ")},
        {"from half on, the autostart folder gone", Start::HalfOn, Fault::HelperTakesTheAutostartFolder, true, false,
         QStringLiteral("The program's helper failed: agent_control.pl ended with status 1")},
    };
    // The fixture's bundle is kept so each case, and the end of the test, can return to it after
    // UnusableLocation moved it.
    const QString bundle = world.bundlePath;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The reset clears the folder, or a plain file the helper case left in its place, and the
        // helper script. That makes the helper missing unless a case writes it again.
        QDir(autostart).removeRecursively();
        QFile::remove(autostart);
        QFile::remove(helper);
        world.setBundle(bundle);
        auto options = load();
        // Half on means the login item is on and the agent off, reached by enabling only the
        // service.
        if (c.start == Start::HalfOn)
            options->enableService(true);
        // The old location's item is written after load, so only the enable below acts on it.
        if (c.start == Start::OlderLocationItem)
            writeEntry(QStringLiteral("a.desktop"), QStringLiteral("/old/Corvane Connect/Contents/MacOS/Corvane Connect"));
        // An unrelated entry is present in every case and must come through unchanged.
        writeEntry(QStringLiteral("z.desktop"), QStringLiteral("/usr/bin/other-tool"));
        if (c.fault == Fault::UnusableLocation)
            world.setBundle(world.path("apps/new\nline/Corvane Connect"));
        if (c.fault == Fault::HelperTakesTheAutostartFolder) {
            // The planted Perl script renames the autostart folder aside, creates a plain file at
            // its path, writes to stderr and exits 1. The agent step therefore fails, and putting
            // the login items back can no longer write there.
            world.writeFile("helpers/agent_control.pl",
                            "#!/usr/bin/perl\nrename(q(" + autostart.toUtf8() + "), q(" + autostart.toUtf8()
                                + ".gone)) or die;\nopen(my $f, '>', q(" + autostart.toUtf8()
                                + ")) or die;\nprint STDERR qq(agent_control: no\\n);\nexit 1;\n");
            // Owner-only read, write and execute, so the script can be run.
            QFile::setPermissions(helper, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        // Preconditions: the service is on only in the half-on cases, and the agent is off in all
        // of them.
        ASSERT_EQ(options->isServiceEnabled(), c.start == Start::HalfOn);
        ASSERT_FALSE(options->isAgentEnabled());
        const QMap<QString, QByteArray> before = entryTexts();
        // The log's current length is kept, so only lines written by this case are checked.
        const qsizetype logBefore = Logger::sharedLogger()->logText().size();

        // An empty optional means success; every case here must return a failure marked as
        // enabling.
        const std::optional<OptionsManager::LaunchOnRebootFailure> failure = options->setLaunchOnReboot(true);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->agent, c.agentFailed);
        EXPECT_TRUE(failure->enabling);
        EXPECT_TRUE(failure->cause.startsWith(c.cause)) << failure->cause.toStdString();
        EXPECT_EQ(options->isServiceEnabled(), c.serviceAfter);
        EXPECT_FALSE(options->isAgentEnabled());
        EXPECT_FALSE(QFileInfo::exists(world.agentFile()));
        const QString logged = Logger::sharedLogger()->logText().mid(logBefore);
        // In the helper case nothing can be restored, so both the failure's cause and the log must
        // name the entry file that could not be written.
        if (c.fault == Fault::HelperTakesTheAutostartFolder) {
            const QString notBack = QStringLiteral("The Login Items could not be put back as they were: Could not write "
                                                   "%1/corvane-connect.desktop")
                                        .arg(autostart);
            EXPECT_TRUE(failure->cause.contains(notBack)) << failure->cause.toStdString();
            EXPECT_TRUE(logged.contains(notBack)) << logged.toStdString();
            // This undoes the helper's swap, removing the planted file and moving the folder back,
            // so the next case's reset finds a folder.
            QFile::remove(autostart);
            ASSERT_TRUE(QDir().rename(autostart + QStringLiteral(".gone"), autostart));
        } else {
            // In every other case the entries must match the snapshot exactly, and the log must
            // not report a failed restore.
            EXPECT_EQ(entryTexts(), before);
            EXPECT_FALSE(logged.contains(QStringLiteral("could not be put back"))) << logged.toStdString();
        }
    }
    world.setBundle(bundle);
}

// --- launch agent -------------------------------------------------------------------

class LaunchAgentTest : public LoginItemsTest {
protected:
    // SetUp skips unless running as root with a usable trusted tree. The bundle is placed in that
    // tree because, per the comment below, the helper only runs programs that only root can
    // change.
    void SetUp() override
    {
        if (!SettingsTestRoot::isRoot())
            GTEST_SKIP() << "the agent scripts run as root";
        if (!trusted.usable())
            GTEST_SKIP() << "the build tree is not root's alone, so no program in it is trusted";
        // The agent helper runs only programs that only root can change.
        world.setBundle(trusted.makeBundle(QStringLiteral("apps/Corvane Connect")));
    }
    // Lists everything, hidden entries included, in the sandbox root's tmp folder, to show the
    // agent install staged nothing there.
    QStringList stagingFolders() const
    {
        return QDir(world.path("root/tmp")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }
    // Runs the agent helper as root the way pkexec would, with `input` on its
    // standard input; its exit status.
    int runHelper(const QStringList& words, const QByteArray& input = {}, const QStringList& extraEnv = {})
    {
        // Runs the helper script from the source tree directly, not through pkexec. Each extraEnv
        // entry "NAME=value" is split at its first '=', so the value itself may contain '='.
        QProcess helper;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString& assignment : extraEnv)
            env.insert(assignment.section(QLatin1Char('='), 0, 0), assignment.section(QLatin1Char('='), 1));
        helper.setProcessEnvironment(env);
        helper.start(QString::fromLocal8Bit(qgetenv("CORVANE_SOURCE_DIR")) + QStringLiteral("/libexec/agent_control.pl"), words);
        EXPECT_TRUE(helper.waitForStarted(60000));
        // The write channel is closed after the input, so the helper sees end of file on stdin;
        // the "nothing on standard input" case relies on this.
        helper.write(input);
        helper.closeWriteChannel();
        EXPECT_TRUE(helper.waitForFinished(60000));
        // Stderr is kept so a failed assertion can print the helper's message.
        lastError = helper.readAllStandardError();
        // A crash gives -1, apart from every real exit code; the unknown-command check below
        // expects exactly 2.
        return helper.exitStatus() == QProcess::NormalExit ? helper.exitCode() : -1;
    }
    // usable() is false when the build tree is not root's alone, and SetUp then skips.
    TrustedTree trusted;
    QByteArray lastError;
};

// enableAgent must write a property list, read back with libplist, holding exactly the expected
// keys and values. It must also write a greeter entry starting the bundle's program, with nothing
// left staged in tmp.
TEST_F(LaunchAgentTest, EnablingInstallsTheAgentFileAndTheGreeterEntry)
{
    auto options = load();
    options->enableAgent(true);
    EXPECT_TRUE(options->isAgentEnabled());

    const QByteArray xml = world.readFile(world.agentFile());
    plist_t root = nullptr;
    plist_from_xml(xml.constData(), uint32_t(xml.size()), &root);
    ASSERT_NE(root, nullptr);
    // Copies the string libplist allocates into a QString and frees libplist's copy.
    auto text = [&](plist_t node) {
        char* s = nullptr;
        plist_get_string_val(node, &s);
        QString out = QString::fromUtf8(s);
        free(s);
        return out;
    };
    // Seven keys: Label, ProgramArguments, RunAtLoad, the two log paths, UserName and
    // LimitLoadToSessionType. This count rules out any other key.
    EXPECT_EQ(plist_dict_get_size(root), 7u);
    EXPECT_EQ(text(plist_dict_get_item(root, "Label")), QStringLiteral("com.corvane.connect.agent"));
    plist_t args = plist_dict_get_item(root, "ProgramArguments");
    ASSERT_EQ(plist_array_get_size(args), 1u);
    // The only argument is the bundle path plus /Contents/MacOS/ and the program's name.
    EXPECT_EQ(text(plist_array_get_item(args, 0)), world.bundlePath + QStringLiteral("/Contents/MacOS/Corvane Connect"));
    uint8_t runAtLoad = 0;
    plist_get_bool_val(plist_dict_get_item(root, "RunAtLoad"), &runAtLoad);
    EXPECT_EQ(runAtLoad, 1);
    EXPECT_EQ(text(plist_dict_get_item(root, "StandardOutPath")), QStringLiteral("/Library/Logs/CorvaneConnect.log"));
    EXPECT_EQ(text(plist_dict_get_item(root, "StandardErrorPath")), QStringLiteral("/Library/Logs/CorvaneConnect.log"));
    EXPECT_EQ(text(plist_dict_get_item(root, "UserName")), LaunchAgent::currentUserName());
    // The agent may load only in the LoginWindow session type.
    plist_t sessions = plist_dict_get_item(root, "LimitLoadToSessionType");
    ASSERT_EQ(plist_array_get_size(sessions), 1u);
    EXPECT_EQ(text(plist_array_get_item(sessions, 0)), QStringLiteral("LoginWindow"));
    plist_free(root);

    // The greeter's Exec value uses the same quoting as the login items.
    const QByteArray greeter = world.readFile(world.greeterEntry());
    EXPECT_TRUE(greeter.contains("Exec=" + LoginItemsRegistry::execValueFor(
                                               world.bundlePath + QStringLiteral("/Contents/MacOS/Corvane Connect")).toUtf8()
                                 + "\n"))
        << greeter.toStdString();
    EXPECT_TRUE(stagingFolders().isEmpty()) << "nothing is staged in /tmp";
    EXPECT_TRUE(world.logSinceStart().contains(QStringLiteral("Registering service...\n")));
}

// With the agent flag already true, enableAgent(true) only logs and installs nothing. The second
// argument forces the install anyway, and disabling removes both the agent file and the greeter
// entry.
TEST_F(LaunchAgentTest, AnAgentAlreadyInTheWantedStateRunsNothingUnlessForced)
{
    auto options = load();
    options->setIsAgentEnabled(true);
    options->enableAgent(true);
    EXPECT_TRUE(world.logSinceStart().contains(QStringLiteral("the service is already at the desired state, do nothing")));
    EXPECT_FALSE(QFileInfo::exists(world.agentFile()));

    options->enableAgent(true, true);
    EXPECT_TRUE(QFileInfo::exists(world.agentFile()));
    EXPECT_TRUE(options->isAgentEnabled());

    options->enableAgent(false);
    EXPECT_FALSE(QFileInfo::exists(world.agentFile()));
    EXPECT_FALSE(QFileInfo::exists(world.greeterEntry()));
    EXPECT_FALSE(options->isAgentEnabled());
    // Nothing installed: unregistering runs no script and succeeds.
    world.writeFile("root/usr/share/gdm/greeter/autostart/com.corvane.connect.agent.desktop", "marker");
    EXPECT_TRUE(options->unregisterAgent());
    EXPECT_TRUE(QFileInfo::exists(world.greeterEntry()));
}

// A saved state of agent on but service off must make the next load remove the agent and log why.
TEST_F(LaunchAgentTest, LoadRemovesAnAgentLeftWithoutItsLoginItem)
{
    {
        auto options = load();
        options->enableAgent(true);
        options->saveOptions();  // serviceKey false, agentKey true
    }
    ASSERT_TRUE(QFileInfo::exists(world.agentFile()));
    auto options = load();
    finishRootWork();
    // The log line names both flags that triggered the removal.
    EXPECT_TRUE(world.logSinceStart().contains(QStringLiteral("killing old agent, service is not enabled, agent is enabled\n")));
    EXPECT_FALSE(options->isAgentEnabled());
    EXPECT_FALSE(QFileInfo::exists(world.agentFile()));
}

// The saved bundle path differs from the current one at the next load, which logs both paths and
// reinstalls the agent with the new program path.
TEST_F(LaunchAgentTest, MovedBundleReinstallsTheAgentWithTheNewPath)
{
    {
        auto options = load();
        options->enableService(true);
        options->enableAgent(true);
        options->saveOptions();
    }
    const QString oldBundle = world.bundlePath;
    // The new location is also inside the trusted tree, so the helper accepts reinstalling there.
    world.setBundle(trusted.makeBundle(QStringLiteral("elsewhere/Corvane Connect")));
    auto options = load();
    finishRootWork();
    const QString log = world.logSinceStart();
    EXPECT_TRUE(log.contains(QStringLiteral("bundle path changed from: %1 to: %2\n").arg(oldBundle, world.bundlePath)));
    EXPECT_TRUE(log.contains(QStringLiteral("bundle path has changed, re-registering agent\n")));
    EXPECT_EQ(options->applicationBundlePath(), world.bundlePath);
    EXPECT_TRUE(options->isAgentEnabled());
    EXPECT_TRUE(world.readFile(world.agentFile()).contains(world.bundlePath.toUtf8() + "/Contents/MacOS/Corvane Connect"));
}

// After a full save with an agent and a login item, cleanAllSettings must remove the settings
// file, agent, greeter entry, log file and login items. It must reset the values in memory without
// writing anything.
TEST_F(LaunchAgentTest, CleanAllSettingsResetsEverythingWithoutSaving)
{
    auto options = load();
    options->setUsername(QStringLiteral("anna"));
    options->setShouldRememberPassword(false);
    options->setAutoManageVNCPassword(true);
    options->setVncPassword(QStringLiteral("newvnc"));
    options->enableService(true);
    options->enableAgent(true);
    options->saveOptions();
    world.writeFile("root/Library/Logs/CorvaneConnect.log", "old log");
    // A file beside the settings in the same folder must survive the clean.
    world.writeFile("config/corvane/unrelated.txt", "stays");

    options->cleanAllSettings();
    EXPECT_FALSE(QFileInfo::exists(world.settingsFile()));
    EXPECT_TRUE(QFileInfo::exists(world.path("config/corvane/unrelated.txt")));
    EXPECT_FALSE(QFileInfo::exists(world.agentFile()));
    EXPECT_FALSE(QFileInfo::exists(world.greeterEntry()));
    EXPECT_FALSE(QFileInfo::exists(world.path("root/Library/Logs/CorvaneConnect.log")));
    EXPECT_TRUE(locations().isEmpty());
    EXPECT_FALSE(options->isServiceEnabled());
    EXPECT_TRUE(options->shouldRememberPassword());
    EXPECT_TRUE(options->isUpdateEnabled());
    EXPECT_EQ(options->username(), QString());
    EXPECT_FALSE(QFileInfo::exists(world.settingsFile())) << "nothing saved";

    // The next save starts from an empty domain: nothing of the old one returns.
    options->saveOptions();
    QFile saved(world.settingsFile());
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const QByteArray xml = saved.readAll();
    EXPECT_FALSE(xml.contains("prevSetVNCPwdKey"));
    EXPECT_FALSE(xml.contains("anna"));
}

// The helper runs as root for whoever passed polkit: it installs an agent only
// for the installed program, and only while nobody but root can change it.
TEST_F(LaunchAgentTest, TheHelperRefusesAnyOtherAgentOrProgram)
{
    const QString bundle = world.bundlePath;
    const QByteArray good = LaunchAgent::propertyList(bundle, QStringLiteral("anna"));
    QByteArray otherLabel = good;
    // Same property list as the good one, with only the label changed.
    otherLabel.replace("com.corvane.connect.agent", "com.evil.agent");

    // Programs another local user could change, or swap, after the check.
    const QString usersProgram = trusted.makeProgram(QStringLiteral("users/bin/corvane-connect"));
    // Ownership moves to another user and group id, so a user other than root could change the
    // program.
    ASSERT_EQ(::chown(QFile::encodeName(usersProgram).constData(), 65534, 65534), 0);
    const QString inOpenFolder = trusted.makeProgram(QStringLiteral("open/bin/corvane-connect"));
    ::chmod(QFile::encodeName(trusted.path(QStringLiteral("open"))).constData(), 01777);
    const QString inGroupFolder = trusted.makeProgram(QStringLiteral("group/bin/corvane-connect"));
    ::chmod(QFile::encodeName(trusted.path(QStringLiteral("group/bin"))).constData(), 0775);
    const QString writable = trusted.makeProgram(QStringLiteral("writable/corvane-connect"));
    ::chmod(QFile::encodeName(writable).constData(), 0757);
    const QString inUsersFolder = trusted.makeProgram(QStringLiteral("home/bin/corvane-connect"));
    // The folder above the program belongs to another user id, who could swap its contents.
    ASSERT_EQ(::chown(QFile::encodeName(trusted.path(QStringLiteral("home"))).constData(), 65534, 65534), 0);
    // A link in a safe folder to a program in a folder like /tmp: what runs is
    // the target. The test's own such folder, since what /tmp is depends on
    // the machine (TMPDIR, or a mode someone else gave it).
    const QString tmpProgram = trusted.makeProgram(QStringLiteral("tmp/corvane-connect"));
    ASSERT_EQ(::chmod(QFile::encodeName(trusted.path(QStringLiteral("tmp"))).constData(), 01777), 0);
    // The link sits in a trusted folder but points into the world-writable one, so the helper must
    // judge the link's target.
    ASSERT_TRUE(QFile::link(tmpProgram, trusted.path(QStringLiteral("link-to-tmp"))));
    const QString linkToTmp = trusted.path(QStringLiteral("link-to-tmp"));
    // Root's own programs, trusted but not ours.
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"), {QStringLiteral("/usr/bin")});
    const QString anotherBundle = trusted.makeBundle(QStringLiteral("other/Corvane Connect"));

    // Builds a property list that matches the program, so those cases can fail only on the program
    // itself and never on a mismatched list.
    const auto agentFor = [](const QString& program) { return LaunchAgent::propertyList(program, QStringLiteral("anna")); };
    struct Case {
        const char* what;
        QStringList words;
        QByteArray input;
        // The program the helper takes for the installed one; the bundle's when empty.
        QString installed;
    };
    const Case cases[] = {
        {"another label", {QStringLiteral("register"), bundle}, otherLabel, {}},
        {"a program that is not at the location", {QStringLiteral("register"), world.path("other")}, good, {}},
        {"not a plist", {QStringLiteral("register"), bundle}, QByteArray("<plist><dict><key>Label</key>"), {}},
        {"nothing on standard input", {QStringLiteral("register"), bundle}, QByteArray(), {}},
        {"more than 64 KB", {QStringLiteral("register"), bundle}, good + QByteArray(70000, ' '), {}},
        {"a relative location", {QStringLiteral("register"), QStringLiteral("bin/true")}, agentFor(QStringLiteral("bin/true")),
         QStringLiteral("/usr/bin/true")},
        {"a program that is not there", {QStringLiteral("register"), trusted.path(QStringLiteral("none"))},
         agentFor(trusted.path(QStringLiteral("none"))), trusted.path(QStringLiteral("none"))},
        // Each of these is refused even when it stands where the installed program should.
        {"another user's program", {QStringLiteral("register"), usersProgram}, agentFor(usersProgram), usersProgram},
        {"a program in a world-writable folder", {QStringLiteral("register"), inOpenFolder}, agentFor(inOpenFolder), inOpenFolder},
        {"a program in a group-writable folder", {QStringLiteral("register"), inGroupFolder}, agentFor(inGroupFolder), inGroupFolder},
        {"a program others may write", {QStringLiteral("register"), writable}, agentFor(writable), writable},
        {"a program in another user's folder", {QStringLiteral("register"), inUsersFolder}, agentFor(inUsersFolder), inUsersFolder},
        {"a link to a program in a folder like /tmp", {QStringLiteral("register"), linkToTmp}, agentFor(linkToTmp), linkToTmp},
        // Trusted programs that are not the installed one.
        {"python", {QStringLiteral("register"), python}, agentFor(python), {}},
        {"id", {QStringLiteral("register"), QStringLiteral("/usr/bin/id")}, agentFor(QStringLiteral("/usr/bin/id")), {}},
        {"another copy of the program", {QStringLiteral("register"), anotherBundle}, agentFor(anotherBundle), {}},
        {"an extra word", {QStringLiteral("register"), bundle, QStringLiteral("extra")}, good, {}},
        {"a word after unregister", {QStringLiteral("unregister"), QStringLiteral("/etc")}, QByteArray(), {}},
    };
    // The case table already holds the result of the python lookup; the test stops here if it
    // found nothing.
    ASSERT_FALSE(python.isEmpty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case names its own program as installed, or the bundle's program when installed is
        // empty. The ownership and location cases are therefore refused for where the program
        // lives, not for being the wrong program.
        const QString installed = c.installed.isEmpty() ? LaunchAgent::programPath(bundle) : c.installed;
        EXPECT_NE(runHelper(c.words, c.input, {QStringLiteral("CORVANE_INSTALLED_PROGRAM=") + installed}), 0);
        EXPECT_FALSE(QFileInfo::exists(world.agentFile()));
        EXPECT_FALSE(QFileInfo::exists(world.greeterEntry()));
    }
    EXPECT_EQ(runHelper({QStringLiteral("bogus")}), 2);

    // The installed program passes, and the greeter starts it by its real path.
    ASSERT_EQ(runHelper({QStringLiteral("register"), QStringLiteral("/usr/bin/true")}, agentFor(QStringLiteral("/usr/bin/true")),
                        {QStringLiteral("CORVANE_INSTALLED_PROGRAM=/usr/bin/true")}),
              0)
        << lastError.toStdString();
    // The greeter starts the canonical path, so if /usr/bin/true is a link, its target is what
    // runs.
    EXPECT_TRUE(world.readFile(world.greeterEntry()).contains(
        "Exec=" + LoginItemsRegistry::execValueFor(QFileInfo(QStringLiteral("/usr/bin/true")).canonicalFilePath()).toUtf8() + "\n"));
}

// The copy that is installed has the installed program written in: under
// pkexec nothing else is accepted, whatever the caller's environment names.
TEST_F(LaunchAgentTest, TheInstalledHelperAcceptsTheConfiguredProgramOnly)
{
    // The configured copy in the build tree has the CORVANE_INSTALLED_PROGRAM macro's value
    // written into it.
    const QString configured = QString::fromLocal8Bit(qgetenv("CORVANE_BINARY_DIR")) + QStringLiteral("/libexec/agent_control.pl");
    QFile script(configured);
    ASSERT_TRUE(script.open(QIODevice::ReadOnly));
    const QByteArray text = script.readAll();
    // The macro is pasted into the literal, so the script must assign exactly that value. No
    // "@CORVANE_" placeholder may remain unsubstituted.
    EXPECT_TRUE(text.contains("my $INSTALLED_PROGRAM = '" CORVANE_INSTALLED_PROGRAM "';")) << CORVANE_INSTALLED_PROGRAM;
    EXPECT_FALSE(text.contains("@CORVANE_"));

    const QString real = QFileInfo(QStringLiteral("/usr/bin/true")).canonicalFilePath();
    QProcess helper;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // PKEXEC_UID makes the script act as it would under pkexec, so the environment's
    // CORVANE_INSTALLED_PROGRAM is ignored in favour of the configured value.
    env.insert(QStringLiteral("PKEXEC_UID"), QStringLiteral("65534"));
    env.insert(QStringLiteral("CORVANE_INSTALLED_PROGRAM"), real);
    helper.setProcessEnvironment(env);
    helper.start(configured, {QStringLiteral("register"), real});
    ASSERT_TRUE(helper.waitForStarted(60000));
    helper.write(LaunchAgent::propertyList(real, QStringLiteral("anna")));
    helper.closeWriteChannel();
    ASSERT_TRUE(helper.waitForFinished(60000));
    // Exit 1, with stderr naming the configured program between spaces.
    EXPECT_EQ(helper.exitCode(), 1);
    // Refused because it is not the configured program, whether that is installed here or not.
    EXPECT_TRUE(helper.readAllStandardError().contains(" " CORVANE_INSTALLED_PROGRAM " "));
}

// Under pkexec (PKEXEC_UID set) the caller's environment places nothing: a
// system root named there is not where the helper acts.
TEST_F(LaunchAgentTest, UnderPkexecTheCallersSystemRootCountsForNothing)
{
    // Under pkexec the helper acts on the real system paths, so a machine with either file
    // installed is skipped rather than having it removed.
    if (QFileInfo::exists(QStringLiteral("/Library/LaunchAgents/com.corvane.connect.plist"))
        || QFileInfo::exists(QStringLiteral("/usr/share/gdm/greeter/autostart/com.corvane.connect.agent.desktop")))
        GTEST_SKIP() << "this machine has an agent installed; the test would remove it";
    // The file is planted only under the sandbox root.
    world.writeFile("root/Library/LaunchAgents/com.corvane.connect.plist", "planted");
    // With PKEXEC_UID set, the sandbox root from the environment is ignored. The planted file
    // survives, and the helper exits 0 because the real locations hold nothing.
    EXPECT_EQ(runHelper({QStringLiteral("unregister")}, {}, {QStringLiteral("PKEXEC_UID=65534")}), 0) << lastError.toStdString();
    EXPECT_TRUE(QFileInfo::exists(world.agentFile()));
    // The same command without PKEXEC_UID acts under the sandbox root and removes the planted
    // file.
    EXPECT_EQ(runHelper({QStringLiteral("unregister")}), 0);
    EXPECT_FALSE(QFileInfo::exists(world.agentFile()));
}

// An installed copy (<prefix>/bin/corvane-connect, no bundle): the login item
// and the agent start that program.
TEST_F(LaunchAgentTest, AnInstalledProgramIsWhatTheLoginItemAndTheAgentStart)
{
    // A lone executable under prefix/bin, with no bundle around it, stands as the location.
    const QString program = trusted.makeProgram(QStringLiteral("prefix/bin/corvane-connect"));
    world.setBundle(program);
    auto options = load();
    // For such a program, currentBundlePath is the program path itself, not a folder above it.
    EXPECT_EQ(OptionsManager::currentBundlePath(), program);

    options->enableService(true);
    EXPECT_TRUE(options->isServiceEnabled());
    const QList<LoginItemsRegistry::Item> items = LoginItemsRegistry::loginItems();
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items[0].location, program);
    // Exactly one item, whose entry starts the program directly.
    EXPECT_TRUE(world.readFile(items[0].file).contains("Exec=" + LoginItemsRegistry::execValueFor(program).toUtf8() + "\n"));

    options->enableAgent(true);
    EXPECT_TRUE(options->isAgentEnabled());
    EXPECT_TRUE(world.readFile(world.agentFile()).contains("<string>" + program.toUtf8() + "</string>"));
    EXPECT_TRUE(world.readFile(world.greeterEntry()).contains("Exec=" + LoginItemsRegistry::execValueFor(program).toUtf8() + "\n"));

    // Switched off, both go, and the settings say so.
    options->enableService(false);
    EXPECT_FALSE(options->isServiceEnabled());
    EXPECT_TRUE(LoginItemsRegistry::loginItems().isEmpty());
    options->enableAgent(false);
    EXPECT_FALSE(options->isAgentEnabled());
    EXPECT_FALSE(QFileInfo::exists(world.greeterEntry()));

    // Without the test's setting, the location is the running executable itself.
    unsetenv("CORVANE_BUNDLE_PATH");
    // With CORVANE_BUNDLE_PATH unset, the location is the test binary itself, read through
    // /proc/self/exe.
    EXPECT_EQ(OptionsManager::currentBundlePath(), QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget());
}

} // namespace
