// Fuzzes SigningRequirement: parse and evaluation.
//
// The input is first parsed as requirement text. When it parses, its verdicts on sample
// signers obey what the language promises: being anchored never hurts; a signer with no
// organizational unit and one with two are judged alike (neither satisfies a certificate
// clause); white space around the text changes nothing; adding `and anchor apple generic`
// adds exactly that condition.
//
// The input is then read as a recipe for a requirement of known clauses, written out with
// varied white space and escapes; that text must parse, and its verdicts must be those of the
// clauses.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VelmoraOutside/helperside/SigningRequirement.h"
#include "fuzz/FuzzCheck.h"

namespace velmora {

namespace {

CodeSignature::SignedCode signer(bool anchored, std::vector<std::string> units) {
  CodeSignature::SignedCode code;
  code.anchored = anchored;
  code.signer.organizationalUnits = std::move(units);
  return code;
}

// Signers with the organizational units a requirement may name, anchored and not.
std::vector<CodeSignature::SignedCode> samples(const std::vector<std::string>& units) {
  std::vector<CodeSignature::SignedCode> result;
  for (bool anchored : {false, true}) {
    result.push_back(signer(anchored, {}));
    result.push_back(signer(anchored, {"VLM0RA7EAM"}));
    for (const auto& unit : units) {
      result.push_back(signer(anchored, {unit}));
      result.push_back(signer(anchored, {unit, unit}));
    }
  }
  return result;
}

void checkLaws(std::string_view text) {
  const auto requirement = SigningRequirement::parse(text);
  if (!requirement) return;
  const std::string padded = " \t\n" + std::string(text) + "\n ";
  const auto same = SigningRequirement::parse(padded);
  const auto anchoredToo =
      SigningRequirement::parse(std::string(text) + " and anchor apple generic");
  FUZZ_CHECK(same && anchoredToo);
  for (bool anchored : {false, true}) {
    const auto none = signer(anchored, {});
    const auto team = signer(anchored, {"VLM0RA7EAM"});
    const auto two = signer(anchored, {"VLM0RA7EAM", "VLM0RA7EAM"});
    FUZZ_CHECK(requirement->isSatisfiedBy(none) == requirement->isSatisfiedBy(two));
    for (const auto& code : {none, team, two}) {
      const bool holds = requirement->isSatisfiedBy(code);
      FUZZ_CHECK(same->isSatisfiedBy(code) == holds);
      FUZZ_CHECK(anchoredToo->isSatisfiedBy(code) == (holds && anchored));
      if (holds) {
        FUZZ_CHECK(requirement->isSatisfiedBy(signer(true, code.signer.organizationalUnits)));
      }
    }
  }
}

// Reads the input one byte at a time; zero once it is used up.
class Recipe {
 public:
  Recipe(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool atEnd() const { return at_ == size_; }
  std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

struct Clause {
  bool anchored = false;
  std::string unit;
};

// White space where the grammar needs some (`needed`) or allows it.
std::string_view space(Recipe& recipe, bool needed) {
  static constexpr std::string_view kChoices[] = {"", " ", "\t", "\n  ", " \r\f\v "};
  const std::size_t choice = recipe.next() % 5;
  return needed && choice == 0 ? " " : kChoices[choice];
}

// `unit` as a quoted string: '"' and '\' always escaped, other characters when the recipe says.
std::string quoted(const std::string& unit, Recipe& recipe) {
  std::string text = "\"";
  for (char c : unit) {
    if (c == '"' || c == '\\' || (recipe.next() & 1) != 0) text += '\\';
    text += c;
  }
  return text + '"';
}

void checkRecipe(const std::uint8_t* data, std::size_t size) {
  Recipe recipe(data, size);
  std::vector<Clause> clauses;
  std::string text(space(recipe, false));
  do {
    if (!clauses.empty()) {
      text += space(recipe, true);
      text += "and";
      text += space(recipe, true);
    }
    if ((recipe.next() & 1) != 0) {
      clauses.push_back(Clause{.anchored = true});
      text += "anchor";
      text += space(recipe, true);
      text += "apple";
      text += space(recipe, true);
      text += "generic";
      continue;
    }
    Clause clause;
    for (std::size_t length = recipe.next() % 12; length > 0; --length)
      clause.unit += static_cast<char>(recipe.next());
    text += "certificate";
    text += space(recipe, true);
    text += "leaf";
    for (std::string_view piece : {"[", "subject.OU", "]", "="}) {
      text += space(recipe, false);
      text += piece;
    }
    text += space(recipe, false);
    text += quoted(clause.unit, recipe);
    clauses.push_back(std::move(clause));
  } while (!recipe.atEnd() && clauses.size() < 16);
  text += space(recipe, false);

  const auto requirement = SigningRequirement::parse(text);
  FUZZ_CHECK(requirement);
  std::vector<std::string> units;
  for (const auto& clause : clauses) {
    if (!clause.anchored) units.push_back(clause.unit);
  }
  for (const auto& code : samples(units)) {
    bool expected = true;
    for (const auto& clause : clauses) {
      const auto& have = code.signer.organizationalUnits;
      expected = expected &&
                 (clause.anchored ? code.anchored : have.size() == 1 && have[0] == clause.unit);
    }
    FUZZ_CHECK(requirement->isSatisfiedBy(code) == expected);
  }
}

}  // namespace

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  checkLaws(std::string_view(reinterpret_cast<const char*>(data), size));
  checkRecipe(data, size);
  return 0;
}

}  // namespace velmora

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return velmora::fuzzOne(data, size);
}
