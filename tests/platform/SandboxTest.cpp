/*
 * Checks how the kind of sandbox is decided and where the runtime folder comes from. The decision
 * is tested as a plain function of two facts, so each combination can be tried without being in a
 * sandbox; one further test asks about the real process.
 */
#include "VelmoraOutside/platform/Sandbox.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>

#include "support/ScopedVariable.h"

namespace velmora {
namespace {

TEST(SandboxTest, AFlatpakIsToldByItsInformationFileAboveTheContainerVariable) {
  struct Case {
    bool containerVariable;
    bool flatpakInfo;
    Sandbox::Kind expected;
  };
  const Case cases[] = {
      {false, false, Sandbox::Kind::none},
      {true, false, Sandbox::Kind::container},
      {false, true, Sandbox::Kind::flatpak},
      // Inside a Flatpak the variable names no container the sandbox has.
      {true, true, Sandbox::Kind::flatpak},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sandbox::kindFrom(c.containerVariable, c.flatpakInfo), c.expected)
        << c.containerVariable << c.flatpakInfo;
  }
}

TEST(SandboxTest, ThisProcessOutsideAnySandboxIsNotSandboxed) {
  // `kind()` looks at the real surroundings, so the two assertions first establish that neither
  // sign of a sandbox is present; otherwise `none` would be the wrong expectation.
  struct stat info {};
  ASSERT_NE(::lstat("/.flatpak-info", &info), 0) << "the suite runs outside a Flatpak";
  ASSERT_EQ(std::getenv("APP_SANDBOX_CONTAINER_ID"), nullptr);
  EXPECT_EQ(Sandbox::kind(), Sandbox::Kind::none);
}

TEST(SandboxTest, TheRuntimeFolderIsXdgRuntimeDirWhenItIsAnAbsolutePath) {
  struct Case {
    // No value stands for an unset variable, a separate case from one set to an empty string.
    std::optional<std::string> variable;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/run/user/1000", "/run/user/1000"},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"run/user/1000", std::nullopt},
  };
  for (const Case& c : cases) {
    ScopedVariable runtime("XDG_RUNTIME_DIR", c.variable);
    EXPECT_EQ(Sandbox::runtimeFolder(), c.expected) << c.variable.value_or("(unset)");
  }
}

}  // namespace
}  // namespace velmora
