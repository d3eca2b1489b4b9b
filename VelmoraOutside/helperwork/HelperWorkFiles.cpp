// The file queries: HelperWork::read, HelperWork::list and HelperWork::stat.
//
// Each query decides by the path policy on the path with its symbolic links resolved, and then
// acts on exactly the path it judged: that path is opened without following any link, and
// entries are examined inside the opened folder. A link swapped in after the decision makes
// the query fail instead of leading it somewhere else. A link's target is judged on its own
// before anything about it is answered.
#include <algorithm>

#include "VelmoraOutside/helperwork/HelperPolicy.h"
#include "VelmoraOutside/helperwork/HelperWork.h"
#include "VelmoraOutside/platform/FileSystem.h"
#include "VelmoraOutside/platform/Path.h"

namespace velmora {

namespace HelperWork {
namespace {

// Seconds from 1970-01-01 to 2001-01-01, both 00:00:00 UTC.
constexpr double kSecondsBefore2001 = 978307200;

HelperFileInfo infoFrom(std::string name, const FileSystem::Facts& facts, bool isExecutable) {
  HelperFileInfo info;
  info.name = std::move(name);
  info.isDirectory = facts.isDirectory;
  info.isExecutable = isExecutable;
  info.size = facts.size;
  info.modified = facts.modified - kSecondsBefore2001;
  return info;
}

// The facts of the entry `name` of the open folder `folder`, whose resolved path is
// `folderPath` (with an empty `name`, of the folder itself), answered under the name
// `shownName`. An entry named like a tool is answered wherever it is; any other only when
// `rule` allows its resolved path, and for a link, when it allows the resolved path of the
// link's target, which is then what `isExecutable` describes.
std::optional<HelperFileInfo> inspect(int folder, const std::string& folderPath,
                                      const std::string& name, std::string shownName,
                                      bool isToolName, const HelperPolicy::PathRule& rule) {
  const auto facts = FileSystem::factsOf(folder, name);
  if (!facts) return std::nullopt;
  if (isToolName) {
    return infoFrom(std::move(shownName), *facts,
                    FileSystem::isExecutable(folder, name, /*followLink=*/true));
  }
  if (!facts->isLink) {
    if (!rule.allows(name.empty() ? folderPath : Path::joined(folderPath, name)))
      return std::nullopt;
    // The entry is taken as it is now: if a link has been swapped in meanwhile, the test is of
    // the link itself, never of its target.
    const bool executable =
        facts->hasExecuteBit && FileSystem::isExecutable(folder, name, /*followLink=*/false);
    return infoFrom(std::move(shownName), *facts, executable);
  }
  // A link: judge its target, as read from the very link whose facts are answered.
  const auto link = FileSystem::linkAt(folder, name);
  if (!link || link->target.empty()) return std::nullopt;
  const std::string target = FileSystem::resolvingLinks(
      link->target.front() == '/' ? link->target : Path::joined(folderPath, link->target));
  if (!rule.allows(target)) return std::nullopt;
  const UniqueFd targetItem = FileSystem::openItemNoLinks(target);
  const bool executable =
      targetItem && FileSystem::isExecutable(targetItem.get(), "", /*followLink=*/false);
  return infoFrom(std::move(shownName), link->facts, executable);
}

}  // namespace

std::optional<Bytes> read(const std::string& path, std::int64_t limit, bool tail) {
  if (limit < 0) return std::nullopt;
  const std::string resolved = Path::resolved(path);
  if (!HelperPolicy::PathRule(HelperPolicy::realHome()).allows(resolved)) return std::nullopt;

  // Only a regular file is read, whatever the limit: a FIFO or a device could keep the query
  // waiting for good.
  const UniqueFd file = FileSystem::openRegularFile(resolved);
  if (!file) return std::nullopt;
  // No more than one reply carries.
  const std::int64_t wanted = std::min(limit, static_cast<std::int64_t>(HelperReply::maxDataBytes));
  if (tail) {
    // Without a known size, read from the start; a failure to move is ignored.
    if (const auto size = FileSystem::seekToEnd(file.get())) {
      FileSystem::seekTo(file.get(), *size > wanted ? *size - wanted : 0);
    }
  }
  auto bytes = FileSystem::readUpTo(file.get(), wanted);
  if (!bytes) return std::nullopt;
  const std::size_t kept = HelperReply::dataThatFits(*bytes, tail);
  if (tail) {
    bytes->erase(bytes->begin(), bytes->end() - static_cast<std::ptrdiff_t>(kept));
  } else {
    bytes->resize(kept);
  }
  return bytes;
}

std::optional<std::vector<HelperFileInfo>> list(const std::string& path) {
  const HelperPolicy::PathRule rule(HelperPolicy::realHome());
  const std::string folderPath = Path::resolved(path);
  if (!rule.allows(folderPath)) return std::nullopt;

  const UniqueFd folder = FileSystem::openFolderNoLinks(folderPath);
  if (!folder) return std::nullopt;
  auto names = FileSystem::namesIn(folder.get());
  if (!names) return std::nullopt;
  std::vector<HelperFileInfo> entries;
  entries.reserve(names->size());
  for (auto& name : *names) {
    const bool isToolName = HelperPolicy::isToolName(name);
    if (auto info = inspect(folder.get(), folderPath, name, name, isToolName, rule)) {
      entries.push_back(std::move(*info));
    }
  }
  return entries;
}

std::optional<HelperFileInfo> stat(const std::string& path) {
  const HelperPolicy::PathRule rule(HelperPolicy::realHome());
  std::string shownName = Path::lastComponent(path);
  const bool isToolName = HelperPolicy::isToolName(shownName);
  // Judged on the path resolved as read and list resolve theirs; the entry itself is then
  // examined inside its folder, whose path is resolved the same way.
  const std::string standardized = Path::standardized(path);
  if (!isToolName && !rule.allows(Path::resolved(standardized))) return std::nullopt;

  if (standardized == "/") {
    const UniqueFd root = FileSystem::openItemNoLinks("/");
    if (!root) return std::nullopt;
    return inspect(root.get(), "/", "", std::move(shownName), isToolName, rule);
  }
  const std::string folderPath = Path::resolved(Path::folderOf(standardized));
  const UniqueFd folder = FileSystem::openItemNoLinks(folderPath);
  if (!folder) return std::nullopt;
  return inspect(folder.get(), folderPath, Path::lastComponent(standardized), std::move(shownName),
                 isToolName, rule);
}

}  // namespace HelperWork

}  // namespace velmora
