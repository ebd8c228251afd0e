/*
 * Drives NegotiateVersion with host lists and offered versions, checking both the choice and the
 * rejected pieces, and checks which spellings MultiplexingRequested takes as on.
 */
#include "pkg/launch/negotiation.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/launch/environment.h"

namespace corvane::launch {
namespace {

using ::testing::ElementsAreArray;

TEST(NegotiateVersionTest, ChoosesHighestCommonVersionAndReportsBadPieces) {
  struct Case {
    const char* host;
    std::vector<int> offered;
    int want;
    std::vector<std::string> invalid;
  } cases[] = {
      {"1", {1}, 1, {}},
      {"", {1}, 1, {}},
      {"2", {1}, 1, {}},  // no match: the lowest offered, the host refuses it
      {"1,2,3", {1, 2}, 2, {}},
      {"3,1", {2, 3, 5}, 3, {}},
      {"7", {2, 3}, 2, {}},
      {"+1", {1}, 1, {}},
      {"1,x", {1}, 1, {"x"}},
      {"1, 2,,-", {1, 2}, 1, {" 2", "", "-"}},
      {"99999999999999999999,1", {1}, 1, {"99999999999999999999"}},
  };
  // In "1, 2,,-" only the 1 parses: the space, the empty piece between two commas and the lone
  // sign each spoil a piece, so 1 wins although 2 is offered.
  for (const Case& c : cases) {
    VersionChoice choice = NegotiateVersion(c.host, c.offered);
    EXPECT_EQ(choice.version, c.want) << c.host;
    EXPECT_THAT(choice.invalid_pieces, ElementsAreArray(c.invalid)) << c.host;
  }
}

TEST(MultiplexingRequestedTest, OnlyTrueSpellingsSwitchItOn) {
  for (const char* on : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_TRUE(MultiplexingRequested(on)) << on;
  }
  // Mixed case such as tRUE, or a leading space, is enough to leave it off.
  for (const char* off : {"", "0", "false", "False", "yes", "tRUE", " true", "2"}) {
    EXPECT_FALSE(MultiplexingRequested(off)) << off;
  }
}

}  // namespace
}  // namespace corvane::launch
