// ElfFacts: what readelf shows of a program file: the names of its sections and its build ID.
#pragma once

#include <set>
#include <string>

namespace velmora {

namespace ElfFacts {

// The names of the sections of the ELF file at `path`; empty when readelf cannot read it.
std::set<std::string> sectionNames(const std::string& path);

// Whether the file has any DWARF debug section (.debug_info, .debug_line, ...).
bool hasDebugSections(const std::string& path);

// The file's GNU build ID in hexadecimal; empty when it has none.
std::string buildId(const std::string& path);

// Where a debugger looks for the debug file of a program with build ID `id` under the
// debug-file-directory `folder`: <folder>/.build-id/<first two digits>/<the others>.debug.
std::string debugFileByBuildId(const std::string& folder, const std::string& id);

}  // namespace ElfFacts

}  // namespace velmora
