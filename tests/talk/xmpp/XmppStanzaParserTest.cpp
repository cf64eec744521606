/*
 * Tests a parser that turns a byte stream into handler calls: one for the stream's opening
 * element, one per complete top-level stanza, one for the stream's end and one for an error.
 * Recorder logs each call as a string, in order, so every test checks the exact sequence of
 * events. The tests cover input fed one byte at a time, stanzas printed alone, Reset called from
 * inside a handler, size limits and malformed input.
 */
#include "talk/xmpp/xmppstanzaparser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "talk/xmpp/constants.h"
#include "talk/xmpp/xmlelement.h"

namespace {

// Turns each callback into a string in arrival order. If reset_on_stanza is true, parser must
// already point at the parser that is calling it, because Stanza calls Reset on it from inside the
// callback.
struct Recorder : buzz::XmppStanzaParseHandler {
  std::vector<std::string> events;
  buzz::XmppStanzaParser* parser = nullptr;
  bool reset_on_stanza = false;
  void StartStream(const buzz::XmlElement* stream) override {
    events.push_back("start " + stream->Name().Merged() + " id=" + stream->Attr(buzz::QN_ID));
  }
  void Stanza(const buzz::XmlElement* stanza) override {
    events.push_back(stanza->Str());
    if (reset_on_stanza) parser->Reset();
  }
  void EndStream() override { events.push_back("end"); }
  void XmlError(int code) override { events.push_back("error " + std::to_string(code)); }
};

const char kHeader[] =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' id='s1' version='1.0'>";

TEST(XmppStanzaParserTest, SplitsStanzasFedByteByByte) {
  Recorder r;
  buzz::XmppStanzaParser parser(&r);
  std::string input = std::string(kHeader) +
                      "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/></stream:features>"
                      " \n<message to='a@b'><body>hi &amp; bye</body></message></stream:stream>";
  // Feeding one byte per call means the parser must hold partial names, attributes and the &amp;
  // entity across calls. The whitespace between stanzas yields no event, so only four events
  // appear: start, features, message and end.
  for (char c : input) ASSERT_TRUE(parser.Parse(&c, 1));
  ASSERT_EQ(4u, r.events.size());
  EXPECT_EQ("start http://etherx.jabber.org/streams:stream id=s1", r.events[0]);
  EXPECT_EQ(
      "<features xmlns=\"http://etherx.jabber.org/streams\">"
      "<starttls xmlns=\"urn:ietf:params:xml:ns:xmpp-tls\"/></features>",
      r.events[1]);
  // The stream's default namespace is written onto the stanza as xmlns, and the ampersand is
  // escaped again when printed.
  EXPECT_EQ("<message xmlns=\"jabber:client\" to=\"a@b\"><body>hi &amp; bye</body></message>", r.events[2]);
  EXPECT_EQ("end", r.events[3]);
}

TEST(XmppStanzaParserTest, StanzasPrintAloneAndParseBackUnchanged) {
  // Namespaces declared on the stream (a prefix for an attribute, the
  // default for the stanza) are declared again on the stanza printed alone.
  Recorder r;
  buzz::XmppStanzaParser parser(&r);
  std::string input =
      "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
      "xmlns:p='urn:p' version='1.0'><message from='a@b' p:a='9'><p:x p:y='1' xmlns:q='urn:q'>"
      "<q:z/></p:x></message>";
  ASSERT_TRUE(parser.Parse(input.data(), input.size()));
  ASSERT_EQ(2u, r.events.size());
  const std::string& printed = r.events[1];
  // The stream's prefix p is renamed ns1 when declared on the stanza, while q, declared on the
  // child itself, keeps its name and stays where it was.
  EXPECT_EQ(
      "<message xmlns=\"jabber:client\" xmlns:ns1=\"urn:p\" from=\"a@b\" ns1:a=\"9\">"
      "<ns1:x xmlns:q=\"urn:q\" ns1:y=\"1\"><q:z/></ns1:x></message>",
      printed);
  // Parsing the printed text and printing it again must give the same string.
  std::unique_ptr<buzz::XmlElement> again(buzz::XmlElement::ForStr(printed));
  ASSERT_TRUE(again);
  EXPECT_EQ(printed, again->Str());
}

TEST(XmppStanzaParserTest, ResetInsideHandlerStartsANewStream) {
  Recorder r;
  buzz::XmppStanzaParser parser(&r);
  r.parser = &parser;
  r.reset_on_stanza = true;
  // Whatever follows the stanza in the same chunk belongs to the old stream.
  std::string first = std::string(kHeader) + "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/><junk";
  // Reset runs inside the proceed callback, so the trailing "<junk" is dropped rather than
  // reported, and Parse still returns true. That leaves two events from this chunk and two from
  // the next.
  ASSERT_TRUE(parser.Parse(first.data(), first.size()));
  r.reset_on_stanza = false;
  std::string second = std::string(kHeader) + "<iq type='result' id='1'/>";
  ASSERT_TRUE(parser.Parse(second.data(), second.size()));
  ASSERT_EQ(4u, r.events.size());
  EXPECT_EQ("start http://etherx.jabber.org/streams:stream id=s1", r.events[2]);
  EXPECT_EQ("<iq xmlns=\"jabber:client\" type=\"result\" id=\"1\"/>", r.events[3]);
}

TEST(XmppStanzaParserTest, OversizedStanzaIsAnErrorWithBoundedBuffering) {
  struct Case {
    const char* name;
    std::string open, filler_unit, close;
    size_t max_fed;
  };
  const size_t limit = buzz::XmppStanzaParser::kDefaultMaxStanzaBytes;
  const Case cases[] = {
      {"text", "<message><body>", "0123456789abcdef", "</body></message>", limit * 2 + 65536},
      {"attribute", "<message to='", "0123456789abcdef", "'/>", limit * 2 + 65536},
      {"children", "<message>", "<b>0123456789</b>", "</message>", limit * 2 + 65536},
      // Each element costs its memory, not just its name: a flood of empty
      // elements ends after a small fraction of the limit on the wire.
      {"empty elements", "<message>", "<a/>", "</message>", limit / 16},
      {"empty elements with an attribute", "<message>", "<a b=''/>", "</message>", limit / 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    buzz::XmppStanzaParser parser(&r);
    ASSERT_TRUE(parser.Parse(kHeader, sizeof(kHeader) - 1));
    ASSERT_TRUE(parser.Parse(c.open.data(), c.open.size()));
    std::string chunk;
    // Each read is 256 filler units, for example 256 × 16 = 4096 bytes for "text" and 256 × 4 =
    // 1024 bytes for "<a/>".
    for (int i = 0; i < 256; ++i) chunk += c.filler_unit;  // 4 KiB and more per read
    size_t fed = 0;
    bool ok = true;
    // 10 MB offered; the parser must give up soon after its limit.
    while (ok && fed < 10u * 1024 * 1024) {
      ok = parser.Parse(chunk.data(), chunk.size());
      fed += chunk.size();
    }
    EXPECT_FALSE(ok);
    // fed includes the chunk whose Parse call failed. So the bound is how far past its limit the
    // parser may read before it reports ERROR_TOO_LARGE.
    EXPECT_LT(fed, c.max_fed);
    ASSERT_EQ(2u, r.events.size());
    EXPECT_EQ("error " + std::to_string(buzz::XmlParser::ERROR_TOO_LARGE), r.events[1]);
    // Nothing more after the error.
    EXPECT_FALSE(parser.Parse(c.close.data(), c.close.size()));
    EXPECT_EQ(2u, r.events.size());
  }
}

TEST(XmppStanzaParserTest, MalformedInputIsOneError) {
  const char* bad[] = {
      "<message><body></message>",
      "<message to='a' to='b'/>",
      "<x:message/>",
      "<message>\x01</message>",
      "<message>\xff\xfe</message>",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    Recorder r;
    buzz::XmppStanzaParser parser(&r);
    // The trailing "<iq/>" checks that parsing stops at the first error, so only the start event
    // and one error are recorded.
    std::string input = std::string(kHeader) + text + "<iq/>";
    EXPECT_FALSE(parser.Parse(input.data(), input.size()));
    ASSERT_EQ(2u, r.events.size());
    EXPECT_EQ(0u, r.events[1].find("error "));
  }
  Recorder r;
  buzz::XmppStanzaParser parser(&r);
  // A DOCTYPE before the stream fails at once with ERROR_DOCTYPE, with no start event before it.
  std::string dtd = "<!DOCTYPE stream [<!ENTITY a 'aaaa'>]>";
  EXPECT_FALSE(parser.Parse(dtd.data(), dtd.size()));
  ASSERT_EQ(1u, r.events.size());
  EXPECT_EQ("error " + std::to_string(buzz::XmlParser::ERROR_DOCTYPE), r.events[0]);
}

}  // namespace
