// The user defaults store: data under keys in one property list file, written whole and at
// once, shared by processes.
#include "VelmoraOutside/platform/UserDefaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "support/ChildProcess.h"
#include "support/ScopedVariable.h"
#include "support/TempHome.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

std::string contentsOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The names in `folder` that begin with `prefix`.
std::vector<std::string> namesBeginningWith(const fs::path& folder, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

// What changes whenever `file` is written or replaced: its inode and modification time.
std::tuple<ino_t, std::int64_t, long> versionOf(const std::string& file) {
  struct stat facts {};
  if (::stat(file.c_str(), &facts) != 0) return {};
  return {facts.st_ino, facts.st_mtim.tv_sec, facts.st_mtim.tv_nsec};
}

// Whether `value` is a whole generation as velmora_defaults_writer writes it, and which.
std::optional<std::uint64_t> generationIn(const Bytes& value, std::size_t size) {
  if (value.size() != size) return std::nullopt;
  std::uint64_t number = 0;
  for (int i = 0; i < 8; ++i)
    number = (number << 8) | value[i];
  for (std::size_t i = 8; i < size; ++i) {
    if (value[i] != number % 251) return std::nullopt;
  }
  return number;
}

// `value` as `size` bytes, most significant first.
std::string bigEndian(std::uint64_t value, int size) {
  std::string bytes;
  for (int shift = 8 * (size - 1); shift >= 0; shift -= 8)
    bytes += static_cast<char>(value >> shift & 0xFF);
  return bytes;
}

// A binary property list of `objects` (each encoded, with 4-byte references), the first one
// its top.
std::string binaryList(const std::vector<std::string>& objects) {
  std::string list = "bplist00";
  std::string table;
  for (const auto& object : objects) {
    table += bigEndian(list.size(), 4);
    list += object;
  }
  const std::size_t tableAt = list.size();
  list += table;
  list += std::string(6, '\0') + "\x04\x04";
  return list + bigEndian(objects.size(), 8) + bigEndian(0, 8) + bigEndian(tableAt, 8);
}

// A binary list of one dictionary of `entries`, each key and value an encoded object (a key
// given twice is two objects). REQUIRES: fewer than 15 entries.
std::string binaryDictionary(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string top(1, static_cast<char>(0xD0 | entries.size()));
  std::vector<std::string> objects(1);
  for (const auto& entry : entries) {
    top += bigEndian(objects.size(), 4);
    objects.push_back(entry.first);
  }
  for (const auto& entry : entries) {
    top += bigEndian(objects.size(), 4);
    objects.push_back(entry.second);
  }
  objects[0] = top;
  return binaryList(objects);
}

// Encoded objects of a binary list: the string "a", data 00 01.
const std::string kKeyA =
    "\x51"
    "a";
const std::string kData01("\x42\x00\x01", 3);

// {"a": <data 00 01>, "b": `value`} as a binary list.
std::string binaryDictionaryWith(const std::string& value) {
  return binaryDictionary({{kKeyA, kData01},
                           {"\x51"
                            "b",
                            value}});
}

// Arrays nested `depth` deep: XML, or binary, each array one object holding the next.
std::string deepXml(int depth) {
  std::string list = R"(<?xml version="1.0"?><plist version="1.0">)";
  for (int i = 0; i < depth; ++i)
    list += "<array>";
  for (int i = 0; i < depth; ++i)
    list += "</array>";
  return list + "</plist>";
}
std::string deepBinary(int depth) {
  std::vector<std::string> objects;
  for (int i = 1; i < depth; ++i)
    objects.push_back("\xA1" + bigEndian(i, 4));
  objects.push_back("\xA0");
  return binaryList(objects);
}

TEST(UserDefaultsTest, KeepsDataUnderKeysAndMakesWhatIsMissing) {
  TempHome folder(false);
  const std::string file = folder.path() + "/config/app/defaults.plist";
  UserDefaults defaults(file);
  EXPECT_EQ(defaults.data("a"), std::nullopt);

  const Bytes binary = {0, 1, 2, 0xFF, 0, '<', '&'};
  ASSERT_TRUE(defaults.setData("a", binary));
  ASSERT_TRUE(defaults.setData("empty", {}));
  ASSERT_TRUE(defaults.setData("b", bytesOf("first")));
  ASSERT_TRUE(defaults.setData("b", bytesOf("second")));

  // Another object, as another launch would, sees every key.
  UserDefaults again(file);
  EXPECT_EQ(again.data("a"), binary);
  EXPECT_EQ(again.data("empty"), Bytes{});
  EXPECT_EQ(again.data("b"), bytesOf("second"));
  EXPECT_EQ(again.data("c"), std::nullopt);

  struct stat facts {};
  ASSERT_EQ(::stat(file.c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((folder.path() + "/config").c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((folder.path() + "/config/app").c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mode & 07777, 0700u);
  // Only the file and its lock file are left: no temporary file.
  auto names = namesBeginningWith(folder.path() + "/config/app", "");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"defaults.plist", "defaults.plist.lock"}));
}

TEST(UserDefaultsTest, AValueThatIsNotDataReadsAsAbsent) {
  TempHome folder(false);
  folder.write("defaults.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>text</key><string>hello</string>
  <key>number</key><integer>7</integer>
  <key>bytes</key><data>AAE=</data>
</dict></plist>)");
  UserDefaults defaults(folder.path() + "/defaults.plist");
  EXPECT_EQ(defaults.data("text"), std::nullopt);
  EXPECT_EQ(defaults.data("number"), std::nullopt);
  EXPECT_EQ(defaults.data("bytes"), (Bytes{0, 1}));
  // Values of other kinds are kept as they are by a write.
  ASSERT_TRUE(defaults.setData("new", bytesOf("x")));
  const std::string written = contentsOf(folder.path() + "/defaults.plist");
  EXPECT_NE(written.find("<string>hello</string>"), std::string::npos) << written;
  EXPECT_NE(written.find("<integer>7</integer>"), std::string::npos) << written;
}

TEST(UserDefaultsTest, AFileThatCannotBeParsedReadsAsEmptyAndIsMovedAsideByTheNextWrite) {
  const std::pair<const char*, std::string> cases[] = {
      {"text", "this is not a property list"},
      {"empty", ""},
      {"an array, not a dictionary",
       R"(<?xml version="1.0"?><plist version="1.0"><array><data>AAE=</data></array></plist>)"},
      {"cut short", R"(<?xml version="1.0"?><plist version="1.0"><dict><key>a</key><da)"},
      {"binary junk", std::string("bplist00\xff\xfe\x00\x01garbage", 19)},
      // Nested beyond the dictionary of values this store writes: refused before parsing, so
      // that no depth makes the parser recurse until the stack runs out.
      {"an array inside the dictionary",
       R"(<?xml version="1.0"?><plist version="1.0"><dict><key>a</key><data>AAE=</data>)"
       R"(<key>b</key><array/></dict></plist>)"},
      {"XML nested 200,000 deep", deepXml(200'000)},
      {"a binary array inside the dictionary", binaryDictionaryWith("\xA0")},
      {"binary nested 100,000 deep", deepBinary(100'000)},
  };
  for (const auto& [name, contents] : cases) {
    SCOPED_TRACE(name);
    TempHome folder(false);
    folder.write("defaults.plist", contents);
    UserDefaults defaults(folder.path() + "/defaults.plist");
    EXPECT_EQ(defaults.data("a"), std::nullopt);

    ASSERT_TRUE(defaults.setData("b", bytesOf("new")));
    const auto aside = namesBeginningWith(folder.path(), "defaults.plist.unreadable-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(contentsOf(folder.path() + "/" + aside[0]), contents);
    EXPECT_EQ(defaults.data("b"), bytesOf("new"));
    EXPECT_EQ(defaults.data("a"), std::nullopt);

    // The next write finds a good file and moves nothing more aside.
    ASSERT_TRUE(defaults.setData("c", bytesOf("more")));
    EXPECT_EQ(namesBeginningWith(folder.path(), "defaults.plist.unreadable-").size(), 1u);
    EXPECT_EQ(defaults.data("b"), bytesOf("new"));
  }
}

TEST(UserDefaultsTest, ReadsABinaryListOfValues) {
  TempHome folder(false);
  folder.write("defaults.plist", binaryDictionaryWith(std::string("\x42\x00\x02", 3)));
  UserDefaults defaults(folder.path() + "/defaults.plist");
  EXPECT_EQ(defaults.data("a"), (Bytes{0, 1}));
  EXPECT_EQ(defaults.data("b"), (Bytes{0, 2}));
}

// A binary list reads as the XML list a write puts in its place, so that writing another key
// changes no value read before it.
TEST(UserDefaultsTest, AWriteChangesNoValueReadFromABinaryList) {
  const std::string text =
      "\x51"
      "x";
  const struct {
    const char* name;
    std::string contents;
    std::optional<Bytes> a;
  } cases[] = {
      // An XML dictionary's repeated key holds its last value.
      {"a key given twice, data first", binaryDictionary({{kKeyA, kData01}, {kKeyA, text}}),
       std::nullopt},
      {"a key given twice, data last", binaryDictionary({{kKeyA, text}, {kKeyA, kData01}}),
       Bytes{0, 1}},
      // A UID is written as a dictionary nested in the top one: the file is not one of ours.
      {"a UID beside the data", binaryDictionaryWith("\x80\x01"), std::nullopt},
  };
  for (const auto& [name, contents, a] : cases) {
    SCOPED_TRACE(name);
    TempHome folder(false);
    folder.write("defaults.plist", contents);
    UserDefaults defaults(folder.path() + "/defaults.plist");
    EXPECT_EQ(defaults.data("a"), a);
    ASSERT_TRUE(defaults.setData("c", bytesOf("new")));
    EXPECT_EQ(defaults.data("a"), a);
    EXPECT_EQ(defaults.data("c"), bytesOf("new"));
  }
}

// What is in the place of the file or of its lock, when it is no regular file: nothing waits
// for a writer that never comes, and no link is read through or replaced.
TEST(UserDefaultsTest, OnlyARegularFileIsReadAndNoLinkIsFollowedOrReplaced) {
  const std::string good =
      R"(<?xml version="1.0"?><plist version="1.0"><dict><key>a</key><data>AAE=</data></dict>)"
      R"(</plist>)";
  struct Case {
    const char* name;
    std::function<void(const TempHome&)> make;
    std::optional<Bytes> read;  // data("a") before the write
    bool written;               // setData("b", ...)
  };
  const Case cases[] = {
      {"a FIFO as the file",
       [](const TempHome& f) { ::mkfifo((f.path() + "/defaults.plist").c_str(), 0600); },
       std::nullopt, true},
      {"a link to a FIFO",
       [](const TempHome& f) {
         ::mkfifo((f.path() + "/fifo").c_str(), 0600);
         fs::create_symlink(f.path() + "/fifo", f.path() + "/defaults.plist");
       },
       std::nullopt, false},
      {"a link to a good file",
       [&](const TempHome& f) {
         f.write("elsewhere.plist", good);
         fs::create_symlink("elsewhere.plist", f.path() + "/defaults.plist");
       },
       std::nullopt, false},
      {"a dangling link as the lock",
       [&](const TempHome& f) {
         f.write("defaults.plist", good);
         fs::create_symlink(f.path() + "/nowhere", f.path() + "/defaults.plist.lock");
       },
       Bytes{0, 1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome folder(false);
    c.make(folder);
    const auto before = fs::symlink_status(folder.path() + "/defaults.plist").type();
    UserDefaults defaults(folder.path() + "/defaults.plist");
    EXPECT_EQ(defaults.data("a"), c.read);
    EXPECT_EQ(defaults.setData("b", bytesOf("new")), c.written);
    if (c.written) {
      EXPECT_EQ(namesBeginningWith(folder.path(), "defaults.plist.unreadable-").size(), 1u);
      EXPECT_EQ(defaults.data("b"), bytesOf("new"));
    } else {
      // Left as it was: the link, or the file under the link of the lock.
      EXPECT_EQ(fs::symlink_status(folder.path() + "/defaults.plist").type(), before);
      EXPECT_TRUE(namesBeginningWith(folder.path(), "defaults.plist.unreadable-").empty());
      EXPECT_EQ(defaults.data("b"), std::nullopt);
    }
  }
}

TEST(UserDefaultsTest, AFolderInTheFilesPlaceIsMovedAsideToo) {
  TempHome folder(false);
  folder.write("defaults.plist/inside", "kept");
  UserDefaults defaults(folder.path() + "/defaults.plist");
  EXPECT_EQ(defaults.data("a"), std::nullopt);
  ASSERT_TRUE(defaults.setData("a", bytesOf("x")));
  const auto aside = namesBeginningWith(folder.path(), "defaults.plist.unreadable-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(contentsOf(folder.path() + "/" + aside[0] + "/inside"), "kept");
  EXPECT_EQ(defaults.data("a"), bytesOf("x"));
}

TEST(UserDefaultsTest, AWriteFailsWithoutAFolderToWriteIn) {
  TempHome folder(false);
  folder.write("blocker", "a file where a folder should be");
  UserDefaults defaults(folder.path() + "/blocker/app/defaults.plist");
  EXPECT_FALSE(defaults.setData("a", bytesOf("x")));
  EXPECT_EQ(defaults.data("a"), std::nullopt);
  EXPECT_EQ(contentsOf(folder.path() + "/blocker"), "a file where a folder should be");
}

TEST(UserDefaultsTest, TheApplicationsFileIsUnderTheUsersConfigurationFolder) {
  TempHome folder(false);
  ScopedVariable home("HOME", folder.path().c_str());
  const std::pair<const char*, std::string> cases[] = {
      {nullptr, folder.path() + "/.config/dev.velmora.app/defaults.plist"},
      {"", folder.path() + "/.config/dev.velmora.app/defaults.plist"},
      {"relative/config", folder.path() + "/.config/dev.velmora.app/defaults.plist"},
      {"/elsewhere/config", "/elsewhere/config/dev.velmora.app/defaults.plist"},
      {"/elsewhere/config//", "/elsewhere/config/dev.velmora.app/defaults.plist"},
      {"/", "/dev.velmora.app/defaults.plist"},
  };
  for (const auto& [configHome, expected] : cases) {
    SCOPED_TRACE(configHome ? configHome : "(unset)");
    ScopedVariable config("XDG_CONFIG_HOME",
                          configHome ? std::optional<std::string>(configHome) : std::nullopt);
    EXPECT_EQ(UserDefaults::fileFor("dev.velmora.app"), expected);
  }
}

TEST(UserDefaultsTest, AWriterKilledAtAnyMomentLeavesTheOldFileOrTheNewOne) {
  TempHome folder(false);
  const std::string file = folder.path() + "/app/defaults.plist";
  UserDefaults defaults(file);
  const Bytes kept = bytesOf("written before any writer was killed");
  ASSERT_TRUE(defaults.setData("kept", kept));

  constexpr std::size_t kSize = 32 * 1024;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> microseconds(0, 20000);
  int kills = 0;
  int roundsWithValue = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  for (int round = 0; round < 100 && std::chrono::steady_clock::now() < deadline; ++round) {
    {
      // Killed at a random moment once its first write is in place, however slowly it started.
      const auto previous = versionOf(file);
      ChildProcess writer(VELMORA_DEFAULTS_WRITER_PROGRAM,
                          {.arguments = {file, "value", "0", std::to_string(kSize)}});
      while (versionOf(file) == previous && writer.running() &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(microseconds(random)));
      writer.kill();
      ++kills;
    }
    // The file parses, keeps the other key, and holds a whole generation.
    ASSERT_EQ(defaults.data("kept"), kept) << "round " << round;
    if (const auto value = defaults.data("value")) {
      ASSERT_TRUE(generationIn(*value, kSize).has_value()) << "round " << round;
      ++roundsWithValue;
    }
    ASSERT_LE(namesBeginningWith(folder.path() + "/app", "defaults.plist.tmp-").size(), 1u);
    EXPECT_TRUE(namesBeginningWith(folder.path() + "/app", "defaults.plist.unreadable-").empty());
  }
  EXPECT_GE(kills, 20);
  EXPECT_EQ(roundsWithValue, kills);
  // The next write clears what a killed writer left behind.
  ASSERT_TRUE(defaults.setData("after", bytesOf("x")));
  EXPECT_TRUE(namesBeginningWith(folder.path() + "/app", "defaults.plist.tmp-").empty());
  EXPECT_EQ(defaults.data("kept"), kept);
}

TEST(UserDefaultsTest, TwoProcessesWritingAtOnceLoseNoKey) {
  TempHome folder(false);
  const std::string file = folder.path() + "/app/defaults.plist";
  constexpr int kKeys = 150;
  constexpr std::size_t kSize = 256;
  ChildProcess first(VELMORA_DEFAULTS_WRITER_PROGRAM,
                     {.arguments = {file, "first", std::to_string(kKeys), std::to_string(kSize)}});
  ChildProcess second(
      VELMORA_DEFAULTS_WRITER_PROGRAM,
      {.arguments = {file, "second", std::to_string(kKeys), std::to_string(kSize)}});
  ASSERT_EQ(first.waitForExit(240), 0);
  ASSERT_EQ(second.waitForExit(240), 0);

  UserDefaults defaults(file);
  for (const char* prefix : {"first", "second"}) {
    for (int i = 0; i < kKeys; ++i) {
      const auto value = defaults.data(std::string(prefix) + std::to_string(i));
      ASSERT_TRUE(value.has_value()) << prefix << i;
      EXPECT_EQ(generationIn(*value, kSize), static_cast<std::uint64_t>(i)) << prefix << i;
    }
  }
}

}  // namespace

}  // namespace velmora
