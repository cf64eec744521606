// The stanzas the host writes: status presence, sign-in queries and the
// remote-control iqs, byte for byte as they go on the wire.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "StanzaTasks.h"
#include "StanzaTestSupport.h"
#include "statusintask.h"
#include "statusouttask.h"

namespace {

using buzz::XmlElement;
using corvane::test::stanzaFrom;
using corvane::test::wireText;

// The Translate functions hand back a raw XmlElement that the caller owns. Here it is freed once
// its wire text has been taken.
std::string wire(XmlElement* built)
{
    std::unique_ptr<XmlElement> owned(built);
    return wireText(owned.get());
}

// Every flag is true and every text is set, so all optional children are written. The hostname
// holds <, > and & to exercise escaping.
buzz::Status fullStatus()
{
    buzz::Status s;
    s.jid = buzz::Jid("alice@localhost/Corvane.LINUX.0123ABCD");
    s.available = s.capsMatched = s.isServer = s.isClient = true;
    s.sshEnabled = s.autoManageVNCPwd = s.encryptionEnabled = s.supportsDHAuthentication = true;
    // This text is expected on the wire as "Studio &lt;1&gt; &amp; co".
    s.hostname = "Studio <1> & co";
    s.ostype = "LINUX";
    s.servicename = "vnc";
    s.appname = "Corvane";
    s.version = "1.2.3";
    s.sshUsername = "alice";
    s.sshTunnelPort = "22";
    s.macUsername = "Alice Example";
    s.vncVersion = "RFB 003.008";
    s.osVersion = "1138";
    s.colorSettings = "ServerDecides";
    s.hostMacAddress = "00:11:22:33:44:55";
    s.routerMacAddress = "66:77:88:99:aa:bb";
    s.hostId = "H-42";
    s.resourceid = "0123ABCD";
    return s;
}

TEST(StatusPresence, FullRecordIsWrittenInOrderWithItsDeclarations)
{
    // The children come out in this fixed order. Each child declares xmlns="" so it leaves the
    // client namespace; the parse tests show that undeclared children are ignored. show offline,
    // invisible and priority -127 are written whatever the record says. capsMatched, needsUpgrade
    // and resourceid get no element here.
    EXPECT_EQ(wire(buzz::StatusOutTask::TranslateStatus(fullStatus())),
              "<presence>"
              "<nick xmlns=\"http://jabber.org/protocol/nick\">Studio &lt;1&gt; &amp; co</nick>"
              "<type xmlns=\"\">LINUX</type>"
              "<id xmlns=\"\">vnc</id>"
              "<server xmlns=\"\"/>"
              "<client xmlns=\"\"/>"
              "<show>offline</show>"
              "<invisible value=\"true\"/>"
              "<priority>-127</priority>"
              "<name xmlns=\"\">Corvane</name>"
              "<version xmlns=\"\">1.2.3</version>"
              "<ssh-enabled xmlns=\"\">true</ssh-enabled>"
              "<ssh-username xmlns=\"\">alice</ssh-username>"
              "<ssh-tunnelport xmlns=\"\">22</ssh-tunnelport>"
              "<supports-dh xmlns=\"\">true</supports-dh>"
              "<mac-username xmlns=\"\">Alice Example</mac-username>"
              "<vnc-version xmlns=\"\">RFB 003.008</vnc-version>"
              "<os-version xmlns=\"\">1138</os-version>"
              "<automanage-vnc xmlns=\"\">true</automanage-vnc>"
              "<encryption-enabled xmlns=\"\">true</encryption-enabled>"
              "<color-settings xmlns=\"\">ServerDecides</color-settings>"
              "<host-mac-address xmlns=\"\">00:11:22:33:44:55</host-mac-address>"
              "<router-mac-address xmlns=\"\">66:77:88:99:aa:bb</router-mac-address>"
              "<host-id xmlns=\"\">H-42</host-id>"
              "</presence>");
}

TEST(StatusPresence, OptionalChildrenFollowTheirFlags)
{
    // ssh-enabled and supports-dh stay false here, so the SSH username, tunnel port and
    // mac-username are dropped although set. color-settings and host-id are absent too, while the
    // empty vnc-version, os-version and both MAC addresses still appear as empty elements.
    buzz::Status s;
    s.available = true;
    s.sshUsername = "ignored";
    s.macUsername = "ignored";
    s.sshTunnelPort = "2222";
    EXPECT_EQ(wire(buzz::StatusOutTask::TranslateStatus(s)),
              "<presence>"
              "<nick xmlns=\"http://jabber.org/protocol/nick\"/>"
              "<type xmlns=\"\"/><id xmlns=\"\"/>"
              "<show>offline</show><invisible value=\"true\"/><priority>-127</priority>"
              "<name xmlns=\"\"/><version xmlns=\"\"/>"
              "<ssh-enabled xmlns=\"\">false</ssh-enabled>"
              "<supports-dh xmlns=\"\">false</supports-dh>"
              "<vnc-version xmlns=\"\"/><os-version xmlns=\"\"/>"
              "<automanage-vnc xmlns=\"\">false</automanage-vnc>"
              "<encryption-enabled xmlns=\"\">false</encryption-enabled>"
              "<host-mac-address xmlns=\"\"/><router-mac-address xmlns=\"\"/>"
              "</presence>");

    // An unavailable presence carries no children at all, even when built from a full record.
    buzz::Status gone = fullStatus();
    gone.available = false;
    EXPECT_EQ(wire(buzz::StatusOutTask::TranslateStatus(gone)), "<presence type=\"unavailable\"/>");
}

TEST(StatusPresence, SignInQueries)
{
    // The disco query takes its target and id from the arguments. The shared-status query takes
    // only a JID and comes out with the id "ss-1".
    EXPECT_EQ(wire(buzz::StatusOutTask::TranslateDiscoQuery(buzz::Jid("localhost"), "7")),
              "<iq type=\"get\" to=\"localhost\" id=\"7\">"
              "<query xmlns=\"http://jabber.org/protocol/disco#info\"/></iq>");
    EXPECT_EQ(wire(buzz::StatusOutTask::TranslateSharedStatusQuery(buzz::Jid("alice@localhost"))),
              "<iq type=\"get\" to=\"alice@localhost\" id=\"ss-1\">"
              "<query xmlns=\"google:shared-status\" version=\"2\"/></iq>");
}

// The written record reads back as itself, save the fields a presence does
// not carry; the written text parses as XML with namespaces (no element is
// bound to the reserved xmlns namespace, which a server would refuse).
TEST(StatusPresence, WrittenRecordReadsBackTheSame)
{
    buzz::Status s = fullStatus();
    std::unique_ptr<XmlElement> built(buzz::StatusOutTask::TranslateStatus(s));
    // The writer puts no from attribute on the presence, but the reader takes the JID from the
    // sender. The attribute is therefore added before reading back.
    built->SetAttr(buzz::QN_FROM, s.jid.Str());
    auto received = stanzaFrom(wireText(built.get()));
    ASSERT_TRUE(received);
    // The written text is parsed again through stanzaFrom, so the round trip also checks that the
    // namespaces survive serialization.
    buzz::Status back = buzz::StatusInTask::ParseStatus(received.get());
    s.capsMatched = false; // no entity-capabilities child is written
    // The parser never fills resourceid, and the parse tests expect it empty.
    s.resourceid.clear();
    // The two records are compared through the writer. Fields it does not write, such as the JID
    // and capsMatched, are checked on their own below.
    EXPECT_EQ(wireText(std::unique_ptr<XmlElement>(buzz::StatusOutTask::TranslateStatus(back)).get()),
              wireText(std::unique_ptr<XmlElement>(buzz::StatusOutTask::TranslateStatus(s)).get()));
    EXPECT_EQ(back.jid, s.jid);
    EXPECT_FALSE(back.capsMatched);
    EXPECT_FALSE(back.needsUpgrade);
}

struct OutCase {
    const char* name;
    // The build function returns an owned raw element, which wire() frees.
    std::function<XmlElement*()> build;
    const char* xml;
};

const buzz::Jid kPhone("alice@localhost/phone");

TEST(RemoteControlOut, EachRecordGivesItsIq)
{
    const OutCase cases[] = {
        {"available list",
         [] {
             // Each app is written as an available-app holding its id and display name, followed
             // by an app-list holding the id alone. An empty display name becomes an empty
             // element, and "a&b" is escaped.
             return buzz::AppListOutTask::TranslateAppList(
                 buzz::AvailableList{kPhone, {{"Text Editor", "text editor"}, {"", "a&b"}}}, "5");
         },
         "<iq type=\"set\" to=\"alice@localhost/phone\" id=\"5\">"
         "<available-app xmlns=\"\"><app-name xmlns=\"\">text editor</app-name>"
         "<app-display-name xmlns=\"\">Text Editor</app-display-name></available-app>"
         "<app-list xmlns=\"\">text editor</app-list>"
         "<available-app xmlns=\"\"><app-name xmlns=\"\">a&amp;b</app-name><app-display-name xmlns=\"\"/></available-app>"
         "<app-list xmlns=\"\">a&amp;b</app-list></iq>"},
        {"empty available list",
         [] { return buzz::AppListOutTask::TranslateAppList(buzz::AvailableList{kPhone, {}}, "5"); },
         "<iq type=\"set\" to=\"alice@localhost/phone\" id=\"5\"/>"},
        {"plain list",
         [] { return buzz::AppListOutTask::TranslateAppList(buzz::AppList{kPhone, {"one", "two"}}, "6"); },
         "<iq type=\"set\" to=\"alice@localhost/phone\" id=\"6\">"
         "<app-list xmlns=\"\">one</app-list><app-list xmlns=\"\">two</app-list></iq>"},
        {"active list",
         [] {
             // The ActiveList entry is given id first, then display name: "term" becomes app-name
             // and "Terminal" becomes app-display-name. AvailableList entries put the display name
             // first.
             return buzz::AppListOutTask::TranslateAppList(buzz::ActiveList{kPhone, {{"term", "Terminal"}}}, "7");
         },
         "<iq type=\"set\" to=\"alice@localhost/phone\" id=\"7\">"
         "<active-app xmlns=\"\"><app-name xmlns=\"\">term</app-name><app-display-name xmlns=\"\">Terminal</app-display-name>"
         "</active-app></iq>"},
        {"current application",
         [] {
             // The current application is written as its name and then its title, each as a plain
             // child.
             return buzz::CurrentAppOutTask::TranslateApp(buzz::CurrentApplication{kPhone, "Terminal", "~ - bash"},
                                                          "8");
         },
         "<iq type=\"set\" to=\"alice@localhost/phone\" id=\"8\">"
         "<current-app-name xmlns=\"\">Terminal</current-app-name>"
         "<current-app-title xmlns=\"\">~ - bash</current-app-title></iq>"},
        {"execute request",
         [] {
             return buzz::ExecuteRequestOutTask::TranslateExecuteRequest(buzz::ExecuteRequest{kPhone, "editor"},
                                                                          "9");
         },
         "<iq type=\"set\" to=\"alice@localhost/phone\" id=\"9\">"
         "<execute-request xmlns=\"\">editor</execute-request></iq>"},
        {"Wake-on-LAN, bare JID",
         [] {
             // A bare JID is used as the target as it stands. The next case shows that an empty
             // JID leaves out the to attribute altogether.
             return buzz::WolOutTask::TranslateWol(buzz::Wol{buzz::Jid("alice@localhost"), "00:11:22:33:44:55"},
                                                   "10");
         },
         "<iq type=\"set\" to=\"alice@localhost\" id=\"10\">"
         "<host-mac-address xmlns=\"\">00:11:22:33:44:55</host-mac-address></iq>"},
        {"Wake-on-LAN, no JID",
         [] { return buzz::WolOutTask::TranslateWol(buzz::Wol{buzz::Jid(), ""}, "11"); },
         "<iq type=\"set\" id=\"11\"><host-mac-address xmlns=\"\"/></iq>"},
    };
    for (const OutCase& c : cases) {
        // The trace names the case in any failure, since all cases share one EXPECT.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wire(c.build()), c.xml);
    }
}

} // namespace
