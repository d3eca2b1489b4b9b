// The grant of the home folder: asked for once through a folder chooser (here a fake one),
// kept as a bookmark in the user defaults, restored at a later launch. Each case makes its own
// HomeGrant, sandboxed or not, for a home folder in a temporary folder.
#include "VelmoraOutside/HomeGrant.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "VelmoraOutside/platform/Bookmark.h"
#include "support/TempHome.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

using Answer = FolderChooser::Answer;
using Outcome = HomeGrant::Outcome;

// A chooser that answers as told and remembers what it was asked to show.
class FakeChooser : public FolderChooser {
 public:
  // The answer is kept by value and copied out on every call, so one chooser can serve several
  // requests with the same reply.
  explicit FakeChooser(Choice answer) : answer_(std::move(answer)) {}
  // The settings are recorded before the answer is given, so the size of `shown` is the number of
  // times the chooser was opened. An empty `shown` therefore proves that no chooser appeared.
  Choice choose(const Settings& settings) override {
    shown.push_back(settings);
    return answer_;
  }
  std::vector<Settings> shown;

 private:
  Choice answer_;
};

// A real defaults store that counts how often it is read and written.
class CountingDefaults : public UserDefaults {
 public:
  using UserDefaults::UserDefaults;
  // Counts the read even when the key is absent, since the count goes up before the real store is
  // asked.
  std::optional<Bytes> data(const std::string& key) const override {
    ++reads;
    return UserDefaults::data(key);
  }
  // Counts the attempt, not the success: a write that the store refuses still adds one.
  // AGrantThatCannotBeStoredSaysSo relies on this when it expects one write and no defaults file.
  bool setData(const std::string& key, const Bytes& value) override {
    ++writes;
    return UserDefaults::setData(key, value);
  }
  // Mutable because data() is const and still has to count.
  mutable int reads = 0;
  int writes = 0;
};

// A temporary folder holding "home" (with "sub" inside), "HOME", "other", a link "link" to
// "home" and a file "file". Paths given as "{root}/..." name things inside it.
class Folders {
 public:
  Folders() {
    fs::create_directories(root() + "/home/sub");
    // create_directories accepts a folder that already exists, so this also works on a file system
    // that takes "HOME" and "home" for the same folder.
    fs::create_directories(root() + "/HOME");
    fs::create_directories(root() + "/other");
    fs::create_directory_symlink(root() + "/home", root() + "/link");
    folder_.write("file", "a file");
  }
  const std::string& root() const { return folder_.path(); }
  // Swaps the six characters of "{root}" for the temporary folder and leaves any other path as it
  // is. With a root of /tmp/x, "{root}//home//" becomes "/tmp/x//home//", slashes kept, while
  // plain "home" stays a relative path.
  std::string operator()(std::string path) const {
    if (path.starts_with("{root}")) path.replace(0, 6, root());
    return path;
  }
  // The constructor above makes no "config" folder, so a test that wants something beside the
  // defaults file beforehand has to create that folder first.
  std::string defaultsFile() const { return root() + "/config/defaults.plist"; }

 private:
  TempHome folder_{false};
};

const std::string kMessage = "Choose your home folder";
const std::string kPrompt = "Grant Access";

struct RequestCase {
  const char* name;
  bool sandboxed;
  Answer answer;
  // Absent when the chooser names no folder, which may go with any answer: one row pairs
  // Answer::chosen with no folder and expects a cancelled outcome.
  std::optional<std::string> chosen;  // "{root}/..."
  Outcome expected;
  // Last and with a default, so that only the two rows whose home is a file or missing have to
  // name it.
  std::string home = "{root}/home";
};

