// An application built against an installed VelmoraOutside, with nothing of the build folder:
//
//   installed_app NAME
//       Prints the helper's bundle identifier, the real home folder and the size of the file
//       NAME in it (NAME may also be an absolute path), as the helper's file queries see them;
//       exit 1 when there is no such file. In a sandbox it asks the helper, which answers only a
//       program signed by the team.
//
// It has names of its own that the library also uses (`Bytes`, `Process`, `FileSystem`, `Path`),
// declared and defined at global scope: it builds and links only while the library keeps its
// names in a namespace of its own. It includes HelperWork.h by its path of 0.1.0, before the
// header moved to helperwork/: that path must keep working for applications written then.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "VelmoraOutside/BuildSettings.h"
#include "VelmoraOutside/Outside.h"
#include "VelmoraOutside/HelperWork.h"

using Bytes = std::string;

struct Process {
  int id = 0;
};

namespace FileSystem {
bool isExecutable(const std::string& path);
}

namespace Path {
std::string standardized(std::string_view path);
}

bool FileSystem::isExecutable(const std::string& path) {
  return path.empty();
}

std::string Path::standardized(std::string_view path) {
  return std::string(path);
}

// The facts of `path` from the helper.
std::optional<velmora::HelperFileInfo> statThroughHelper(const std::string& path) {
  asio::io_context loop;
  std::optional<velmora::HelperFileInfo> info;
  asio::co_spawn(loop, velmora::Outside::stat(path),
                 [&](std::exception_ptr, std::optional<velmora::HelperFileInfo> answer) {
                   info = std::move(answer);
                 });
  loop.run();
  return info;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string home = velmora::Outside::home();
  const std::string name = argv[1];
  const std::string path = Path::standardized(name.starts_with("/") ? name : home + "/" + name);
  const auto info =
      velmora::Outside::isSandboxed() ? statThroughHelper(path) : velmora::HelperWork::stat(path);
  if (!info) return 1;
  const Bytes bundle(velmora::VelmoraBuild::helperBundleID);
  const Process self;
  if (FileSystem::isExecutable(bundle) || self.id != 0) return 3;
  std::cout << bundle << " " << home << " " << info->size << "\n";
}
