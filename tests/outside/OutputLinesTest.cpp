/*
 * Feeds pieces of output to OutputLines and compares the lines it hands on with those expected.
 * Both tests go through `joined`, which takes the pieces in order, finishes, and returns each call
 * as a stream and its text. Finishing has to come last, because it hands on whatever still lacks a
 * line end. One test covers joining and splitting on two streams, the other the length limit.
 */
#include "VelmoraOutside/OutputLines.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "VelmoraOutside/messages/Utf8.h"

namespace velmora {

namespace {

using Call = std::pair<RunStream, std::string>;
constexpr RunStream kOut = RunStream::output;
constexpr RunStream kErr = RunStream::errors;

// What `pieces`, taken in order and then finished, are handed on as.
std::vector<Call> joined(const std::vector<Call>& pieces) {
  std::vector<Call> calls;
  // The bytes are copied into a string during the call, so the comparison does not depend on how
  // long the span stays valid.
  OutputLines lines([&](RunStream stream, std::span<const std::uint8_t> line) {
    calls.emplace_back(stream,
                       std::string(reinterpret_cast<const char*>(line.data()), line.size()));
  });
  for (const auto& [stream, text] : pieces)
    lines.take(stream, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  lines.finish();
  return calls;
}

TEST(OutputLinesTest, HandsOnEachWholeLineOnceItEndsAndTheUnfinishedEndLast) {
  struct Case {
    const char* what;
    std::vector<Call> pieces;
    std::vector<Call> calls;
  };
  const std::vector<Case> cases = {
      {"a line in pieces",
       {{kOut, "{\"a\":"}, {kOut, "1}"}, {kOut, "\n"}},
       {{kOut, "{\"a\":1}\n"}}},
      {"lines in one piece",
       {{kOut, "a\nb\n\nc"}},
       {{kOut, "a\n"}, {kOut, "b\n"}, {kOut, "\n"}, {kOut, "c"}}},
      {"each stream apart",
       {{kOut, "o"}, {kErr, "e"}, {kOut, "ut\n"}, {kErr, "rr"}},
       {{kOut, "out\n"}, {kErr, "err"}}},
      {"a character split between pieces",
       {{kOut, "caf\xC3"}, {kOut, "\xA9\n"}},
       {{kOut, "caf\xC3\xA9\n"}}},
      {"an unfinished character at the end",
       {{kOut, "x\n\xE2\x82"}},
       {{kOut, "x\n"}, {kOut, "\xE2\x82"}}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(joined(c.pieces), c.calls) << c.what;
  }
}

TEST(OutputLinesTest, ALineLongerThanTheLongestComesInPartsCutBetweenCharacters) {
  // "é" (2 bytes) throughout, so that the longest part would end in the middle of one; a short
  // line follows.
  std::string longLine;
  // Two-byte characters pass the odd bound by one, and the line end adds another byte. With a
  // limit of 99, say, the line has 205 bytes, more than two parts can hold, so three are expected.
  while (longLine.size() < 2 * OutputLines::longestLine + 5)
    longLine += "\xC3\xA9";
  longLine += "\n";
  const auto calls =
      joined({{kOut, longLine.substr(0, 1000)}, {kOut, longLine.substr(1000)}, {kOut, "short\n"}});
  ASSERT_EQ(calls.size(), 4u);
  std::string whole;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string& part = calls[i].second;
    EXPECT_LE(part.size(), OutputLines::longestLine);
    // Half a character at either edge of a part would be ill-formed and replaced, making the two
    // differ.
    EXPECT_EQ(Utf8::replacingIllFormed(part), part) << "part " << i << " splits a character";
    whole += part;
  }
  EXPECT_EQ(whole, longLine);
  EXPECT_EQ(calls[3].second, "short\n");
}

}  // namespace

}  // namespace velmora
