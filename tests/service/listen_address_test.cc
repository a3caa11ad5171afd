// --http's argument: PORT alone is the loopback interface; an address may be given, IPv6 in
// brackets; anything else is refused before the host starts.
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

}  // namespace
