/*
 * Checks how a program's output bytes become text, which Base64 spellings decode, and where the
 * process takes its sandbox state and home folder from. The text and Base64 checks compare results
 * with tables of cases. The last two tests change environment variables, so one works in forked
 * children and the other puts HOME back.
 */
#include "VelmoraOutside/Outside.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "VelmoraOutside/Base64.h"
#include "VelmoraOutside/HelperPolicy.h"
#include "VelmoraOutside/Utf8.h"

namespace {

constexpr const char* kFFFD = "\xEF\xBF\xBD";

std::string replaced(std::string_view bytes) {
  return Outside::RunResult{0, bytesOf(bytes)}.text();
}

TEST(RunResultTest, TextReplacesEachMaximalSubpartOnce) {
  const std::string r = kFFFD;
  // A lead byte and the continuation bytes that may still follow it make one subpart and give one
  // U+FFFD. In the long example F1 80 80 is cut off by E1, E1 80 by C2, and C2 by the letter b,
  // hence three marks before b. In ED A0 80, A0 may not follow ED, so each byte counts alone.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text\n", "plain text\n"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E"},
      {"", ""},
      // Unicode's own example of maximal subparts.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {"\xC0\xAF", r + r},                  // overlong: no valid lead
      {"\xE0\x80\x80", r + r + r},          // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF0\x9D\x84", r},                  // cut short at the end
      {"\xFF\n", r + "\n"},                 // line end kept
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(replaced(bytes), text);
  }
}

TEST(RunResultTest, StatusIsNotFoldedIntoTheText) {
  Outside::RunResult result{3, bytesOf("out")};
  EXPECT_EQ(result.text(), "out");
}

TEST(Base64Test, RoundTripsEveryLengthAndRejectsSloppyText) {
  for (std::size_t n = 0; n < 70; ++n) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i)
      bytes[i] = static_cast<std::uint8_t>(i * 37 + n);
    EXPECT_EQ(Base64::decode(Base64::encode(bytes)), bytes) << n;
  }
  EXPECT_EQ(Base64::encode(bytesOf("abc")), "YWJj");
  EXPECT_EQ(Base64::encode(bytesOf("ab")), "YWI=");
  EXPECT_EQ(Base64::encode(bytesOf("a")), "YQ==");
  // YR== has a valid length and alphabet but leaves a stray bit: Q (010000) ends the single byte
  // "a", while R (010001) sets a bit that belongs to no byte. YWK= fails the same way.
  for (const char* bad : {"YWJ", "YW=j", "Y===", "====", "YWJj=", "YW Jj", "YWJ\n",
                          "YR==", "YWK=", "-_==", "YWJj====", "\xC3\xA9\xC3\xA9"}) {
    EXPECT_FALSE(Base64::decode(bad)) << bad;
  }
}

// Runs `body` in a child process and gives its exit code, so that process-wide state fixed at
// first use can be observed from a fresh start.
int inChild(int (*body)()) {
  const pid_t pid = ::fork();
  // _exit skips the exit handlers and the flushing of buffers inherited from the parent.
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(OutsideTest, SandboxMarkerIsReadOnceWhateverItsValue) {
  // An empty value still counts as a marker, and unsetting it after the first call must not change
  // the answer.
  EXPECT_EQ(inChild([] {
              ::setenv("APP_SANDBOX_CONTAINER_ID", "", 1);
              const bool first = Outside::isSandboxed();
              ::unsetenv("APP_SANDBOX_CONTAINER_ID");
              return first && Outside::isSandboxed() ? 0 : 1;
            }),
            0);
  EXPECT_EQ(inChild([] {
              ::unsetenv("APP_SANDBOX_CONTAINER_ID");
              const bool first = Outside::isSandboxed();
              ::setenv("APP_SANDBOX_CONTAINER_ID", "x", 1);
              return !first && !Outside::isSandboxed() ? 0 : 1;
            }),
            0);
}

TEST(OutsideTest, HomeIsTheUserDatabaseEntryNotTheEnvironment) {
  const char* saved = std::getenv("HOME");
  const std::string before = Outside::home();
  ::setenv("HOME", "/somewhere/else", 1);
  EXPECT_EQ(Outside::home(), before);
  EXPECT_NE(Outside::home(), "/somewhere/else");
  EXPECT_EQ(HelperPolicy::realHome(), Outside::home());
  // A null pointer means HOME was unset, which differs from empty, so it is removed again.
  if (saved != nullptr) {
    ::setenv("HOME", saved, 1);
  } else {
    ::unsetenv("HOME");
  }
}

}  // namespace
