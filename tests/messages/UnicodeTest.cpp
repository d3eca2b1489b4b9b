#include "VelmoraOutside/messages/Unicode.h"

#include <gtest/gtest.h>

namespace velmora {

namespace {

// "ë" precomposed, and as "e" followed by a combining diaeresis.
constexpr std::string_view kComposed = "\xC3\xAB";
constexpr std::string_view kDecomposed = "e\xCC\x88";

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (auto part : parts)
    text += part;
  return text;
}

TEST(UnicodeTest, FoldsTheWellFormedPartsAroundIllFormedBytes) {
  struct Case {
    std::string text;
    std::string canonical;
    std::string caseless;
  };
  const Case cases[] = {
      {"Zo\xC3\xAB", "Zo\xC3\xAB", "zo\xC3\xAB"},
      {concat({"Zo", kDecomposed}), concat({"Zo", kComposed}), concat({"zo", kComposed})},
      // A lone continuation byte, a truncated sequence, a surrogate, an overlong "/", a code
      // point above U+10FFFF and bytes never used: each kept byte for byte.
      {"/LIBRARY/Keychains/\xFF.keychain", "/LIBRARY/Keychains/\xFF.keychain",
       "/library/keychains/\xFF.keychain"},
      {concat({"/.SSH/", kDecomposed, "\x80", "X", kDecomposed}),
       concat({"/.SSH/", kComposed, "\x80", "X", kComposed}),
       concat({"/.ssh/", kComposed, "\x80", "x", kComposed})},
      {"A\xC3", "A\xC3", "a\xC3"},
      {"\xC3Q", "\xC3Q", "\xC3q"},
      {"K\xED\xA0\x80K", "K\xED\xA0\x80K", "k\xED\xA0\x80k"},
      {"C\xC0\xAF"
       "C",
       "C\xC0\xAF"
       "C",
       "c\xC0\xAF"
       "c"},
      {"\xF4\x90\x80\x80Z\xFE\xFF", "\xF4\x90\x80\x80Z\xFE\xFF", "\xF4\x90\x80\x80z\xFE\xFF"},
      // Non-ASCII letters fold too, beside ill-formed bytes.
      {"\xC3\x8B\xFF\xC3\x8B", "\xC3\x8B\xFF\xC3\x8B", "\xC3\xAB\xFF\xC3\xAB"},
      // A combining mark after an ill-formed byte has nothing to combine with.
      {concat({"e\xFF", "\xCC\x88"}), concat({"e\xFF", "\xCC\x88"}), concat({"e\xFF", "\xCC\x88"})},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Unicode::canonical(c.text), c.canonical) << c.text;
    EXPECT_EQ(Unicode::canonicalCaseless(c.text), c.caseless) << c.text;
  }
}

TEST(UnicodeTest, CanonicalEquivalenceHoldsBesideIllFormedBytes) {
  EXPECT_TRUE(Unicode::canonicallyEqual(concat({"Zo", kComposed, "\xFF"}),
                                        concat({"Zo", kDecomposed, "\xFF"})));
  EXPECT_FALSE(Unicode::canonicallyEqual("Zo\xFF", "Zo\xFE"));
  EXPECT_FALSE(Unicode::canonicallyEqual("Zo\xFF", "Zo"));
}

}  // namespace

}  // namespace velmora
