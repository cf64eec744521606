// The XMPP traffic record: real-looking client and server traffic in both
// directions, fed whole and in small pieces, against the lines it must give.
#include "XmppTrafficLog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Direction of a chunk: In chunks go to LogInput and Out chunks to LogOutput, and the expected
// lines carry the matching "In:" or "Out:" prefix.
enum Dir { In, Out };
struct Chunk {
  Dir dir;
  std::string bytes;
};

// The client's opening header with its XML declaration; the sign-in test sends it again without
// the declaration on each stream restart, as a client does.
const std::string kOutHeader =
    "<?xml version='1.0'?><stream:stream to='example.org' version='1.0' "
    "xmlns:stream='http://etherx.jabber.org/streams' xmlns='jabber:client'>";
// The server's opening header; the sign-in test repeats it whole, declaration included, after each
// restart.
const std::string kInHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' id='s1' from='example.org' version='1.0'>";
// base64 of "\0me\0s3cr3t-pw", what SASL PLAIN carries.
const std::string kPlainCredentials = "AG9bZDLlT0WwhY8apb==";

class TrafficLog : public ::testing::Test {
 protected:
  // Each line the log emits is appended to lines_, so tests compare that vector against expected
  // lines; lines_ is declared before log_, so it exists for as long as the callback can write to
  // it.
  TrafficLog() : log_([this](const std::string& line) { lines_.push_back(line); }) {}

  // Signs in as me@example.org and opens both streams, then forgets those lines.
  void SignIn() {
    // Reset sets the account's bare JID, which decides which addresses count as the account's own
    // and so whose stanzas are written whole.
    log_.Reset(buzz::Jid("me@example.org"));
    log_.LogOutput(kOutHeader.data(), int(kOutHeader.size()));
    log_.LogInput(kInHeader.data(), int(kInHeader.size()));
    // The stream header is emitted only with the first element after it, as
    // StreamHeaderStartsTheFirstLine shows; one empty element in each direction pushes both header
    // lines out so the clear below leaves the case's own lines only.
    const std::string flush = "<x/>";
    log_.LogOutput(flush.data(), int(flush.size()));
    log_.LogInput(flush.data(), int(flush.size()));
    lines_.clear();
  }

  // Feeds every chunk in pieces of at most `piece` bytes (0: whole).
  void Feed(const std::vector<Chunk>& traffic, size_t piece = 0) {
    // A step of 0 would never advance, so piece 0 becomes the chunk's whole size; an empty chunk
    // feeds nothing.
    for (const Chunk& c : traffic) {
      const size_t step = piece == 0 ? c.bytes.size() : piece;
      // With a 10-byte chunk and piece 3, this feeds 3, 3, 3 and then 1 byte, because substr stops
      // at the end of the string.
      for (size_t at = 0; at < c.bytes.size(); at += step) {
        const std::string part = c.bytes.substr(at, step);
        if (c.dir == In)
          log_.LogInput(part.data(), int(part.size()));
        else
          log_.LogOutput(part.data(), int(part.size()));
      }
    }
  }

  // Every emitted line, in order, including the "In:"/"Out:" prefix.
  std::vector<std::string> lines_;
  XmppTrafficLog log_;
};

// One table row: what names the case in failure messages, traffic is fed in order, and lines must
// match exactly, in count and order.
struct Case {
  const char* what;
  std::vector<Chunk> traffic;
  std::vector<std::string> lines;
};

