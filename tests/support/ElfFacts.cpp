/*
 * Runs readelf through runProgram() and picks facts out of its printed text with regular
 * expressions. An exit code other than 0 counts as nothing found. debugFileByBuildId() only puts a
 * path together and does not look at the disk.
 */
#include "support/ElfFacts.h"

#include <regex>
#include <sstream>

#include "support/ChildProcess.h"

namespace velmora {

namespace ElfFacts {

std::set<std::string> sectionNames(const std::string& path) {
  // --wide keeps each section on one line, which the matching line by line needs.
  const auto shown = runProgram(VELMORA_READELF_PROGRAM, {"--section-headers", "--wide", path});
  std::set<std::string> names;
  if (shown.exitCode != 0) return names;
  // "  [ 1] .interp   PROGBITS ..."
  const std::regex header(R"(^\s*\[\s*\d+\]\s+(\S+))");
  std::istringstream lines(shown.output);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_search(line, match, header)) names.insert(match[1].str());
  }
  return names;
}

bool hasDebugSections(const std::string& path) {
  for (const auto& name : sectionNames(path)) {
    if (name.starts_with(".debug_") || name.starts_with(".zdebug_")) return true;
  }
  return false;
}

std::string buildId(const std::string& path) {
  const auto shown = runProgram(VELMORA_READELF_PROGRAM, {"--notes", path});
  std::smatch match;
  if (shown.exitCode != 0 ||
      !std::regex_search(shown.output, match, std::regex(R"(Build ID: ([0-9a-f]+))"))) {
    return "";
  }
  return match[1].str();
}

std::string debugFileByBuildId(const std::string& folder, const std::string& id) {
  // Folder "/d" and id "abcdef" give "/d/.build-id/ab/cdef.debug". The id needs at least two
  // characters, as substr(2) throws on a shorter one.
  return folder + "/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug";
}

}  // namespace ElfFacts

}  // namespace velmora
