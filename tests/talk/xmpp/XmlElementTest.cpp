#include "talk/xmpp/xmlelement.h"

#include <gtest/gtest.h>

#include <memory>

#include "talk/xmpp/constants.h"
#include "talk/xmpp/xmlprinter.h"

namespace {

using buzz::QName;
using buzz::XmlElement;

// A stanza printed inside the client stream, as the engine sends it.
std::string PrintInStream(const XmlElement& e) {
  const std::string ns[] = {"", buzz::NS_CLIENT, "stream", buzz::NS_STREAM};
  std::ostringstream out;
  e.Print(&out, ns, 2);
  return out.str();
}

TEST(XmppXmlTest, PrintsDeclaredAndInheritedChildren) {
  XmlElement presence(buzz::QN_PRESENCE);
  presence.AddElement(new XmlElement(buzz::QN_NICKNAME, true));
  presence.FirstElement()->SetBodyText("Host & <Co>");
  auto* type = new XmlElement(QName("", "type"), true);
  type->SetBodyText("MAC");
  presence.AddElement(type);
  presence.AddElement(new XmlElement(buzz::QN_XMLNS_SERVER, true));
  presence.AddElement(new XmlElement(QName("", "server"), true));
  auto* show = new XmlElement(buzz::QN_SHOW);
  show->SetBodyText("offline");
  presence.AddElement(show);
  auto* invisible = new XmlElement(QName(buzz::NS_CLIENT, "invisible"));
  invisible->SetAttr(buzz::QN_VALUE, "true");
  presence.AddElement(invisible);
  presence.AddElement(new XmlElement(QName("", "empty"), true));

  EXPECT_EQ(
      "<presence>"
      "<nick xmlns=\"http://jabber.org/protocol/nick\">Host &amp; &lt;Co&gt;</nick>"
      "<type xmlns=\"\">MAC</type>"
      "<xmlns:server xmlns=\"http://www.w3.org/2000/xmlns/\"/>"
      "<server xmlns=\"\"/>"
      "<show>offline</show>"
      "<invisible value=\"true\"/>"
      "<empty xmlns=\"\"/>"
      "</presence>",
      PrintInStream(presence));
  // Alone, the stanza declares its own namespace.
  EXPECT_EQ(0u, presence.Str().find("<presence xmlns=\"jabber:client\">"));
}

TEST(XmppXmlTest, DeclaresWhatIsMissing) {
  XmlElement iq(buzz::QN_IQ);
  iq.SetAttr(buzz::QN_TYPE, "get");
  auto* child = new XmlElement(QName("", "bare"));  // empty namespace, not declared
  child->SetAttr(QName("urn:x", "flag"), "1");
  iq.AddElement(child);
  iq.AddElement(new XmlElement(buzz::QN_PING));
  EXPECT_EQ(
      "<iq type=\"get\"><bare xmlns=\"\" xmlns:ns1=\"urn:x\" ns1:flag=\"1\"/>"
      "<ping xmlns=\"urn:xmpp:ping\"/></iq>",
      PrintInStream(iq));
}

TEST(XmppXmlTest, EscapesAndRoundTrips) {
  XmlElement e(QName("urn:test", "root"), true);
  const std::string nasty = "a\"b'c<d>e&f\tg\nh\ri";
  e.SetAttr(QName("", "attr"), nasty);
  e.AddText("x < y && z > \"w\" \r\n");
  auto* child = new XmlElement(QName("urn:other", "child"));
  child->SetAttr(buzz::QN_XML_LANG, "en");
  e.AddElement(child);

  std::string printed = e.Str();
  std::unique_ptr<XmlElement> back(XmlElement::ForStr(printed));
  ASSERT_TRUE(back) << printed;
  EXPECT_EQ(e.Name(), back->Name());
  EXPECT_EQ(nasty, back->Attr(QName("", "attr")));
  EXPECT_EQ("x < y && z > \"w\" \r\n", back->FirstChild()->AsText()->Text());
  const XmlElement* c = back->FirstNamed(QName("urn:other", "child"));
  ASSERT_TRUE(c);
  EXPECT_EQ("en", c->Attr(buzz::QN_XML_LANG));
  EXPECT_EQ(printed, back->Str());

  // An attribute in the element's own namespace needs a prefix the element
  // does not: what is read back prints the same.
  XmlElement same(QName("urn:s", "m"));
  same.SetAttr(QName("urn:s", "m"), "");
  printed = same.Str();
  EXPECT_EQ("<m xmlns=\"urn:s\" xmlns:ns1=\"urn:s\" ns1:m=\"\"/>", printed);
  back.reset(XmlElement::ForStr(printed));
  ASSERT_TRUE(back);
  EXPECT_EQ(printed, back->Str());

  // Controls XML cannot carry are left out rather than breaking the stream.
  XmlElement ctl(QName("", "t"));
  ctl.SetBodyText(std::string("a\x01" "b\x1f" "c", 5));
  EXPECT_EQ("<t>abc</t>", ctl.Str());
}

TEST(XmppXmlTest, NavigationAndEditing) {
  std::unique_ptr<XmlElement> e(XmlElement::ForStr(
      "<iq xmlns='jabber:client' type='set' id='7'>"
      "<a xmlns=''>1</a><b xmlns=''/>text<a xmlns=''>2</a><a>inherits</a></iq>"));
  ASSERT_TRUE(e);
  QName a("", "a");
  EXPECT_EQ("7", e->Attr(buzz::QN_ID));
  EXPECT_EQ("", e->Attr(buzz::QN_TO));
  EXPECT_FALSE(e->HasAttr(buzz::QN_TO));
  EXPECT_EQ(QName("jabber:client", "iq"), e->Name());
  const XmlElement* first = e->FirstNamed(a);
  ASSERT_TRUE(first);
  EXPECT_EQ("1", first->BodyText());
  ASSERT_TRUE(first->NextNamed(a));
  EXPECT_EQ("2", first->NextNamed(a)->BodyText());
  EXPECT_EQ(nullptr, first->NextNamed(a)->NextNamed(a));  // the last <a> is jabber:client
  EXPECT_EQ("inherits", e->TextNamed(QName(buzz::NS_CLIENT, "a")));
  EXPECT_EQ("", e->BodyText());  // several children: no body text

  XmlElement copy(*e);
  copy.ClearNamedChildren(a);
  EXPECT_EQ(nullptr, copy.FirstNamed(a));
  EXPECT_TRUE(copy.FirstNamed(QName("", "b")));
  EXPECT_TRUE(e->FirstNamed(a));  // the copy is deep
  copy.ClearChildren();
  EXPECT_EQ(nullptr, copy.FirstChild());
  copy.SetAttr(buzz::QN_TYPE, "get");
  copy.ClearAttr(buzz::QN_ID);
  EXPECT_EQ("<iq xmlns=\"jabber:client\" type=\"get\"/>", copy.Str());
  copy.FindOrAddNamedChild(buzz::QN_PING)->SetAttr(buzz::QN_ID, "x");
  copy.FindOrAddNamedChild(buzz::QN_PING);
  EXPECT_EQ("<iq xmlns=\"jabber:client\" type=\"get\"><ping xmlns=\"urn:xmpp:ping\" id=\"x\"/></iq>",
            copy.Str());
}

TEST(XmppXmlTest, ForStrRejectsBadDocuments) {
  const char* bad[] = {
      "", "<a>", "<a></b>", "<a b='1' b='2'/>", "<p:a/>", "<a>&undefined;</a>",
      "<!DOCTYPE a [<!ENTITY x 'y'>]><a>&x;</a>", "<a/><b/>",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_EQ(nullptr, XmlElement::ForStr(text));
  }
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "<a>";
  for (int i = 0; i < 200; ++i) deep += "</a>";
  EXPECT_EQ(nullptr, XmlElement::ForStr(deep));
}

}  // namespace
