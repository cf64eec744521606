// The ICE restrictions the environment sets, as the agent sees them.
#include "talk/p2p/client/httpportallocator.h"

#include <gtest/gtest.h>

#include <string>

#include "ScopedEnv.h"

namespace {

using corvane::test::ScopedEnv;

std::string StunServer(const cricket::HttpPortAllocator& allocator) {
  NiceAgent* agent = nice_agent_new(nullptr, NICE_COMPATIBILITY_GOOGLE);
  allocator.ConfigureAgent(agent);
  gchar* server = nullptr;
  g_object_get(G_OBJECT(agent), "stun-server", &server, nullptr);
  std::string text = server ? server : "";
  g_free(server);
  g_object_unref(agent);
  return text;
}

TEST(HttpPortAllocatorTest, EnvironmentRestrictsAddressesAndServers) {
  struct Case {
    const char* local;
    const char* no_servers;
    std::vector<std::string> addresses;
    std::string stun;
  } cases[] = {
      {nullptr, nullptr, {}, "192.0.2.7"},
      {"127.0.0.1", "1", {"127.0.0.1"}, ""},
      {" 127.0.0.1 , ::1,", "0", {"127.0.0.1", "::1"}, "192.0.2.7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local ? c.local : "(unset)");
    ScopedEnv local(cricket::kLocalAddressesEnv, c.local);
    ScopedEnv none(cricket::kNoServersEnv, c.no_servers);
    cricket::HttpPortAllocator allocator(nullptr, "jabber");
    // As the relay-information query would set them; a numeric address is
    // never looked up.
    allocator.SetStunHosts({talk_base::SocketAddress("192.0.2.7", 3478)});
    EXPECT_EQ(c.addresses, allocator.local_addresses());
    EXPECT_EQ(c.stun, StunServer(allocator));
    EXPECT_EQ("jabber", allocator.user_agent());
  }
}

}  // namespace
