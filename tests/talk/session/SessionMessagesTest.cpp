// Reading session messages: which child counts, and which candidates survive.
#include "talk/session/sessionmessages.h"

#include <gtest/gtest.h>

#include <memory>

#include "talk/xmpp/xmlelement.h"

namespace {

std::unique_ptr<buzz::XmlElement> Parse(const std::string& xml) {
  return std::unique_ptr<buzz::XmlElement>(buzz::XmlElement::ForStr(xml));
}

TEST(SessionMessagesTest, ReadsTheJingleChildWhenBothArePresent) {
  auto iq = Parse(
      "<iq xmlns='jabber:client' type='set' id='1'>"
      "<session xmlns='http://www.google.com/session' type='initiate' id='g' initiator='a@x/r'>"
      "<description xmlns='http://www.google.com/talk/tunnel'><type>old</type></description></session>"
      "<jingle xmlns='urn:xmpp:jingle:1' action='session-initiate' sid='j' initiator='a@x/r'>"
      "<content name='tunnel' creator='initiator'>"
      "<description xmlns='http://www.google.com/talk/tunnel'><type>new</type></description>"
      "<transport xmlns='http://www.google.com/transport/p2p'/></content></jingle></iq>");
  cricket::SessionMessage msg;
  ASSERT_TRUE(cricket::ParseSessionMessage(iq.get(), &msg));
  EXPECT_EQ(cricket::PROTOCOL_JINGLE, msg.protocol);
  EXPECT_EQ(cricket::ACTION_SESSION_INITIATE, msg.action);
  EXPECT_EQ("j", msg.sid);
  EXPECT_EQ("new", msg.description_type);
  EXPECT_TRUE(msg.has_transport);
}

TEST(SessionMessagesTest, WrittenMessagesReadBackInTheirProtocol) {
  for (auto protocol : {cricket::PROTOCOL_JINGLE, cricket::PROTOCOL_GINGLE}) {
    for (const char* reason : {"success", "decline", "incompatible-parameters"}) {
      SCOPED_TRACE(std::string(reason) + (protocol == cricket::PROTOCOL_GINGLE ? " gingle" : " jingle"));
      cricket::SessionMessage out;
      out.protocol = protocol;
      out.action = cricket::ACTION_SESSION_TERMINATE;
      out.sid = "s1";
      out.reason = reason;
      buzz::XmlElement iq(buzz::QName("jabber:client", "iq"));
      iq.AddElement(cricket::WriteSessionMessage(out));
      auto back = Parse(iq.Str());
      cricket::SessionMessage in;
      ASSERT_TRUE(cricket::ParseSessionMessage(back.get(), &in));
      EXPECT_EQ(protocol, in.protocol);
      EXPECT_EQ(cricket::ACTION_SESSION_TERMINATE, in.action);
      // GINGLE knows only a plain end and a refusal.
      const std::string want =
          protocol == cricket::PROTOCOL_JINGLE ? reason : (std::string(reason) == "success" ? "success" : "decline");
      EXPECT_EQ(want, in.reason);
    }
  }
  cricket::SessionMessage out;
  out.action = cricket::ACTION_TRANSPORT_INFO;
  out.sid = "s2";
  cricket::Candidate c;
  c.address = "127.0.0.1";
  c.port = 40000;
  c.username = "AbCdEfGhIjKlMnOp";
  c.preference = 0.9;
  c.type = "stun";
  out.candidates = {c};
  buzz::XmlElement iq(buzz::QName("jabber:client", "iq"));
  iq.AddElement(cricket::WriteSessionMessage(out));
  auto back = Parse(iq.Str());
  cricket::SessionMessage in;
  ASSERT_TRUE(cricket::ParseSessionMessage(back.get(), &in));
  ASSERT_EQ(1u, in.candidates.size());
  EXPECT_EQ("tcp", in.candidates[0].name);
  EXPECT_EQ(40000, in.candidates[0].port);
  EXPECT_EQ("AbCdEfGhIjKlMnOp", in.candidates[0].username);
  EXPECT_DOUBLE_EQ(0.9, in.candidates[0].preference);
  EXPECT_EQ("stun", in.candidates[0].type);
}

}  // namespace
