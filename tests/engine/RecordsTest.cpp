// Status and remote-control records: defaults and value semantics.
#include "AvailableList.h"
#include "CurrentApplication.h"
#include "executerequest.h"
#include "status.h"
#include "wol.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// A default Status must leave every listed flag false and every listed text empty; the one
// exception is the tunnel port, which holds the text "0".
TEST(Records, DefaultStatusIsEmptyExceptTheSshTunnelPort)
{
  const buzz::Status s;
  EXPECT_TRUE(s.jid.IsEmpty());
  // The braced list copies each flag's value, so only the fields named here are checked.
  for (bool flag : {s.available, s.capsMatched, s.isServer, s.isClient, s.needsUpgrade, s.sshEnabled,
                    s.autoManageVNCPwd, s.encryptionEnabled, s.supportsDHAuthentication})
    EXPECT_FALSE(flag);
  // Pointers keep the strings from being copied for the list, and streaming *t puts any unexpected
  // text into the failure message.
  for (const std::string* t : {&s.ostype, &s.servicename, &s.appname, &s.version, &s.sshUsername,
                               &s.hostname, &s.hostId, &s.resourceid, &s.colorSettings, &s.hostMacAddress,
                               &s.routerMacAddress, &s.vncVersion, &s.macUsername, &s.osVersion})
    EXPECT_TRUE(t->empty()) << *t;
  EXPECT_EQ(s.sshTunnelPort, "0");
}

TEST(Records, StatusCopyOwnsItsFieldsAfterTheSourceIsChangedAndGone)
{
  // The source lives on the heap so that reset() destroys it. A copy that still shared storage
  // with it would then read freed memory.
  auto src = std::make_unique<buzz::Status>();
  src->jid = buzz::Jid("me@example.org/Corvane.MAC.ABCDEF01");
  src->available = src->isServer = src->encryptionEnabled = true;
  src->hostname = "Studio";
  src->hostMacAddress = "00:11:22:33:44:55";
  src->sshTunnelPort = "22";

  // Both the copy constructor and copy assignment are exercised, and each is checked in the loop
  // below.
  buzz::Status copy(*src);
  buzz::Status assigned;
  assigned = *src;
  src->hostname = "changed";
  // Each change to the source would show up as "changed", 64 x's or the other JID in a copy that
  // shared its text.
  src->sshTunnelPort.assign(64, 'x');
  src->jid = buzz::Jid("other@example.org");
  src.reset();

  for (const buzz::Status* s : {&copy, &assigned}) {
    EXPECT_EQ(s->jid.Str(), "me@example.org/Corvane.MAC.ABCDEF01");
    EXPECT_TRUE(s->available && s->isServer && s->encryptionEnabled);
    // isClient was never set, so copying must not turn on flags the source left off.
    EXPECT_FALSE(s->isClient);
    EXPECT_EQ(s->hostname, "Studio");
    EXPECT_EQ(s->hostMacAddress, "00:11:22:33:44:55");
    EXPECT_EQ(s->sshTunnelPort, "22");
  }
}

TEST(Records, AvailableListCopyOwnsItsEntries)
{
  auto src = std::make_unique<buzz::AvailableList>();
  src->jid = buzz::Jid("me@example.org/phone");
  src->availableApps.push_back({"Text Editor", "text editor"});
  src->availableApps.push_back({"Terminal", "terminal"});

  const buzz::AvailableList copy = *src;
  src->availableApps[0].displayName = "changed";
  src->availableApps.clear();
  src.reset();

  // ASSERT stops the test before the indexing below could run past a shorter vector.
  ASSERT_EQ(copy.availableApps.size(), 2u);
  EXPECT_EQ(copy.availableApps[0].displayName, "Text Editor");
  EXPECT_EQ(copy.availableApps[0].appId, "text editor");
  EXPECT_EQ(copy.availableApps[1].displayName, "Terminal");
  EXPECT_EQ(copy.jid.Str(), "me@example.org/phone");
}

TEST(Records, RemoteControlRecordsDefaultEmptyAndCarryTextsUnchanged)
{
  EXPECT_TRUE(buzz::AvailableList().jid.IsEmpty());
  EXPECT_TRUE(buzz::AvailableList().availableApps.empty());
  EXPECT_TRUE(buzz::AppList().appNames.empty());
  EXPECT_TRUE(buzz::ActiveList().activeApps.empty());
  const buzz::CurrentApplication current;
  EXPECT_TRUE(current.jid.IsEmpty() && current.currentAppName.empty() && current.currentAppTitle.empty());
  const buzz::ExecuteRequest exec;
  EXPECT_TRUE(exec.jid.IsEmpty() && exec.requestText.empty());

  // Nothing is validated: a text that is no MAC address stays as it came.
  buzz::Wol wol{buzz::Jid("me@example.org/phone"), "00-11-22 not a mac"};
  // The copy is checked after the original's text is cleared, so it must own its MAC text.
  const buzz::Wol copy = wol;
  wol.targetMacAddress.clear();
  EXPECT_EQ(copy.targetMacAddress, "00-11-22 not a mac");
  EXPECT_EQ(copy.jid.Str(), "me@example.org/phone");
}

}  // namespace
