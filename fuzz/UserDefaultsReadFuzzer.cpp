// Fuzzes the defaults store's reading: the input is the whole defaults file, an XML or binary
// property list or anything else. Reading it must never crash or hang, however deeply it nests
// (libplist recurses without bound; the store refuses nesting before it parses), must give the
// same twice, and a value it gives back must stay as it is when another key is written.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "VelmoraOutside/platform/UserDefaults.h"
#include "fuzz/FuzzCheck.h"

namespace velmora {

namespace {

// A private folder for the defaults file, made once and removed at exit.
class Folder {
 public:
  Folder() {
    const char* temporary = std::getenv("TMPDIR");
    std::string pattern =
        std::string(temporary != nullptr ? temporary : "/tmp") + "/velmora-defaults-fuzz-XXXXXX";
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    path_ = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string file() const { return path_ + "/defaults.plist"; }

 private:
  std::string path_;
};

}  // namespace

}  // namespace velmora

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  static const Folder folder;
  const std::string file = folder.file();
  std::filesystem::remove(file);  // a write may have left a fresh file; only ours is read
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    FUZZ_CHECK(out.good());
  }
  UserDefaults defaults(file);
  const std::optional<Bytes> value = defaults.data("homeAccessBookmark");
  FUZZ_CHECK(defaults.data("homeAccessBookmark") == value);
  if (value) {
    FUZZ_CHECK(defaults.setData("written", Bytes{1, 2, 3}));
    FUZZ_CHECK(defaults.data("homeAccessBookmark") == value);
    FUZZ_CHECK(defaults.data("written") == (Bytes{1, 2, 3}));
  }
  return 0;
}