// Each row builds its folders, store, chooser and grant anew, so no grant or bookmark carries
// over. The rows separate spelling from identity: "home/sub/.." and "home//" still name the home
// folder, while a link to it or another letter case does not.
TEST(HomeGrantTest, RequestGrantsOnlyWhenTheHomeFolderItselfIsChosen) {
  const RequestCase cases[] = {
      {"not sandboxed: no chooser shown", false, Answer::chosen, "{root}/home",
       Outcome::notSandboxed},
      {"the home folder", true, Answer::chosen, "{root}/home", Outcome::granted},
      {"the home folder with a trailing slash", true, Answer::chosen, "{root}/home/",
       Outcome::granted},
      {"home/.", true, Answer::chosen, "{root}/home/.", Outcome::granted},
      {"home/sub/..", true, Answer::chosen, "{root}/home/sub/..", Outcome::granted},
      {"home//", true, Answer::chosen, "{root}//home//", Outcome::granted},
      {"a subfolder", true, Answer::chosen, "{root}/home/sub", Outcome::wrongFolder},
      {"the parent", true, Answer::chosen, "{root}", Outcome::wrongFolder},
      {"another folder", true, Answer::chosen, "{root}/other", Outcome::wrongFolder},
      {"a link to the home folder (no link resolved)", true, Answer::chosen, "{root}/link",
       Outcome::wrongFolder},
      {"the name in other letter case (no case folded)", true, Answer::chosen, "{root}/HOME",
       Outcome::wrongFolder},
      {"a relative path", true, Answer::chosen, "home", Outcome::wrongFolder},
      {"cancelled", true, Answer::cancelled, std::nullopt, Outcome::cancelled},
      {"accepted without a folder", true, Answer::chosen, std::nullopt, Outcome::cancelled},
      {"no chooser", true, Answer::unavailable, std::nullopt, Outcome::noChooser},
      {"a home that cannot be listed", true, Answer::chosen, "{root}/file", Outcome::notAccessible,
       "{root}/file"},
      {"a home that is gone", true, Answer::chosen, "{root}/gone", Outcome::notAccessible,
       "{root}/gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folders folders;
    // Declared before the grant because the lambda given to HomeGrant refers to it and is called
    // during the request.
    const std::string home = folders(c.home);
    CountingDefaults defaults(folders.defaultsFile());
    FakeChooser chooser({c.answer, c.chosen ? std::optional(folders(*c.chosen)) : std::nullopt});
    HomeGrant grant(c.sandboxed, [&] { return home; });
    // Without a sandbox access exists from the start; with one, a new grant has none until a
    // request or a restore succeeds.
    EXPECT_EQ(grant.isGranted(), !c.sandboxed);

    EXPECT_EQ(grant.request(kMessage, kPrompt, defaults, chooser), c.expected);

    // Not being sandboxed counts as having access, although nothing was asked or stored.
    const bool granted = c.expected == Outcome::granted || c.expected == Outcome::notSandboxed;
    EXPECT_EQ(grant.isGranted(), granted);
    if (!c.sandboxed) {
      EXPECT_TRUE(chooser.shown.empty());
      EXPECT_EQ(defaults.reads + defaults.writes, 0);
      EXPECT_FALSE(fs::exists(folders.defaultsFile()));
      continue;
    }
    // Fatal on failure, because the lines below index the first entry. The count is one for the
    // failing rows too: even a home that is gone is only found out after the chooser has answered.
    ASSERT_EQ(chooser.shown.size(), 1u);
    EXPECT_EQ(chooser.shown[0].message, kMessage);
    EXPECT_EQ(chooser.shown[0].prompt, kPrompt);
    EXPECT_EQ(chooser.shown[0].startFolder, home);

    // Read through a second store on the same file, so this checks what reached the disk and
    // leaves the counters of `defaults` alone.
    const auto stored = UserDefaults(folders.defaultsFile()).data(HomeGrant::kBookmarkKey);
    // A refused or cancelled choice must leave no bookmark behind, or a later restore would start
    // from a folder that was never granted.
    if (c.expected != Outcome::granted) {
      EXPECT_EQ(stored, std::nullopt);
      EXPECT_EQ(defaults.writes, 0);
      continue;
    }
    // The bookmark is of the folder as the chooser named it.
    ASSERT_TRUE(stored.has_value());
    // The stored path keeps the chooser's spelling: for the row with the trailing slash it
    // resolves to ".../home/", not to the tidied form used to compare it with the home folder.
    const auto resolved = Bookmark::resolve(*stored);
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->path, folders(*c.chosen));
    // Asked again: granted at once, nothing shown, nothing written.
    EXPECT_EQ(grant.request(kMessage, kPrompt, defaults, chooser), Outcome::alreadyGranted);
    EXPECT_EQ(chooser.shown.size(), 1u);
    // Still the one write of the first request.
    EXPECT_EQ(defaults.writes, 1);
  }
}

// A grant whose bookmark cannot be stored (here a dangling link in the place of the defaults'
// lock) gives access for this launch and says that it was not kept.
TEST(HomeGrantTest, AGrantThatCannotBeStoredSaysSo) {
  Folders folders;
  // The link below can only be made in a folder that exists.
  fs::create_directories(fs::path(folders.defaultsFile()).parent_path());
  fs::create_symlink(folders("{root}/nowhere"), folders.defaultsFile() + ".lock");
  CountingDefaults defaults(folders.defaultsFile());
  FakeChooser chooser({Answer::chosen, folders("{root}/home")});
  HomeGrant grant(true, [&] { return folders("{root}/home"); });
  // A separate outcome from `granted`, so that a caller can tell that the folder will have to be
  // asked for again at the next launch.
  EXPECT_EQ(grant.request(kMessage, kPrompt, defaults, chooser), Outcome::notKept);
  EXPECT_TRUE(grant.isGranted());
  // The write was tried once and failed, and was not repeated.
  EXPECT_EQ(defaults.writes, 1);
  EXPECT_FALSE(fs::exists(folders.defaultsFile()));
}