// The table is built once, on the first call, and shared by every later run.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"outgoing SASL request is masked",
       {{Out, "<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>" + kPlainCredentials +
                  "</auth>"}},
       {R"(Out: <auth removed="true"></auth>)"}},
      {"auth element is masked coming in too, also with a prefix",
       {{In, "<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>" + kPlainCredentials + "</auth>"},
        {Out, "<sasl:auth xmlns:sasl='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>" +
                  kPlainCredentials + "</sasl:auth>"}},
       {R"(In: <auth removed="true"></auth>)", R"(Out: <sasl:auth removed="true"></sasl:auth>)"}},
      {"the rest of the SASL exchange is masked",
       {{In, "<challenge xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>cj1zZWNyZXQ=</challenge>"},
        {Out, "<response xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>Yz1iaXdz</response>"},
        {In, "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>dj1ybWY=</success>"}},
       {R"(In: <challenge removed="true"></challenge>)", R"(Out: <response removed="true"></response>)",
        R"(In: <success removed="true"></success>)"}},
      {"features: one line per element end at depth 4 or less",
       {{In, "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
             "<mechanism>PLAIN</mechanism></mechanisms></stream:features>"}},
       {R"(In: <stream:features><mechanisms xmlns="urn:ietf:params:xml:ns:xmpp-sasl"><mechanism>PLAIN</mechanism>)",
        "In: </mechanisms>", "In: </stream:features>"}},
      {"another account's presence keeps only its skeleton; the own account's is written whole",
       {{In, "<presence from='other@example.org/phone' to='me@example.org/Corvane.MAC.1'>"
             "<status>at the dentist</status><c xmlns='http://jabber.org/protocol/caps' node='n' ver='v'/>"
             "</presence>"
             "<presence from='me@example.org/Corvane.iPhone.2' to='me@example.org/Corvane.MAC.1'>"
             "<status>here</status></presence>"}},
       {R"(In: <presence removed="true"><status removed="true"></status>)",
        R"(In: <c removed="true"></c>)", "In: </presence>",
        R"(In: <presence from="me@example.org/Corvane.iPhone.2" to="me@example.org/Corvane.MAC.1"><status>here</status>)",
        "In: </presence>"}},
      {"the bare account JID makes an element foreign",
       {{Out, "<iq to='me@example.org' type='get' id='2'><query xmlns='jabber:iq:roster'/></iq>"}},
       {R"(Out: <iq removed="true"><query removed="true"></query>)", "Out: </iq>"}},
      {"the account's own address inside another account's resource or name is not the account's",
       {{In, "<message from='other@example.org/me@example.org/Corvane' to='me@example.org/Corvane.MAC.1'>"
             "<body>do not log me</body></message>"
             "<message from='xme@example.org/Corvane.iPhone.2' to='me@example.org/Corvane.MAC.1'>"
             "<body>nor me</body></message>"
             "<message from='me@example.org.evil/Corvane.iPhone.2'><body>nor me</body></message>"}},
       {R"(In: <message removed="true"><body removed="true"></body>)", "In: </message>",
        R"(In: <message removed="true"><body removed="true"></body>)", "In: </message>",
        R"(In: <message removed="true"><body removed="true"></body>)", "In: </message>"}},
      {"the account's own resources are matched as addresses: any case of name and domain",
       {{In, "<message from='Me@Example.ORG/Corvane.iPhone.2' to='me@example.org/Corvane.MAC.1'>"
             "<body>mine</body></message>"}},
       {R"(In: <message from="Me@Example.ORG/Corvane.iPhone.2" to="me@example.org/Corvane.MAC.1"><body>mine</body>)",
        "In: </message>"}},
      {"a third account inside a removed stanza does not end the removal",
       {{In, "<message from='other@example.org/pc' to='me@example.org/Corvane.MAC.1'>"
             "<x><item jid='third@example.net'/></x><body>do not log me</body></message>"}},
       {R"(In: <message removed="true"><x removed="true"><item removed="true"></item>)", "In: </x>",
        R"(In: <body removed="true"></body>)", "In: </message>"}},
      {"a stream header inside another account's stanza does not end the removal",
       {{In, "<message from='other@example.org/pc'><x><stream:stream xmlns:stream='http://etherx.jabber.org/streams'>"
             "<body>inner</body></stream:stream></x><body>after</body></message>"}},
       {R"(In: <message removed="true"><x removed="true"><stream:stream removed="true"><body removed="true"></body></stream:stream>)",
        "In: </x>", R"(In: <body removed="true"></body>)", "In: </message>"}},
      {"a stream header that closes itself leaves no gap for another account's stanza",
       {{In, "<stream:stream id='7'/>re<message from='other@example.org/pc'><body>do not log me</body></message>"}},
       {R"(In: <stream:stream id="7"></stream:stream>)", R"(In: re<message removed="true"><body removed="true"></body>)",
        "In: </message>"}},
      {"nor may a stream header inside that stanza end its removal",
       {{In, "<stream:stream id='7'/><message from='other@example.org/pc'><stream:stream>"
             "<body>do not log me</body></stream:stream></message>"}},
       {R"(In: <stream:stream id="7"></stream:stream>)",
        R"(In: <message removed="true"><stream:stream removed="true"><body removed="true"></body>)",
        "In: </stream:stream>", "In: </message>"}},
      {"an iq with several items: a line per item, then the child, then the iq",
       {{In, "<iq type='result' id='r1' to='me@example.org/Corvane.MAC.1'><query xmlns='jabber:iq:roster'>"
             "<item name='a'/><item name='b'/></query></iq>"}},
       {R"(In: <iq type="result" id="r1" to="me@example.org/Corvane.MAC.1"><query xmlns="jabber:iq:roster"><item name="a"></item>)",
        R"(In: <item name="b"></item>)", "In: </query>", "In: </iq>"}},
      {"values without @ never make an element foreign; entities come resolved",
       {{Out, "<message to='me@example.org/Corvane.iPhone.2' type='chat' xml:lang='en'>"
              "<body>fish &amp; chips &lt;3</body><thread>t&#64;1</thread></message>"}},
       {R"(Out: <message to="me@example.org/Corvane.iPhone.2" type="chat" xml:lang="en"><body>fish & chips <3</body>)",
        "Out: <thread>t@1</thread>", "Out: </message>"}},
      {"elements deeper than 4 stay in the buffer until a shallow end tag",
       {{In, "<iq type='set' id='s' from='me@example.org/Corvane.iPhone.2'><a><b><c>deep</c></b></a></iq>"}},
       {R"(In: <iq type="set" id="s" from="me@example.org/Corvane.iPhone.2"><a><b><c>deep</c></b>)", "In: </a>",
        "In: </iq>"}},
  };
  return cases;
}

