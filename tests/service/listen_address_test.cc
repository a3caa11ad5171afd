// --http's argument: PORT alone is the loopback interface; an address may be given, IPv6 in
// brackets; anything else is refused before the host starts. And the Host names a request may use
// to reach the socket so bound.
#include <gtest/gtest.h>

#include "host/http_status.h"

namespace {

TEST(ListenAddress, PortAloneIsLoopbackAndAnythingMalformedIsRefused) {
  struct Case {
    const char* text;
    bool accepted;
    const char* address;
    int port;
  };
  const Case cases[] = {
      {"9464", true, "127.0.0.1", 9464},
      {"0", true, "127.0.0.1", 0},
      {"127.0.0.1:9464", true, "127.0.0.1", 9464},
      {"0.0.0.0:80", true, "0.0.0.0", 80},
      {"[::1]:9464", true, "::1", 9464},
      {"localhost:65535", true, "localhost", 65535},
      {"", false, "", 0},
      {"65536", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {":9464", false, "", 0},
      {"127.0.0.1:94x4", false, "", 0},
      {"[::1]9464", false, "", 0},
      {"-1", false, "", 0},
      {"99999999999999999999", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string address, error;
    int port = -1;
    ASSERT_EQ(host::parseListenAddress(c.text, &address, &port, &error), c.accepted) << error;
    if (!c.accepted) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(address, c.address);
    EXPECT_EQ(port, c.port);
  }
}

// Each bound address with the Host values it must answer and must refuse: a name another site's
// DNS could point at this address (a rebinding) is refused unless the operator named it.
TEST(HostCheck, AcceptsTheBoundAddressLocalhostOnLoopbackAndNamedNamesOnly) {
  struct Case {
    const char* configured;
    const char* bound;
    std::vector<std::string> names;
    std::vector<const char*> accepted, refused;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", {},
       {"127.0.0.1:9464", "127.0.0.1", "localhost", "LocalHost:9464"},
       {"127.0.0.1:9465", "127.0.0.1:", "127.0.0.1:9464:1", "127.0.0.1: 9464", "127.0.0.2",
        "[::1]:9464", "evil.example", "evil.example:9464", "localhost.evil.example", "localhost.",
        "127.0.0.1.evil.example", "", " ", "[127.0.0.1]", "user@127.0.0.1"}},
      {"::1", "::1", {},
       {"[::1]:9464", "[::1]", "[0:0:0:0:0:0:0:1]:9464", "localhost:9464"},
       {"::1", "[::1", "[::1]9464", "[::2]:9464", "127.0.0.1:9464", "evil.example"}},
      {"localhost", "127.0.0.1", {},
       {"localhost:9464", "127.0.0.1:9464"}, {"127.0.0.2:9464", "evil.example"}},
      {"192.0.2.7", "192.0.2.7", {},
       {"192.0.2.7:9464", "192.0.2.7"}, {"localhost", "192.0.2.8", "lab.example", "127.0.0.1"}},
      {"192.0.2.7", "192.0.2.7", {"lab.example"},
       {"lab.example:9464", "LAB.Example", "192.0.2.7"}, {"status.lab.example", "example", "lab.example:80"}},
      {"0.0.0.0", "0.0.0.0", {"status.lab.example"},
       {"192.0.2.7:9464", "10.1.2.3", "[2001:db8::7]:9464", "localhost", "status.lab.example:9464"},
       {"lab.example", "status.lab.example.evil.example", "10.1.2.3:80", "2001:db8::7"}},
      {"::", "::", {},
       {"[::ffff:192.0.2.7]:9464", "192.0.2.7", "localhost"}, {"lab.example:9464"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.configured) + " bound as " + c.bound);
    host::HostCheck check(c.configured, c.bound, 9464, c.names);
    for (const char* host : c.accepted) EXPECT_TRUE(check.allows(host)) << host;
    for (const char* host : c.refused) EXPECT_FALSE(check.allows(host)) << host;
  }
}

TEST(HostCheck, HostNamesAreDnsNamesWithoutAPort) {
  for (const char* name : {"lab.example", "status-1.Lab.example", "localhost"})
    EXPECT_TRUE(host::validHostName(name)) << name;
  for (const char* name : {"", "lab.example:80", "[::1]", "-lab", ".lab", "lab example", "lab/x"})
    EXPECT_FALSE(host::validHostName(name)) << name;
}

}  // namespace
