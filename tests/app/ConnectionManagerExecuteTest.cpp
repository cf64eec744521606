// Execute requests from the account's clients: installed applications (real
// desktop entries in a private XDG data folder, each Exec writing a marker
// file) whose own name (file name or Name) holds the request text, in any
// letter case, are launched through GIO; nothing else ever runs, and the
// folders an entry sits in never match.

#include "ControllerTestSupport.h"
#include "EnvironmentSecrets.h"

#include <QDir>
#include <QFile>

using namespace corvane::test;

namespace {

// The world's settings root, made the only place desktop entries are looked for.
SettingsTestRoot* withPrivateApplications(ControllerWorld& world)
{
    SettingsTestRoot* root = &world.root;
    QDir().mkpath(root->path("data/applications"));
    QDir().mkpath(root->path("nodata"));
    setenv("XDG_DATA_HOME", qPrintable(root->path("data")), 1);
    setenv("XDG_DATA_DIRS", qPrintable(root->path("nodata")), 1);
    return root;
}

TEST(ExecuteRequest, LaunchesEveryMatchingEntryAndNothingElse)
{
    ControllerWorld world;
    SettingsTestRoot* root = withPrivateApplications(world);
    const auto entry = [&](const char* file, const char* name, const QString& marker) {
        root->writeFile(QStringLiteral("data/applications/") + QLatin1String(file),
                        QByteArray("[Desktop Entry]\nType=Application\nName=") + name + "\nExec=touch " +
                            QFile::encodeName(root->path(marker)) + "\n");
    };
    entry("Safari.desktop", "Safari", QStringLiteral("ran-safari"));
    entry("MobileSafari.desktop", "Mobile Safari", QStringLiteral("ran-mobile"));
    entry("Terminal.desktop", "Terminal", QStringLiteral("ran-terminal"));
    entry("org.example.Browser.desktop", "Web Browser", QStringLiteral("ran-browser"));
    const auto ran = [&](const char* marker) { return QFile::exists(root->path(marker)); };

    ConnectionManager* cm = world.controller();
    // The scan has not reported yet: nothing is launched.
    ASSERT_TRUE(cm->applicationListBuilt().isUpdating());
    cm->OnExecuteRequest(QStringLiteral("Terminal"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return cm->applicationListBuilt().isKnown(); }, 60000));
    EXPECT_EQ(cm->applicationList()->applications().size(), 4);

    // Texts that match no installed entry's path.
    cm->OnExecuteRequest(QString());
    cm->OnExecuteRequest(QStringLiteral("safari; touch ") + root->path("ran-shell"));
    cm->OnExecuteRequest(QStringLiteral("$(touch ") + root->path("ran-shell") + QStringLiteral(")"));
    cm->OnExecuteRequest(QStringLiteral("/etc/passwd"));
    cm->OnExecuteRequest(QString(10 * 1024, QLatin1Char('a')));
    cm->OnExecuteRequest(QStringLiteral("nomatch"));
    // Texts that every entry's path holds, but no entry's own name.
    for (const QString& folderWord : {QStringLiteral("/"), QStringLiteral("applications"), QStringLiteral("data"),
                                      QStringLiteral(".desktop"), root->path("data/applications")})
        cm->OnExecuteRequest(folderWord);

    cm->OnExecuteRequest(QStringLiteral("SAFARI"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return ran("ran-safari") && ran("ran-mobile"); }, 60000)) << world.log().toStdString();
    // Launches happen in request order, so the earlier ones would have run by now.
    EXPECT_FALSE(ran("ran-terminal"));
    EXPECT_FALSE(ran("ran-browser"));
    EXPECT_FALSE(ran("ran-shell"));

    // The Name counts as much as the file name.
    cm->OnExecuteRequest(QStringLiteral("web brow"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return ran("ran-browser"); }, 60000)) << world.log().toStdString();
    EXPECT_FALSE(ran("ran-terminal"));
    EXPECT_EQ(world.logCount(QStringLiteral("Launching SAFARI")), 1);
    EXPECT_EQ(world.logCount(QStringLiteral("Launching Terminal")), 1);
}

// The tunnel key and the password pass phrase, handed to the program in its
// environment, are taken out of it at start: an application it launches does
// not inherit them.
TEST(ExecuteRequest, ALaunchedApplicationInheritsNoSecrets)
{
    setenv("CORVANE_TUNNEL_KEY", "000102030405060708090a0b0c0d0e0f", 1);
    setenv("CORVANE_PASSWORD_PASSPHRASE", "phrase of the test", 1);
    EnvironmentSecrets::take();
    ControllerWorld world;
    SettingsTestRoot* root = withPrivateApplications(world);
    const QString marker = root->path("environment");
    root->writeFile(QStringLiteral("data/applications/Printer.desktop"),
                    "[Desktop Entry]\nType=Application\nName=Printer\nExec=sh -c \"env > " + QFile::encodeName(marker)
                        + ".part && mv " + QFile::encodeName(marker) + ".part " + QFile::encodeName(marker) + "\"\n");

    ConnectionManager* cm = world.controller();
    ASSERT_TRUE(QTest::qWaitFor([&] { return cm->applicationListBuilt().isKnown(); }, 60000));
    cm->OnExecuteRequest(QStringLiteral("Printer"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(marker); }, 60000)) << world.log().toStdString();
    const QByteArray environment = root->readFile(marker);
    EXPECT_TRUE(("\n" + environment).contains("\nXDG_DATA_HOME=")) << environment.toStdString();
    EXPECT_FALSE(environment.contains("CORVANE_TUNNEL_KEY"));
    EXPECT_FALSE(environment.contains("CORVANE_PASSWORD_PASSPHRASE"));
    EXPECT_FALSE(environment.contains("000102030405060708090a0b0c0d0e0f"));
}

} // namespace