// The chooser belongs to the window the request names, or to none.
TEST(HomeGrantTest, TheChooserBelongsToTheWindowTheRequestNames) {
  // The window is the last argument of request() and has to arrive in the chooser's settings
  // unchanged. Cancelling is enough here, since the settings are recorded before the answer.
  for (const std::string window : {"x11:4a0001f", ""}) {
    Folders folders;
    CountingDefaults defaults(folders.defaultsFile());
    FakeChooser chooser({Answer::cancelled, std::nullopt});
    HomeGrant grant(true, [&] { return folders("{root}/home"); });
    EXPECT_EQ(grant.request(kMessage, kPrompt, defaults, chooser, window), Outcome::cancelled);
    ASSERT_EQ(chooser.shown.size(), 1u);
    EXPECT_EQ(chooser.shown[0].parentWindow, window);
  }
}

struct RestoreCase {
  const char* name;
  bool sandboxed;
  // What is stored before the restore (nothing when absent); may change the folders.
  std::function<std::optional<Bytes>(const Folders&)> stored;
  bool granted;
  // Set only in the stale row, which is also a granted one: a bookmark that is refused is left as
  // it was.
  bool replaced;  // the stored bytes are replaced by a fresh bookmark of the home folder
};

// Uses EXPECT because the ASSERT macros of GoogleTest return without a value and so cannot stand
// in a function that returns one. A failure is reported with its path, and the absent value is
// passed on.
std::optional<Bytes> bookmarkOf(const std::string& path) {
  auto bytes = Bookmark::make(path);
  EXPECT_TRUE(bytes.has_value()) << path;
  return bytes;
}

