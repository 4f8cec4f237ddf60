/*
 * Runs SplitHostPort and HostOf over tables of literal addresses: the first must split or refuse
 * each one, the second must always give a host, even for text that does not split.
 */
#include <gtest/gtest.h>

#include "internal/httpd/httpd.h"

namespace corvane::httpd {
namespace {

TEST(SplitHostPort, GoRules) {
  struct Case {
    const char* in;
    bool ok;
    // Null, like `port`, in the rows that must fail, since they give only `in` and `ok`.
    const char* host;
    const char* port;
  } cases[] = {
      {"192.0.2.1:51234", true, "192.0.2.1", "51234"},
      {"kelm.example:8443", true, "kelm.example", "8443"},
      {"[2001:db8::1]:443", true, "2001:db8::1", "443"},
      {"[fe80::1%eth0]:1", true, "fe80::1%eth0", "1"},
      {":8967", true, "", "8967"},
      {"[]:8443", true, "", "8443"},
      {"host:", true, "host", ""},
      {"[kelm]:80", true, "kelm", "80"},
      {"", false},
      {"kelm.example", false},         // missing port
      {"2001:db8::1", false},          // too many colons
      {"[::1]", false},                // missing port
      {"[::1]x:80", false},            // missing port after the brackets
      {"[::1]:80:90", false},          // too many colons after the brackets
      {"[::1:80", false},              // missing ']'
      {"a[b]:80", false},              // unexpected '['
      {"ab]:80", false},               // unexpected ']'
      {"[a]b]:80", false},
  };
  for (const auto& c : cases) {
    auto got = SplitHostPort(c.in);
    // Ends the test on a mismatch, because the lines below dereference `got`, which must hold a
    // value by then.
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(got->first, c.host) << c.in;
    EXPECT_EQ(got->second, c.port) << c.in;
  }
}

TEST(RemoteHost, Forms) {
  struct Case {
    const char* addr;
    // Brackets go only when a port follows: "[2001:db8::1]:443" gives "2001:db8::1", but "[::1]"
    // does not split and comes back whole.
    const char* host;
  } cases[] = {{"192.0.2.1:51234", "192.0.2.1"}, {"[2001:db8::1]:443", "2001:db8::1"}, {"192.0.2.1", "192.0.2.1"},
               {"2001:db8::1", "2001:db8::1"},   {"[::1]", "[::1]"},                   {"", ""}};
  for (auto c : cases) EXPECT_EQ(HostOf(c.addr), c.host) << c.addr;
}

}  // namespace
}  // namespace corvane::httpd
