/*
 * Reads a whole file as bytes, or scans it line by line for a setting whatever section it stands
 * in.
 */
#include "support/TextFile.h"

#include <fstream>
#include <iterator>

namespace velmora {

std::string TextFile::contents(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string TextFile::value(const std::filesystem::path& file, const std::string& key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    // The "=" belongs to the match, so "Exec" does not find "ExecStart=".
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return "(none)";
}

}  // namespace velmora
