/*
 * Checks buzz::Jid parsing, validation, printing, comparison and building from parts, against a
 * table and a few limit cases. Input that fails to parse leaves an empty address whose parts and
 * printed form are all empty. Valid input prints to a form that parses back equal.
 */
#include "talk/xmpp/jid.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// One parse expectation: whether the text is valid, the three parts, and the printed form; invalid
// rows expect every string to be empty.
struct JidCase {
  const char* text;
  bool valid;
  const char* node;
  const char* domain;
  const char* resource;
  const char* str;
};

const JidCase kCases[] = {
    {"user@example.com/Corvane.MAC.0123ABCD", true, "user", "example.com", "Corvane.MAC.0123ABCD",
     "user@example.com/Corvane.MAC.0123ABCD"},
    {"user@example.com", true, "user", "example.com", "", "user@example.com"},
    {"example.com", true, "", "example.com", "", "example.com"},
    {"example.com/res", true, "", "example.com", "res", "example.com/res"},
    {"User@Example.COM/Res", true, "user", "example.com", "Res", "user@example.com/Res"},
    // The resource is everything after the first slash, "@" and "/" included.
    {"a@b.c/x@y/z", true, "a", "b.c", "x@y/z", "a@b.c/x@y/z"},
    {"a@localhost.", true, "a", "localhost", "", "a@localhost"},
    {"a@127.0.0.1/r", true, "a", "127.0.0.1", "r", "a@127.0.0.1/r"},
    {"a@[::1]/r", true, "a", "[::1]", "r", "a@[::1]/r"},
    {"", false, "", "", "", ""},
    {"@example.com", false, "", "", "", ""},
    {"user@", false, "", "", "", ""},
    {"user@example.com/", false, "", "", "", ""},
    {"/res", false, "", "", "", ""},
    {"a@b@c", false, "", "", "", ""},
    {"a b@example.com", false, "", "", "", ""},
    {"a<b@example.com", false, "", "", "", ""},
    {"a@exa mple.com", false, "", "", "", ""},
    {"a@example..com", false, "", "", "", ""},
    {"a@.example.com", false, "", "", "", ""},
    {"a@example.com/res\x01", false, "", "", "", ""},
    {"a@[zz::1]", false, "", "", "", ""},
    {"a@[::1", false, "", "", "", ""},
};

TEST(XmppJidTest, ParsesTable) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    buzz::Jid jid{std::string(c.text)};
    EXPECT_EQ(c.valid, jid.IsValid());
    EXPECT_EQ(c.node, jid.node());
    EXPECT_EQ(c.domain, jid.domain());
    EXPECT_EQ(c.resource, jid.resource());
    EXPECT_EQ(c.str, jid.Str());
    // Printing and parsing again gives the same address.
    if (c.valid) {
      EXPECT_EQ(jid, buzz::Jid(jid.Str()));
    }
  }
}

// A 1023-byte node is accepted and a 1024-byte one refused, so the node limit lies between them; a
// 64-byte domain label and a 1024-byte resource are refused too.
TEST(XmppJidTest, OverlongPartsAreInvalid) {
  std::string node(1024, 'n');
  EXPECT_FALSE(buzz::Jid(node + "@example.com").IsValid());
  EXPECT_TRUE(buzz::Jid(node.substr(1) + "@example.com").IsValid());
  std::string label(64, 'd');
  EXPECT_FALSE(buzz::Jid("a@" + label + ".com").IsValid());
  EXPECT_FALSE(buzz::Jid("a@example.com/" + std::string(1024, 'r')).IsValid());
  // Garbage of every byte value never crashes and is never taken half.
  std::string all;
  // Starts at 1, so the string holds every byte value except zero.
  for (int i = 1; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_FALSE(buzz::Jid(all).IsValid());
  EXPECT_EQ("", buzz::Jid(all).Str());
}

TEST(XmppJidTest, BareFullAndComparison) {
  buzz::Jid full("user@example.com/a");
  buzz::Jid other("USER@example.com/b");
  buzz::Jid bare("user@example.com");
  EXPECT_TRUE(full.IsFull());
  EXPECT_FALSE(bare.IsFull());
  EXPECT_TRUE(bare.IsBare());
  EXPECT_EQ(bare, full.BareJid());
  EXPECT_EQ("user@example.com", full.BareJid().Str());
  // Bare comparison folds the node's case, so USER matches, while full equality also compares
  // resources.
  EXPECT_TRUE(full.BareEquals(other));
  EXPECT_TRUE(full.BareEquals(bare));
  EXPECT_NE(full, other);
  EXPECT_FALSE(full.BareEquals(buzz::Jid("user@example.org/a")));
  EXPECT_FALSE(full.BareEquals(buzz::Jid("other@example.com/a")));
  // An unusable sender matches no one, not even another unusable one.
  EXPECT_FALSE(buzz::Jid("bad@").BareEquals(buzz::Jid("@bad")));
  EXPECT_FALSE(buzz::Jid().BareEquals(full));
  EXPECT_TRUE(buzz::Jid().IsEmpty());
  // Text that fails to parse compares equal to the empty address.
  EXPECT_EQ(buzz::JID_EMPTY, buzz::Jid("@"));

  // Four inserts give three entries, because full appears twice and other differs from it by
  // resource.
  std::set<buzz::Jid> ordered{full, other, bare, full};
  EXPECT_EQ(3u, ordered.size());
  EXPECT_LT(bare, full);
  // Compare ignores the domain's case as well.
  EXPECT_EQ(0, full.Compare(buzz::Jid("user@EXAMPLE.com/a")));
}

// The parts constructor folds node and domain case and keeps the resource as given. It refuses a
// node containing "@" or an empty domain, and allows an empty node.
TEST(XmppJidTest, BuildsFromParts) {
  buzz::Jid jid("User", "Example.com", "A.MAC.0123ABCD");
  EXPECT_EQ("user@example.com/A.MAC.0123ABCD", jid.Str());
  EXPECT_FALSE(buzz::Jid("a@b", "example.com", "").IsValid());
  EXPECT_FALSE(buzz::Jid("a", "", "r").IsValid());
  EXPECT_EQ("example.com", buzz::Jid("", "example.com", "").Str());
}

}  // namespace
