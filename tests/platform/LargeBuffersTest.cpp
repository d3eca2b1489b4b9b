// Large buffers readied for their first filling: what they hold never changes, and the advice
// given for them never reaches memory outside them.
#include "VelmoraOutside/platform/LargeBuffers.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "VelmoraOutside/platform/Bytes.h"

namespace velmora {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// The address ranges of this process's memory that are advised to take large pages.
std::vector<std::pair<std::uintptr_t, std::uintptr_t>> largePageRanges() {
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  while (std::getline(smaps, line)) {
    if (line.starts_with("VmFlags:")) {
      std::istringstream flags(line.substr(8));
      for (std::string flag; flags >> flag;) {
        if (flag == "hg") ranges.emplace_back(start, end);
      }
      continue;
    }
    const std::size_t dash = line.find('-');
    const std::size_t space = line.find(' ');
    if (dash != std::string::npos && dash < space && line.find(':') > space) {
      start = std::stoull(line.substr(0, dash), nullptr, 16);
      end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
    }
  }
  return ranges;
}

// A private region of `size` bytes starting on a 2 MiB boundary, unmapped when it goes.
class Region {
 public:
  explicit Region(std::size_t size) : size_(size + 2 * kMiB) {
    mapped_ = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(mapped_, MAP_FAILED);
    const auto first = reinterpret_cast<std::uintptr_t>(mapped_);
    start_ = reinterpret_cast<std::uint8_t*>((first + 2 * kMiB - 1) & ~(2 * kMiB - 1));
  }
  ~Region() { ::munmap(mapped_, size_); }
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  std::uint8_t* start() const { return start_; }

 private:
  std::size_t size_;
  void* mapped_;
  std::uint8_t* start_;
};

TEST(LargeBuffersTest, KeepsWhatTheMemoryHoldsAndAdvisesOnlyInsideTheBuffer) {
  struct Case {
    const char* what;
    std::size_t offset;  // from a 2 MiB boundary
    std::size_t size;
    bool advised;  // whether whole large pages lie inside, so that advice is given
  };
  const Case cases[] = {
      {"nothing", 0, 0, false},
      {"one megabyte", 0, kMiB, false},
      {"just under the least", 4096, 4 * kMiB - 1, false},
      {"four megabytes from a page's start", 4096, 4 * kMiB, true},
      {"nine megabytes from an odd byte", 12345, 9 * kMiB + 3, true},
      {"sixteen aligned megabytes", 0, 16 * kMiB, true},
  };
  const bool systemHasLargePages =
      std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t regionSize = c.offset + c.size + 4 * kMiB;
    Region region(regionSize);
    std::uint8_t* base = region.start();
    for (std::size_t i = 0; i < regionSize; i += 4096)
      base[i] = static_cast<std::uint8_t>(i / 4096 + 1);
    const auto regionStart = reinterpret_cast<std::uintptr_t>(base);
    const auto regionEnd = regionStart + regionSize;
    // The buffer starts two megabytes in, so that memory lies on both sides of it.
    std::uint8_t* buffer = base + 2 * kMiB + c.offset;

    LargeBuffers::prepareToFill(buffer, c.size);

    for (std::size_t i = 0; i < regionSize; i += 4096) {
      ASSERT_EQ(base[i], static_cast<std::uint8_t>(i / 4096 + 1)) << "at " << i;
    }
    const auto first = reinterpret_cast<std::uintptr_t>(buffer);
    bool sawAdvice = false;
    for (const auto& [start, end] : largePageRanges()) {
      if (end <= regionStart || start >= regionEnd) continue;  // not this region's
      sawAdvice = true;
      EXPECT_GE(start, first);
      EXPECT_LE(end, first + c.size);
    }
    if (systemHasLargePages) {
      EXPECT_EQ(sawAdvice, c.advised);
    }
  }
}

TEST(LargeBuffersTest, SizedGivesZeroesOfTheSizeAsked) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{5}, 6 * kMiB + 1}) {
    SCOPED_TRACE(size);
    const Bytes bytes = LargeBuffers::sized<Bytes>(size);
    ASSERT_EQ(bytes.size(), size);
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), static_cast<std::ptrdiff_t>(size));
    const std::string text = LargeBuffers::sized<std::string>(size);
    ASSERT_EQ(text.size(), size);
    EXPECT_EQ(text.find_first_not_of('\0'), std::string::npos);
  }
}

}  // namespace
}  // namespace velmora
