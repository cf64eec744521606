// The stanzas the host reads: which presences and iqs the in tasks claim,
// what records they give, and that hostile input gives defaults or nothing.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "JingleConstants.h"
#include "StanzaTasks.h"
#include "StanzaTestSupport.h"

namespace {

using buzz::XmlElement;
using corvane::test::stanzaFrom;

// On failure the EXPECT records the XML and a null pointer is still returned, so each caller adds
// its own ASSERT before using it.
std::unique_ptr<XmlElement> parsed(const std::string& xml)
{
    auto stanza = stanzaFrom(xml);
    EXPECT_TRUE(stanza) << xml;
    return stanza;
}

// Only a caps child whose node is CorvaneCapsNode() sets capsMatched. The case with "other-node"
// shows that another node is ignored.
std::string caps(const std::string& node)
{
    return "<c xmlns='http://jabber.org/protocol/caps' node='" + node + "' ver='1'/>";
}

struct PresenceCase {
    std::string xml;
    // The expectation starts from a default Status and changes only the fields this case should
    // set, so everything else must stay at its default.
    std::function<void(buzz::Status&)> expect; // applied to a default record
};

TEST(StatusIn, PresencesGiveTheirRecords)
{
    const std::string from = " from='alice@localhost/phone'";
    const std::vector<PresenceCase> cases = {
        {"<presence" + from + "/>",
         [](buzz::Status& s) {
             // The smallest presence, with only a sender and no type, gives an available record
             // with the sender's JID.
             s.jid = buzz::Jid("alice@localhost/phone");
             s.available = true;
         }},
        {"<presence type='unavailable'" + from + "><server xmlns=''/><name xmlns=''>App</name>" +
             caps(buzz::CorvaneCapsNode()) + "</presence>",
         [](buzz::Status& s) { s.jid = buzz::Jid("alice@localhost/phone"); }},
        {"<presence" + from + ">" + caps(buzz::CorvaneCapsNode()) +
             "<nick xmlns='http://jabber.org/protocol/nick'>Desk</nick><type xmlns=''>LINUX</type>"
             "<id xmlns=''>vnc</id><client xmlns=''/><ssh-enabled xmlns=''>true</ssh-enabled>"
             "<ssh-username xmlns=''>al</ssh-username><ssh-tunnelport xmlns=''>2222</ssh-tunnelport>"
             "<supports-dh xmlns=''>true</supports-dh><mac-username xmlns=''>Al Ice</mac-username>"
             "<os-version xmlns=''>1138</os-version><vnc-version xmlns=''>RFB 003.889</vnc-version>"
             "<automanage-vnc xmlns=''>true</automanage-vnc><encryption-enabled xmlns=''>true</encryption-enabled>"
             "<color-settings xmlns=''>Full</color-settings><host-mac-address xmlns=''>m1</host-mac-address>"
             "<router-mac-address xmlns=''>m2</router-mac-address><name xmlns=''>App</name>"
             "<version xmlns=''>2.0</version><host-id xmlns=''>H1</host-id></presence>",
         [](buzz::Status& s) {
             // There is no server child in this case, so isServer stays false while client sets
             // isClient.
             s.jid = buzz::Jid("alice@localhost/phone");
             s.available = s.capsMatched = s.isClient = s.sshEnabled = s.supportsDHAuthentication = true;
             s.autoManageVNCPwd = s.encryptionEnabled = true;
             s.hostname = "Desk";
             s.ostype = "LINUX";
             s.servicename = "vnc";
             s.sshUsername = "al";
             s.sshTunnelPort = "2222";
             s.macUsername = "Al Ice";
             s.osVersion = "1138";
             s.vncVersion = "RFB 003.889";
             s.colorSettings = "Full";
             s.hostMacAddress = "m1";
             s.routerMacAddress = "m2";
             s.appname = "App";
             s.version = "2.0";
             s.hostId = "H1";
         }},
        // Flags are the exact text "true"; the SSH and DH details hang on theirs.
        {"<presence" + from + "><ssh-enabled xmlns=''>TRUE</ssh-enabled><ssh-username xmlns=''>al</ssh-username>"
             "<ssh-tunnelport xmlns=''>2222</ssh-tunnelport><supports-dh xmlns=''>1</supports-dh>"
             "<mac-username xmlns=''>Al</mac-username><automanage-vnc xmlns=''>True</automanage-vnc>"
             "<encryption-enabled xmlns=''> true</encryption-enabled></presence>",
         [](buzz::Status& s) {
             // "TRUE", "1", "True" and " true" all read as false. Because ssh-enabled is false,
             // the username and tunnel port are not taken, and the port keeps its default "0". The
             // same goes for mac-username while supports-dh is false.
             s.jid = buzz::Jid("alice@localhost/phone");
             s.available = true;
         }},
        {"<presence" + from + "><ssh-enabled xmlns=''>true</ssh-enabled></presence>",
         [](buzz::Status& s) {
             // ssh-enabled alone turns on sshEnabled; the username stays empty and the port stays
             // "0".
             s.jid = buzz::Jid("alice@localhost/phone");
             s.available = s.sshEnabled = true;
         }},
        // Children that inherit the client namespace are someone else's.
        {"<presence" + from + "><server/><client/><name>App</name><ssh-enabled>true</ssh-enabled>" +
             caps("other-node") + "</presence>",
         [](buzz::Status& s) {
             s.jid = buzz::Jid("alice@localhost/phone");
             s.available = true;
         }},
        {"<presence" + from + "><server xmlns=''/></presence>",
         [](buzz::Status& s) {
             // An empty-namespace server child alone sets isServer.
             s.jid = buzz::Jid("alice@localhost/phone");
             s.available = s.isServer = true;
         }},
        {"<presence from='alice@localhost/Corvane.prc.1'/>",
         [](buzz::Status& s) {
             // Without any server child, this resource alone makes the record a server.
             s.jid = buzz::Jid("alice@localhost/Corvane.prc.1");
             s.available = s.isServer = true;
         }},
        {"<presence from='srv_vnc@localhost/x'/>",
         [](buzz::Status& s) {
             // The node srv_vnc gives a server that needs an upgrade, whatever the resource.
             s.jid = buzz::Jid("srv_vnc@localhost/x");
             s.available = s.isServer = s.needsUpgrade = true;
         }},
        // Mixed content or nested elements read as empty; the first of a name counts.
        {"<presence" + from + "><name xmlns=''>a<b/>c</name><version xmlns=''><v>1</v></version>"
             "<host-id xmlns=''>first</host-id><host-id xmlns=''>second</host-id></presence>",
         [](buzz::Status& s) {
             s.jid = buzz::Jid("alice@localhost/phone");
             s.available = true;
             s.hostId = "first";
         }},
        // No usable sender: still a record, with an empty JID.
        {"<presence from='@@bad/'><name xmlns=''>App</name></presence>",
         [](buzz::Status& s) {
             // An unusable from attribute is not a reason to drop the stanza: the record is still
             // available and keeps its other fields.
             s.available = true;
             s.appname = "App";
         }},
    };
    for (const PresenceCase& c : cases) {
        SCOPED_TRACE(c.xml);
        auto stanza = parsed(c.xml);
        ASSERT_TRUE(stanza);
        // Every case must first be claimed, so the expectations only cover stanzas the in task
        // would hand on.
        ASSERT_TRUE(buzz::StatusInTask::IsStatusPresence(stanza.get()));
        buzz::Status want;
        c.expect(want);
        buzz::Status got = buzz::StatusInTask::ParseStatus(stanza.get());
        // Compare through the writer, which shows every carried field, plus the rest.
        std::unique_ptr<XmlElement> w(buzz::StatusOutTask::TranslateStatus(want));
        std::unique_ptr<XmlElement> g(buzz::StatusOutTask::TranslateStatus(got));
        // The writer shows every field it carries. The explicit checks below cover what it leaves
        // out: the JID, availability, caps, upgrade, and the SSH and mac texts hidden while their
        // flags are false.
        EXPECT_EQ(g->Str(), w->Str());
        EXPECT_EQ(got.jid.Str(), want.jid.Str());
        EXPECT_EQ(got.available, want.available);
        EXPECT_EQ(got.capsMatched, want.capsMatched);
        EXPECT_EQ(got.needsUpgrade, want.needsUpgrade);
        EXPECT_EQ(got.sshUsername, want.sshUsername);
        EXPECT_EQ(got.sshTunnelPort, want.sshTunnelPort);
        EXPECT_EQ(got.macUsername, want.macUsername);
        // The parser never fills resourceid, whatever the presence holds.
        EXPECT_EQ(got.resourceid, "");
    }
}

TEST(StatusIn, OnlyAvailableAndUnavailablePresencesAreClaimed)
{
    // Only a missing type or the exact text "unavailable" is claimed, so case matters and an empty
    // type fails. A presence in jabber:server, and any other stanza kind, is refused.
    const std::pair<std::string, bool> cases[] = {
        {"<presence/>", true},
        {"<presence type='unavailable'/>", true},
        {"<presence type='probe'/>", false},
        {"<presence type='subscribe'/>", false},
        {"<presence type='subscribed'/>", false},
        {"<presence type='unsubscribe'/>", false},
        {"<presence type='unsubscribed'/>", false},
        {"<presence type='error'/>", false},
        {"<presence type='Unavailable'/>", false},
        {"<presence type=''/>", false},
        {"<presence xmlns='jabber:server'/>", false},
        {"<message><body>hi</body></message>", false},
        {"<iq type='set'><server xmlns=''/></iq>", false},
    };
    for (const auto& [xml, claimed] : cases) {
        auto stanza = parsed(xml);
        ASSERT_TRUE(stanza);
        EXPECT_EQ(buzz::StatusInTask::IsStatusPresence(stanza.get()), claimed) << xml;
    }
}

// One claim rule per in task, told by its key child.
struct InTask {
    // The name of the top child that marks the request. It also stands in for the K placeholder in
    // the shapes below.
    const char* key;
    bool (*claims)(const XmlElement*);
};
// The table covers the four request in tasks; each entry gives its claim function.
const InTask kInTasks[] = {
    {"host-mac-address", &buzz::WolInTask::IsWolRequest},
    {"available-app", &buzz::AppListInTask::IsAppList},
    {"current-app-name", &buzz::CurrentAppInTask::IsCurrentApp},
    {"execute-request", &buzz::ExecuteRequestInTask::IsExecuteRequest},
};

TEST(RemoteControlIn, RequestsAreClaimedOnlyAsSetIqsWithTheKeyChildOnTop)
{
    // An iq with no type is claimed like a set, and the key child need not come first. The key
    // must have the empty namespace and sit directly under the iq. A type in upper case, an
    // inherited or other namespace, nesting, and a message or presence are all refused.
    const std::pair<std::string, bool> shapes[] = {
        {"<iq type='set' id='1'><K xmlns=''>x</K></iq>", true},
        {"<iq id='1'><K xmlns=''>x</K></iq>", true},
        {"<iq type='set' id='1'><other xmlns=''/><K xmlns=''/></iq>", true},
        {"<iq type='get' id='1'><K xmlns=''>x</K></iq>", false},
        {"<iq type='result' id='1'><K xmlns=''>x</K></iq>", false},
        {"<iq type='error' id='1'><K xmlns=''>x</K></iq>", false},
        {"<iq type='SET' id='1'><K xmlns=''>x</K></iq>", false},
        {"<iq type='set' id='1'><K>x</K></iq>", false},
        {"<iq type='set' id='1'><K xmlns='urn:other'>x</K></iq>", false},
        {"<iq type='set' id='1'><wrap xmlns=''><K xmlns=''>x</K></wrap></iq>", false},
        {"<iq type='set' id='1'/>", false},
        {"<message type='set'><K xmlns=''>x</K></message>", false},
        {"<presence><K xmlns=''>x</K></presence>", false},
    };
    for (const InTask& task : kInTasks) {
        for (const auto& [shape, claimed] : shapes) {
            std::string xml = shape;
            // Every K is replaced, each search starting again from the beginning. The keys are
            // lower case, so no new K appears and the loop ends.
            for (size_t at; (at = xml.find('K')) != std::string::npos;)
                xml.replace(at, 1, task.key);
            auto stanza = parsed(xml);
            ASSERT_TRUE(stanza);
            EXPECT_EQ(task.claims(stanza.get()), claimed) << xml;
            // No task claims another's key.
            for (const InTask& other : kInTasks) {
                // The address comparison skips the task itself, so each shape is tested against
                // the three other claim rules.
                if (&other != &task) {
                    EXPECT_FALSE(other.claims(stanza.get())) << other.key << " " << xml;
                }
            }
        }
    }
}

const buzz::Jid kOwn("alice@localhost/Corvane.LINUX.0123ABCD");

TEST(RemoteControlIn, OnlyTheAccountsOwnResourcesAreHeard)
{
    // A sender is heard only when its bare JID equals that of kOwn. Any resource of the account is
    // heard, as is the bare JID itself. Other nodes or domains, a bare domain, an unparsable JID,
    // an empty from and a missing from are all refused.
    const std::pair<std::string, bool> senders[] = {
        {" from='alice@localhost/phone'", true},
        {" from='alice@localhost/Corvane.LINUX.0123ABCD'", true},
        {" from='alice@localhost'", true},
        {" from='bob@localhost/phone'", false},
        {" from='alice@elsewhere/phone'", false},
        {" from='localhost'", false},
        {" from='alice@@localhost/x'", false},
        {" from=''", false},
        {"", false},
    };
    for (const auto& [from, heard] : senders) {
        SCOPED_TRACE(from);
        auto wol = parsed("<iq type='set'" + from + "><host-mac-address xmlns=''>m</host-mac-address></iq>");
        auto apps = parsed("<iq type='set'" + from + "><available-app xmlns=''/></iq>");
        auto cur = parsed("<iq type='set'" + from + "><current-app-name xmlns=''>c</current-app-name></iq>");
        auto exe = parsed("<iq type='set'" + from + "><execute-request xmlns=''>e</execute-request></iq>");
        auto w = buzz::WolInTask::ParseWol(wol.get(), kOwn);
        auto a = buzz::AppListInTask::ParseAppList(apps.get(), kOwn);
        auto c = buzz::CurrentAppInTask::ParseCurrentApp(cur.get(), kOwn);
        auto e = buzz::ExecuteRequestInTask::ParseExecuteRequest(exe.get(), kOwn);
        EXPECT_EQ(w.has_value(), heard);
        EXPECT_EQ(a.has_value(), heard);
        EXPECT_EQ(c.has_value(), heard);
        EXPECT_EQ(e.has_value(), heard);
        if (heard) {
            // The expected JID is built from the same from attribute, so the record must carry the
            // full sender, resource included.
            const std::string sender = buzz::Jid(wol->Attr(buzz::QN_FROM)).Str();
            EXPECT_EQ(w->jid.Str(), sender);
            EXPECT_EQ(a->jid.Str(), sender);
            EXPECT_EQ(c->jid.Str(), sender);
            EXPECT_EQ(e->jid.Str(), sender);
        }
    }
    // Without an own JID (not signed in) nobody is heard.
    auto exe = parsed("<iq type='set' from='alice@localhost/p'><execute-request xmlns=''>e</execute-request></iq>");
    // An empty own JID matches no sender, so even the account's own resource is refused.
    EXPECT_FALSE(buzz::ExecuteRequestInTask::ParseExecuteRequest(exe.get(), buzz::Jid()));
}

TEST(RemoteControlIn, RecordsCarryTheirFields)
{
    const std::string from = " from='alice@localhost/phone'";
    auto apps = parsed("<iq type='set'" + from +
                       "><available-app xmlns=''><app-name xmlns=''>ed</app-name>"
                       "<app-display-name xmlns=''>Editor</app-display-name></available-app>"
                       "<app-list xmlns=''>ed</app-list>"
                       "<available-app xmlns=''><app-display-name xmlns=''>No Id</app-display-name></available-app>"
                       "<available-app xmlns=''><app-name xmlns=''>noname</app-name><app-name xmlns=''>2nd</app-name>"
                       "</available-app><available-app xmlns=''><app-name>inherits</app-name>"
                       "<app-display-name xmlns=''>a<i/>b</app-display-name></available-app></iq>");
    auto list = buzz::AppListInTask::ParseAppList(apps.get(), kOwn);
    ASSERT_TRUE(list);
    // The four available-app children give four entries; the app-list child adds none. The third
    // entry keeps its first app-name, and the fourth's mixed-content display name reads as empty.
    ASSERT_EQ(list->availableApps.size(), 4u);
    // Inside a declared "available-app" the empty namespace is the default,
    // so its children need no declaration of their own.
    const std::pair<const char*, const char*> want[] = {
        {"ed", "Editor"}, {"", "No Id"}, {"noname", ""}, {"inherits", ""}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(list->availableApps[i].appId, want[i].first) << i;
        EXPECT_EQ(list->availableApps[i].displayName, want[i].second) << i;
    }

    // The iq has no type and is still parsed. The missing title gives an empty string.
    auto cur = parsed("<iq" + from + "><current-app-name xmlns=''>Term</current-app-name></iq>");
    auto app = buzz::CurrentAppInTask::ParseCurrentApp(cur.get(), kOwn);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->currentAppName, "Term");
    EXPECT_EQ(app->currentAppTitle, "");

