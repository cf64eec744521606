// Ctrl+Q while one of the agent's panels has the focus, on a real X server:
// the real program, whose connect at start asks whether to manage Screen
// Sharing, quits in order on a real key press in that panel.

#include "AgentProcess.h"
#include "DesktopTestSupport.h"

#include "OptionsManager.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace corvane::test;
using namespace std::chrono_literals;

namespace {

TEST(DialogQuitProcessTest, CtrlQInTheScreenSharingPanelQuitsInOrder)
{
    DesktopTestRoot root;
    // An account stored past the first run's questions, and no VNC server: the
    // connect at start asks with the "Screen Sharing Not Running" panel.
    OptionsManager* om = OptionsManager::sharedOptionsManager();
    om->setUsername(QStringLiteral("alice@localhost"));
    om->setPassword(QStringLiteral("pw-Alice12"));
    om->setFirstRun(false);
    om->setDisplayed_jingle_0_6_19_notice(true);
    om->setHasAskedForAnalyticsPermissions(true);
    om->saveOptions();
    root.setScreenSharingRunning(false);
    XSession x(true, false);

    AgentRun run(x.env());
    run.start();
    const unsigned long panel = x.windowTitled("Screen Sharing Not Running");
    ASSERT_NE(panel, 0ul) << run.output() << x.describe();
    // Only the quit writes the settings from here on.
    ASSERT_TRUE(QFile::remove(root.settingsFile()));

    x.activate(panel);
    x.run({"xdotool", "key", "--clearmodifiers", "ctrl+q"});
    const std::string out = expectOrderlyQuit(*run.process, root.settingsFile());
    // The panel closed by the quit is no answer of the user's, and starts nothing.
    EXPECT_EQ(out.find("User chose to"), std::string::npos) << out;
    EXPECT_EQ(out.find("Attempting reconnect..."), std::string::npos) << out;
}

} // namespace