TEST(HomeGrantTest, RestoreGrantsFromABookmarkOfTheHomeFolderAndReplacesAStaleOne) {
  const RestoreCase cases[] = {
      {"not sandboxed: the defaults are not touched", false,
       [](const Folders& f) { return bookmarkOf(f("{root}/other")); }, true, false},
      {"no bookmark", true, [](const Folders&) { return std::nullopt; }, false, false},
      {"a bookmark of the home folder", true,
       [](const Folders& f) { return bookmarkOf(f("{root}/home")); }, true, false},
      {"a bookmark of home/sub/..", true,
       [](const Folders& f) { return bookmarkOf(f("{root}/home/sub/..")); }, true, false},
      {"a stale bookmark of the home folder", true,
       [](const Folders& f) {
         // The order makes the bookmark stale: it is taken of the first folder, which is then
         // moved away, and a new folder takes its path. The path still names the home folder, but
         // the folder there is no longer the one bookmarked.
         auto bytes = bookmarkOf(f("{root}/home"));
         fs::rename(f("{root}/home"), f("{root}/old-home"));
         fs::create_directory(f("{root}/home"));
         return bytes;
       },
       true, true},
      {"a bookmark of another folder", true,
       [](const Folders& f) { return bookmarkOf(f("{root}/other")); }, false, false},
      {"a bookmark of a subfolder", true,
       [](const Folders& f) { return bookmarkOf(f("{root}/home/sub")); }, false, false},
      {"a bookmark of a link to the home folder", true,
       [](const Folders& f) { return bookmarkOf(f("{root}/link")); }, false, false},
      {"a bookmark of a folder that is gone", true,
       [](const Folders& f) {
         // The folder has to exist while its bookmark is made, and be gone before the restore.
         fs::create_directory(f("{root}/gone"));
         auto bytes = bookmarkOf(f("{root}/gone"));
         fs::remove(f("{root}/gone"));
         return bytes;
       },
       false, false},
      {"bytes that are not a bookmark", true,
       [](const Folders&) { return std::optional(bytesOf("not a bookmark")); }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folders folders;
    const std::string home = folders("{root}/home");
    // Runs before the grant is made because it may move or remove folders. The bytes are kept to
    // compare with what is stored afterwards.
    const std::optional<Bytes> before = c.stored(folders);
    if (before) {
      // Stored through a separate object, so the counters of `defaults` start at zero and show
      // only what restore() does.
      ASSERT_TRUE(UserDefaults(folders.defaultsFile()).setData(HomeGrant::kBookmarkKey, *before));
    }
    CountingDefaults defaults(folders.defaultsFile());
    HomeGrant grant(c.sandboxed, [&] { return home; });

    grant.restore(defaults);

    EXPECT_EQ(grant.isGranted(), c.granted);
    const auto after = UserDefaults(folders.defaultsFile()).data(HomeGrant::kBookmarkKey);
    // Access is there although the stored bookmark is of another folder, which shows that the
    // bookmark played no part.
    if (!c.sandboxed) {
      EXPECT_EQ(defaults.reads + defaults.writes, 0);
      EXPECT_EQ(after, before);
      continue;
    }
    EXPECT_EQ(defaults.writes, c.replaced ? 1 : 0);
    if (c.replaced) {
      ASSERT_TRUE(after.has_value());
      // Differing bytes alone would not prove a repair, so the new bookmark is also resolved: it
      // must lead to the home folder and no longer be stale.
      EXPECT_NE(after, before);
      const auto resolved = Bookmark::resolve(*after);
      ASSERT_TRUE(resolved.has_value());
      EXPECT_EQ(resolved->path, home);
      EXPECT_FALSE(resolved->isStale);
    } else {
      // Compares the optionals, so the row without a bookmark is covered too: nothing before,
      // nothing after.
      EXPECT_EQ(after, before);
    }
    // Without a grant a second restore is a real new attempt, as the next test shows, so the check
    // below holds only for granted rows.
    if (!c.granted) continue;
    // A second restore does nothing at all.
    const int reads = defaults.reads;
    grant.restore(defaults);
    EXPECT_EQ(defaults.reads, reads);
    EXPECT_TRUE(grant.isGranted());
  }
}

// The same stored bookmark is refused while the home is "other" and accepted once it is "home". A
// path remembered from construction or from the first restore would fail the second check.
TEST(HomeGrantTest, TheHomeFolderIsLookedUpAtEachStep) {
  Folders folders;
  std::string home = folders("{root}/other");
  CountingDefaults defaults(folders.defaultsFile());
  ASSERT_TRUE(defaults.setData(HomeGrant::kBookmarkKey, *bookmarkOf(folders("{root}/home"))));
  // Captured by reference, so the assignment to `home` below changes what the grant sees.
  HomeGrant grant(true, [&] { return home; });
  grant.restore(defaults);
  EXPECT_FALSE(grant.isGranted());
  home = folders("{root}/home");
  grant.restore(defaults);
  EXPECT_TRUE(grant.isGranted());
}

// A chooser that stays open until the test closes it.
class BlockingChooser : public FolderChooser {
 public:
  // Counts, reports that it is open, then blocks until the answer is set. Good for one call only:
  // a standard promise throws when it is set a second time or asked again for its future.
  Choice choose(const Settings&) override {
    ++shown;
    opened.set_value();
    return answer.get_future().get();
  }
  std::promise<void> opened;
  std::promise<Choice> answer;
  // Atomic because choose() counts on the thread of the request while the test reads on its own.
  std::atomic<int> shown{0};
};

TEST(HomeGrantTest, AnyThreadMayAskWhileTheChooserIsOpenAndASecondRequestWaitsForTheFirst) {
  Folders folders;
  const std::string home = folders("{root}/home");
  UserDefaults defaults(folders.defaultsFile());
  HomeGrant grant(true, [&] { return home; });
  BlockingChooser chooser;

  // The async policy is needed: a deferred call would start only at get(), and the wait for
  // `opened` below would never end.
  auto first = std::async(std::launch::async,
                          [&] { return grant.request(kMessage, kPrompt, defaults, chooser); });
  // From here on the first request is known to be inside the chooser, with no sleep or guess about
  // timing.
  chooser.opened.get_future().wait();
  // The chooser is open: asking never waits for it.
  std::vector<std::thread> askers;
  std::atomic<int> grantedSeen{0};
  for (int i = 0; i < 8; ++i) {
    askers.emplace_back([&] {
      if (grant.isGranted()) ++grantedSeen;
    });
  }
  // Joined before the answer is set, so all eight have asked while the chooser was open and the
  // count must be exactly zero.
  for (auto& asker : askers)
    asker.join();
  EXPECT_EQ(grantedSeen.load(), 0);
  // Whether this request starts before or after the answer arrives, its outcome is the same: it
  // finds the grant made by the first and never opens the chooser.
  auto second = std::async(std::launch::async,
                           [&] { return grant.request(kMessage, kPrompt, defaults, chooser); });

  chooser.answer.set_value({Answer::chosen, home});
  EXPECT_EQ(first.get(), Outcome::granted);
  EXPECT_EQ(second.get(), Outcome::alreadyGranted);
  EXPECT_EQ(chooser.shown.load(), 1);
  EXPECT_TRUE(grant.isGranted());
}

}  // namespace

}  // namespace velmora
