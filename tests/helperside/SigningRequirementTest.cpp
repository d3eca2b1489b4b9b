// The requirement text and its evaluation.
#include "VelmoraOutside/helperside/SigningRequirement.h"

#include <gtest/gtest.h>

#include "VelmoraOutside/BuildSettings.h"

namespace velmora {

namespace {

// Checks the requirement text, its parser and the judgement of signers against the parsed result.
// This function makes a signer from the two facts the tests vary, anchoring and organizational
// units, and leaves the rest at its defaults. A text goes through parse, which gives nothing for
// text outside the grammar, and the requirement it returns is then asked about such signers.
CodeSignature::SignedCode code(bool anchored, std::vector<std::string> units) {
  CodeSignature::SignedCode made;
  made.anchored = anchored;
  made.signer.organizationalUnits = std::move(units);
  return made;
}

TEST(SigningRequirementTest, TheTeamRequirementText) {
  const std::string text = SigningRequirement::forTeam("ABCDE12345");
  EXPECT_EQ(text, R"(anchor apple generic and certificate leaf[subject.OU] = "ABCDE12345")");
  // The fixed text takes 56 characters, the two quotes 2 and the identifier 10. The same size for
  // the build's own team therefore also holds its identifier to 10 characters.
  EXPECT_EQ(text.size(), 68u);
  EXPECT_EQ(SigningRequirement::forTeam(VelmoraBuild::teamID).size(), 68u);
}

TEST(SigningRequirementTest, TheTeamRequirementHoldsOnlyForAnAnchoredSignerOfTheTeam) {
  auto requirement = SigningRequirement::parse(SigningRequirement::forTeam("ABCDE12345"));
  ASSERT_TRUE(requirement);
  struct Case {
    const char* what;
    CodeSignature::SignedCode code;
    bool holds;
  };
  // The unit must be the signer's only one and equal byte for byte: a trailing space, other letter
  // case or a second unit beside the right one is enough to fail.
  const Case cases[] = {
      {"anchored, the team", code(true, {"ABCDE12345"}), true},
      {"not anchored (ad hoc or a foreign CA)", code(false, {"ABCDE12345"}), false},
      {"another team", code(true, {"ZZZZZ99999"}), false},
      {"the team in other case", code(true, {"abcde12345"}), false},
      {"a longer unit", code(true, {"ABCDE12345 "}), false},
      {"no unit", code(true, {}), false},
      {"the team among other units", code(true, {"ABCDE12345", "OTHER"}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(requirement->isSatisfiedBy(c.code), c.holds) << c.what;
  }
}

TEST(SigningRequirementTest, ParsesItsGrammarAndNothingElse) {
  struct Case {
    const char* text;
    bool parses;
    bool holdsForUnanchoredX;  // for a signer with OU "X", not anchored
  };
  // Space is free around brackets and the equals sign but required between words, and a backslash
  // stands for the character after it, so "\X" reads as X. With "and" both sides must hold: the
  // right unit joined with the anchor clause parses, yet fails for this unanchored signer.
  const Case cases[] = {
      {R"(certificate leaf[subject.OU] = "X")", true, true},
      {R"(  certificate   leaf [ subject.OU ]="X"  )", true, true},
      {R"(certificate leaf[subject.OU] = "\X")", true, true},
      {R"(certificate leaf[subject.OU] = "Y")", true, false},
      {"anchor apple generic", true, false},
      {R"(certificate leaf[subject.OU] = "X" and anchor apple generic)", true, false},
      {R"(certificate leaf[subject.OU] = "X" and certificate leaf[subject.OU] = "X")", true, true},
      {"", false, false},
      {"anchor apple", false, false},
      {"anchor apple generic and", false, false},
      {"anchor apple generic or anchor apple generic", false, false},
      {"anchor apple generic anchor apple generic", false, false},
      {"anchor  apple generic;", false, false},
      {R"(certificate leaf[subject.OU] = X)", false, false},
      {R"(certificate leaf[subject.OU] = "X)", false, false},
      {R"(certificate leaf[subject.CN] = "X")", false, false},
      {R"(certificate root[subject.OU] = "X")", false, false},
      {R"(certificate leaf[subject.OU] "X")", false, false},
      {R"(identifier "dev.velmora.app")", false, false},
      {R"((anchor apple generic))", false, false},
      {"anchorapple generic", false, false},
  };
  for (const auto& c : cases) {
    auto requirement = SigningRequirement::parse(c.text);
    EXPECT_EQ(requirement.has_value(), c.parses) << c.text;
    // Rows that must not parse have no requirement to ask, so their last column is not looked at.
    if (requirement) {
      EXPECT_EQ(requirement->isSatisfiedBy(code(false, {"X"})), c.holdsForUnanchoredX) << c.text;
    }
  }
}

}  // namespace

}  // namespace velmora