    auto exe = parsed("<iq type='set'" + from +
                      "><execute-request xmlns=''>first &amp; one</execute-request>"
                      "<execute-request xmlns=''>second</execute-request></iq>");
    auto req = buzz::ExecuteRequestInTask::ParseExecuteRequest(exe.get(), kOwn);
    ASSERT_TRUE(req);
    // The entity is decoded, and only the first execute-request counts.
    EXPECT_EQ(req->requestText, "first & one");

    // The MAC text is carried as it came; whoever sends the packet checks it.
    auto wol = parsed("<iq type='set'" + from + "><host-mac-address xmlns=''>not a mac</host-mac-address></iq>");
    auto w = buzz::WolInTask::ParseWol(wol.get(), kOwn);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->targetMacAddress, "not a mac");
}

// Every parser over one stanza; none may crash or read out of bounds.
void parseEverything(const XmlElement* stanza)
{
    // Results are thrown away: the only requirement is that each parser returns without crashing
    // on the stanza.
    buzz::StatusInTask::IsStatusPresence(stanza);
    (void)buzz::StatusInTask::ParseStatus(stanza);
    buzz::WolInTask::IsWolRequest(stanza);
    (void)buzz::WolInTask::ParseWol(stanza, kOwn);
    buzz::AppListInTask::IsAppList(stanza);
    (void)buzz::AppListInTask::ParseAppList(stanza, kOwn);
    buzz::CurrentAppInTask::IsCurrentApp(stanza);
    (void)buzz::CurrentAppInTask::ParseCurrentApp(stanza, kOwn);
    buzz::ExecuteRequestInTask::IsExecuteRequest(stanza);
    (void)buzz::ExecuteRequestInTask::ParseExecuteRequest(stanza, kOwn);
}