// Each case runs whole and then in pieces of 1, 3 and 7 bytes, so tags, attribute values and
// entities are split across calls and the log must carry partial input over to the next call with
// the same result.
TEST_F(TrafficLog, TableOfTrafficWholeAndInPieces) {
  for (const Case& c : Cases()) {
    for (size_t piece : {size_t(0), size_t(1), size_t(3), size_t(7)}) {
      // A fresh sign-in before every run, so nothing buffered or silenced by the previous case or
      // piece size carries over.
      SignIn();
      Feed(c.traffic, piece);
      EXPECT_EQ(lines_, c.lines) << c.what << ", pieces of " << piece;
    }
  }
}

// Without SignIn's flush, the client's header is the start of the first line and is written
// together with the first element; single quotes come out as double quotes and the self-closing
// starttls as an open and a close tag.
TEST_F(TrafficLog, StreamHeaderStartsTheFirstLine) {
  log_.Reset(buzz::Jid("me@example.org"));
  Feed({{Out, kOutHeader + "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"}});
  EXPECT_EQ(lines_, std::vector<std::string>{
                        R"(Out: <stream:stream to="example.org" version="1.0" xmlns:stream="http://etherx.jabber.org/streams" xmlns="jabber:client"><starttls xmlns="urn:ietf:params:xml:ns:xmpp-tls"></starttls>)"});
}

// A complete sign-in fed in 5-byte pieces, through both stream restarts, checks that the encoded
// credentials never appear in any line.
TEST_F(TrafficLog, PasswordNeverReachesTheLogOnAWholeSignIn) {
  // No SignIn here, so the stream headers are still part of the lines checked below.
  log_.Reset(buzz::Jid("me@example.org"));
  // What a sign-in sends and receives, with the stream restarts after STARTTLS
  // and after SASL: the server repeats its XML declaration, the client does not.
  Feed({{Out, kOutHeader},
        {In, kInHeader + "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/>"
                         "</starttls></stream:features>"},
        {Out, "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"},
        {In, "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"},
        {Out, kOutHeader.substr(std::string("<?xml version='1.0'?>").size())},
        {In, kInHeader + "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
                         "<mechanism>PLAIN</mechanism></mechanisms></stream:features>"},
        {Out, "<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>" + kPlainCredentials + "</auth>"},
        {In, "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>"},
        {Out, kOutHeader.substr(std::string("<?xml version='1.0'?>").size())},
        {In, kInHeader + "<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></stream:features>"},
        {Out, "<iq type='set' id='1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><resource>Corvane.MAC.1"
              "</resource></bind></iq>"}},
       5);
  // Lines are joined with newlines so one search can span the end of one line and the start of the
  // next.
  std::string all;
  for (const std::string& l : lines_)
    all += l + "\n";
  // The first 8 characters of the encoded credentials stand for any part of them; none may appear
  // anywhere in the log.
  EXPECT_EQ(all.find(kPlainCredentials.substr(0, 8)), std::string::npos) << all;
  // The restarted client header has no element of its own, so it shares a line with the masked
  // auth element, and that line ends with it.
  EXPECT_NE(all.find(R"(xmlns="jabber:client"><auth removed="true"></auth>)" "\n"), std::string::npos) << all;
  EXPECT_NE(all.find(R"(In: <success removed="true"></success>)"), std::string::npos) << all;
  // Both restarted streams are counted from depth 1 again: a bind child gets its own line.
  EXPECT_NE(all.find("<bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\"></bind>\nIn: </stream:features>\n"),
            std::string::npos)
      << all;
  // The resource element ends at depth 4 and so ends its line; the bind end tag at depth 3 gets
  // its own line.
  EXPECT_NE(all.find("<resource>Corvane.MAC.1</resource>\nOut: </bind>\n"), std::string::npos) << all;
  // The last line is the iq end tag, so nothing of the sign-in is left waiting in the buffer.
  EXPECT_EQ(lines_.back(), "Out: </iq>");
}

// The stray "<" makes the incoming input unreadable: the rest of that direction, even the
// account's own presence, gives no lines, while outgoing traffic is still written.
TEST_F(TrafficLog, GarbageSilencesOnlyItsDirectionUntilTheNextSignIn) {
  SignIn();
  Feed({{In, "<presence><</presence>"}, {In, "<presence from='me@example.org/Corvane.a'/>"},
        {Out, "<presence type='unavailable'/>"}});
  EXPECT_EQ(lines_, std::vector<std::string>{R"(Out: <presence type="unavailable"></presence>)"});

  lines_.clear();
  // Signing in again resets the incoming direction, so its traffic is written again.
  SignIn();
  Feed({{In, "<presence type='unavailable'/>"}});
  EXPECT_EQ(lines_, std::vector<std::string>{R"(In: <presence type="unavailable"></presence>)"});
}

// Before any Reset and after Release the log has no parser: each call gives only a byte count
// behind "Out*" or "In*", so the credentials can't show up.
TEST_F(TrafficLog, WithoutAParserOnlyByteCountsAreLogged) {
  const std::string auth = "<auth mechanism='PLAIN'>" + kPlainCredentials + "</auth>";
  // The outgoing count comes from auth's length so it follows any change to that string;
  // "<success/>" is 10 bytes.
  const std::vector<std::string> expected = {"Out* [" + std::to_string(auth.size()) + " bytes]",
                                             "In* [10 bytes]"};
  Feed({{Out, auth}, {In, "<success/>"}});  // before any sign-in
  EXPECT_EQ(lines_, expected);
  SignIn();
  log_.Release();  // sign-out
  Feed({{Out, auth}, {In, "<success/>"}});
  EXPECT_EQ(lines_, expected);
}

}  // namespace
