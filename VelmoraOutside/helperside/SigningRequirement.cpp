/*
 * Turns a small requirement language into clauses and tests a verified signer against them. The
 * parser asks the tokenizer for one expected token after another, and a refused token is left in
 * place so that another can be tried. Clauses are joined by "and" alone, so a signer must satisfy
 * all of them.
 */
#include "VelmoraOutside/helperside/SigningRequirement.h"

#include <cctype>

namespace velmora {

namespace {

// Reads the requirement text one token at a time: a word (letters, digits, '.', '_'), a
// quoted string (unescaped), or one of the characters '[', ']', '='.
class Tokens {
 public:
  explicit Tokens(std::string_view text) : text_(text) {}

  bool atEnd() {
    skipSpace();
    return at_ == text_.size();
  }

  // True (and moves past it) when the next token is the word or symbol `expected`.
  bool take(std::string_view expected) {
    skipSpace();
    if (expected.size() == 1 && !isWordCharacter(expected[0])) {
      if (at_ < text_.size() && text_[at_] == expected[0]) {
        ++at_;
        return true;
      }
      return false;
    }
    // The whole word is compared, so "anchor" does not match the start of "anchored", and
    // "subject.OU" is one token because '.' belongs to words. At the end of the text the word is
    // empty and matches no keyword.
    std::size_t end = at_;
    while (end < text_.size() && isWordCharacter(text_[end]))
      ++end;
    if (text_.substr(at_, end - at_) != expected) return false;
    at_ = end;
    return true;
  }

  std::optional<std::string> takeString() {
    skipSpace();
    if (at_ >= text_.size() || text_[at_] != '"') return std::nullopt;
    std::string value;
    for (std::size_t i = at_ + 1; i < text_.size(); ++i) {
      if (text_[i] == '"') {
        at_ = i + 1;
        return value;
      }
      // A backslash makes the next character literal, so \" adds a quote instead of closing the
      // string; a backslash at the very end leaves the string unclosed.
      if (text_[i] == '\\' && ++i == text_.size()) break;
      value.push_back(text_[i]);
    }
    return std::nullopt;  // no closing quote
  }

 private:
  static bool isWordCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_';
  }
  void skipSpace() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_])) != 0)
      ++at_;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::string SigningRequirement::forTeam(std::string_view teamID) {
  std::string text = "anchor apple generic and certificate leaf[subject.OU] = ";
  text += '"';
  text += teamID;
  text += '"';
  return text;
}

std::optional<SigningRequirement> SigningRequirement::parse(std::string_view text) {
  Tokens tokens(text);
  std::vector<Clause> clauses;
  // The body runs before "and" is looked for, so a parsed requirement has at least one clause, and
  // empty text or a trailing "and" is refused.
  do {
    if (tokens.take("anchor")) {
      if (!tokens.take("apple") || !tokens.take("generic")) return std::nullopt;
      clauses.push_back(Clause{.anchored = true});
    } else if (tokens.take("certificate")) {
      if (!tokens.take("leaf") || !tokens.take("[") || !tokens.take("subject.OU") ||
          !tokens.take("]") || !tokens.take("=")) {
        return std::nullopt;
      }
      auto unit = tokens.takeString();
      if (!unit) return std::nullopt;
      clauses.push_back(Clause{.organizationalUnit = std::move(*unit)});
    } else {
      return std::nullopt;
    }
  } while (tokens.take("and"));
  // Leftover text, such as "or" after a complete clause, refuses the whole requirement rather than
  // being dropped.
  if (!tokens.atEnd()) return std::nullopt;
  return SigningRequirement(std::move(clauses));
}

bool SigningRequirement::isSatisfiedBy(const CodeSignature::SignedCode& code) const {
  for (const auto& clause : clauses_) {
    // Exactly one organizational unit is needed: a signer with two fails even when one of them
    // matches.
    const bool holds = clause.anchored
                           ? code.anchored
                           : code.signer.organizationalUnits.size() == 1 &&
                                 code.signer.organizationalUnits[0] == clause.organizationalUnit;
    if (!holds) return false;
  }
  return true;
}

}  // namespace velmora
