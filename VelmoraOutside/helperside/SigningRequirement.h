// SigningRequirement: a code-signing requirement, in the small part of the requirement
// language this system uses, and its evaluation against a verified signature.
//
//   requirement := clause ("and" clause)*
//   clause      := "anchor" "apple" "generic"
//                | "certificate" "leaf" "[" "subject.OU" "]" "=" string
//   string      := '"' { any character but '"' and '\', or '\' followed by any character } '"'
//
// `anchor apple generic` holds when the signer's chain leads to the trust anchors the
// signature was verified with; `certificate leaf[subject.OU] = "X"` holds when the signer's
// certificate has exactly one organizational unit in its subject, and it is X. Words are
// separated by white space; `and` binds the clauses, all of which must hold.
//
//   auto requirement =
//   SigningRequirement::parse(SigningRequirement::forTeam(VelmoraBuild::teamID)); bool trusted =
//   requirement && requirement->isSatisfiedBy(code);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VelmoraOutside/helperside/CodeSignature.h"

namespace velmora {

class SigningRequirement {
 public:
  // "anchor apple generic and certificate leaf[subject.OU] = \"<teamID>\"".
  static std::string forTeam(std::string_view teamID);

  // The requirement `text` states, or absent when it is not of the grammar above.
  static std::optional<SigningRequirement> parse(std::string_view text);

  // True when every clause holds for `code`.
  bool isSatisfiedBy(const CodeSignature::SignedCode& code) const;

 private:
  struct Clause {
    bool anchored = false;           // `anchor apple generic`
    std::string organizationalUnit;  // `certificate leaf[subject.OU] = ...` when not anchored
  };

  explicit SigningRequirement(std::vector<Clause> clauses) : clauses_(std::move(clauses)) {}

  std::vector<Clause> clauses_;
};

}  // namespace velmora