TEST(StanzaBadInput, DeepNestingAndHugeTextsGiveDefaultsOrAreDropped)
{
    // The stream parser stops at 128 levels; a tree built here goes far deeper,
    // below a presence and below a request iq's key child.
    for (const char* top : {"presence", "iq"}) {
        // The tree is built by hand so that it can go past the parser's depth limit. Its depth is
        // 10000 levels below the key child.
        auto stanza = std::make_unique<XmlElement>(buzz::QName(buzz::NS_CLIENT, top));
        stanza->SetAttr(buzz::QN_FROM, "alice@localhost/deep");
        auto* key = new XmlElement(buzz::QN_CORVANE_EXECUTEREQUEST, true);
        stanza->AddElement(key);
        XmlElement* at = key;
        for (int i = 0; i < 10000; ++i) {
            auto* child = new XmlElement(buzz::QName(buzz::NS_EMPTY, "d"));
            at->AddElement(child);
            at = child;
        }
        at->AddText("bottom");
        parseEverything(stanza.get());
        // Only the iq is claimed, yet the parse below still gives a record under a presence. It is
        // not gated by the claim, and the key's content is nested rather than text, so the request
        // text is empty.
        EXPECT_EQ(buzz::ExecuteRequestInTask::IsExecuteRequest(stanza.get()), std::string(top) == "iq");
        auto req = buzz::ExecuteRequestInTask::ParseExecuteRequest(stanza.get(), kOwn);
        ASSERT_TRUE(req);
        EXPECT_EQ(req->requestText, "");
    }
    // 120 levels stay within the stream parser's limit, so this text parses and is run through
    // every parser.
    std::string nested = "<iq type='set' from='alice@localhost/p'><execute-request xmlns=''>";
    for (int i = 0; i < 120; ++i)
        nested += "<n>";
    for (int i = 0; i < 120; ++i)
        nested += "</n>";
    auto nestedIq = parsed(nested + "</execute-request></iq>");
    ASSERT_TRUE(nestedIq);
    parseEverything(nestedIq.get());

    // Just under the stream's 1 MiB stanza limit.
    const std::string huge(480 << 10, 'x');
    // Two texts of 491520 characters and a 2000-character resource add up to under 1048576 bytes.
    auto presence = parsed("<presence from='alice@localhost/" + std::string(2000, 'r') + "'><name xmlns=''>" + huge +
                           "</name><ssh-enabled xmlns=''>" + huge + "</ssh-enabled></presence>");
    ASSERT_TRUE(presence);
    buzz::Status s = buzz::StatusInTask::ParseStatus(presence.get());
    // The long name is kept whole. The long ssh-enabled text is not "true", so the flag stays
    // false.
    EXPECT_EQ(s.appname.size(), huge.size());
    EXPECT_FALSE(s.sshEnabled);
    parseEverything(presence.get());

    for (const char* garbage : {
             "<presence from='\xff\xfe@localhost/\x01'/>",
             "<presence from='alice@localhost/' type='unavailable'><nick/></presence>",
             "<iq from='alice@localhost/p' type='set' xmlns:x='urn:x'><x:host-mac-address/>"
             "<host-mac-address xmlns=''><b>1</b>2</host-mac-address></iq>",
             "<presence from='a@b/c'><c xmlns='http://jabber.org/protocol/caps'/><priority>junk</priority></presence>",
         }) {
        auto stanza = stanzaFrom(garbage);
        // Some of these texts may be refused by the stream parser. Only those it accepts are run
        // through every parser.
        if (stanza)
            parseEverything(stanza.get());
    }
}

} // namespace
