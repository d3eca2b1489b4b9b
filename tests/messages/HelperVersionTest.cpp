/*
 * Runs HelperVersion::isOlder over a table of version pairs. Several pairs appear in both orders,
 * so an answer that ignored the order of its arguments would fail.
 */
#include "VelmoraOutside/messages/HelperVersion.h"

#include <gtest/gtest.h>

namespace velmora {

namespace {

TEST(HelperVersionTest, ComparesPartByPartAsNumbersWhereTheyAreNumbers) {
  const struct {
    const char* version;
    const char* other;
    // Strictly older: equal versions give false both ways, and a missing part counts as 0, as
    // "1.2" against "1.2.0" shows.
    bool older;
  } cases[] = {
      {"0.1.0", "0.2.0", true},
      {"0.2.0", "0.1.0", false},
      {"1.9", "1.10", true},
      {"1.10", "1.9", false},
      {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", false},
      {"1.2", "1.2.1", true},
      {"1.2.1", "1.2", false},
      {"01.2", "1.2", false},
      {"1.2", "1.02", false},
      {"0", "0", false},
      {"", "0", false},
      {"", "0.0.1", true},
      {"1.2b", "1.2c", true},
      {"1.2c", "1.2b", false},
      {"2", "10", true},
      {"10", "9", false},
      {"1.0", "1.0", false},
      {"99999999999999999999", "100000000000000000000", true},
  };
  // The last pair has 20 and 21 digits, more than 64 bits hold.
  for (const auto& each : cases) {
    SCOPED_TRACE(std::string(each.version) + " / " + each.other);
    EXPECT_EQ(HelperVersion::isOlder(each.version, each.other), each.older);
  }
}

}  // namespace

}  // namespace velmora
