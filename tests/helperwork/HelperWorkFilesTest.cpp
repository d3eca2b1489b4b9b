// The file queries read, list and stat, asked of the real helper for a temporary real home.
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <tuple>

#include "VelmoraOutside/messages/HelperMessages.h"
#include "support/HelperProcess.h"
#include "support/IgnoringSigio.h"
#include "support/ProcessFacts.h"
#include "support/RawClient.h"
#include "support/SanitizedBuild.h"
#include "support/TempHome.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// The names come back sorted by byte value, so a test can compare them with a fixed list whatever
// order the helper reported: ".profile" sorts before "Documents", which sorts before "Library".
std::vector<std::string> namesOf(const std::vector<HelperFileInfo>& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries)
    names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  return names;
}

// Gives access and modification the same time. A failed assertion here leaves this function but
// not the calling test, which goes on with the failure recorded.
void setModified(const std::string& path, std::int64_t seconds, long nanoseconds) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Each test gets a new fixture, so it has its own home and its own helper process. A query goes
// through ask(), which encodes it, sends it to the helper's socket and decodes the answer; read(),
// list() and stat() then reduce the reply to one optional field. When that field is absent they
// also check that the reply is exactly the error expected for that query, so a test comparing with
// nullopt checks both.
class FileQueriesTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the test framework skip the test body, so no query is sent to a
  // helper that isn't serving yet.
  void SetUp() override { ASSERT_TRUE(helper_.waitUntilServing()); }

  // A lost or undecodable reply is recorded as a non-fatal failure and turned into an empty reply,
  // because fatal assertions can't be used in a function that returns a value. Callers can go on
  // reading fields, all of which are then absent.
  HelperReply ask(HelperRequest::Alternative value) {
    const auto payload = HelperRequest{std::move(value)}.encode();
    const auto reply = RawClient::exchange(home_.socketPath(), *payload);
    if (!reply) {
      ADD_FAILURE() << "no reply";
      return {};
    }
    auto decoded = HelperReply::decode(*reply);
    if (!decoded) ADD_FAILURE() << "undecodable reply " << textOf(*reply);
    return decoded.value_or(HelperReply{});
  }

  // The bytes read, or absent when the helper answered exactly "not read".
  std::optional<std::string> read(const std::string& path, std::int64_t limit, bool tail = false) {
    auto reply = ask(HelperRequest::Read{path, limit, tail});
    // Empty data still counts as read: a limit of 0 gives "", while a limit of -1 gives no data
    // and so nullopt.
    if (!reply.data) {
      EXPECT_TRUE(isFailure(reply, "not read")) << path;
      return std::nullopt;
    }
    return std::string(textOf(*reply.data));
  }

  std::optional<std::vector<HelperFileInfo>> list(const std::string& path) {
    auto reply = ask(HelperRequest::List{path});
    // An empty folder gives a present but empty list, which differs from the absent list of a
    // refused or missing folder.
    if (!reply.entries) {
      EXPECT_TRUE(isFailure(reply, "not listed")) << path;
    }
    return reply.entries;
  }

  std::optional<HelperFileInfo> stat(const std::string& path) {
    auto reply = ask(HelperRequest::Stat{path});
    if (!reply.info) {
      EXPECT_TRUE(isFailure(reply, "missing")) << path;
    }
    return reply.info;
  }

  // Whether `reply` carries the error `text` and nothing else.
  static bool isFailure(const HelperReply& reply, const char* text) {
    return reply.error == text && !reply.version && !reply.status && !reply.data &&
           !reply.entries && !reply.info;
  }

  // Declaration order matters: the helper and both paths are built from the home, so it has to
  // come first. Destruction runs in reverse, so the helper goes before the home it serves.
  TempHome home_;
  HelperProcess helper_{home_};
  const std::string h_ = home_.path();
  // A folder beside the home, outside it.
  const std::string outside_ = home_.path() + "-outside";

 public:
  // Runs even when a test stops at a failed assertion. Tests that create no outside folder are
  // fine too, since removing a missing path isn't an error.
  ~FileQueriesTest() override { fs::remove_all(outside_); }
};

TEST_F(FileQueriesTest, ReadsTheHeadOrTheTail) {
  home_.write("ten", "0123456789");
  home_.write("empty", "");
  struct Case {
    std::string path;
    std::int64_t limit;
    bool tail;
    std::optional<std::string> bytes;
  };
  // With ten bytes and a limit of 4, the head is bytes 0 to 3 and the tail starts at 10 - 4 = 6. A
  // limit past the end gives the whole file, and the huge 1 << 62 would expose a buffer sized by
  // the limit or an offset that overflows. Zero is a valid limit; a negative one is refused.
  const Case cases[] = {
      {h_ + "/ten", 4, false, "0123"},
      {h_ + "/ten", 4, true, "6789"},
      {h_ + "/ten", 10, false, "0123456789"},
      {h_ + "/ten", 10, true, "0123456789"},
      {h_ + "/ten", 100, false, "0123456789"},
      {h_ + "/ten", 100, true, "0123456789"},
      {h_ + "/ten", std::int64_t{1} << 62, false, "0123456789"},
      {h_ + "/ten", std::int64_t{1} << 62, true, "0123456789"},
      {h_ + "/ten", 0, false, ""},
      {h_ + "/ten", 0, true, ""},
      {h_ + "/ten", -1, false, std::nullopt},
      {h_ + "/ten", -1, true, std::nullopt},
      {h_ + "/empty", 10, false, ""},
      {h_ + "/empty", 10, true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.path, c.limit, c.tail), c.bytes) << c.path << " " << c.limit << " " << c.tail;
  }
}

// Writes `bytes` at `offset` of the file at `path`, which is made `size` bytes long (sparse).
void writeSparse(const std::string& path, std::int64_t size,
                 const std::vector<std::pair<std::int64_t, std::string>>& pieces) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(file);
  // The length is set before any piece is written, so the ranges no piece covers are holes that
  // read as zeros and need no disk space.
  ASSERT_EQ(::ftruncate(file.get(), size), 0);
  for (const auto& [offset, bytes] : pieces) {
    // A short write would leave zeros where a test expects marks, so the count written has to
    // match exactly.
    ASSERT_EQ(::pwrite(file.get(), bytes.data(), bytes.size(), offset),
              static_cast<ssize_t>(bytes.size()));
  }
}

TEST_F(FileQueriesTest, NeverAnswersMoreThanOneFrameCarries) {
  constexpr std::int64_t kGiB = std::int64_t{1} << 30;
  // 1 GiB, sparse, its ends marked.
  writeSparse(h_ + "/big", kGiB, {{0, "HEAD"}, {kGiB - 4, "TAIL"}});
  // 40 MiB of bytes whose Base64 is all "/", which a reply writes as "\/": fewer fit.
  constexpr std::int64_t kSlashes = 40 << 20;
  // The halves meet at 20 MiB and leave no hole: the first is "HEAD" plus 20 MiB - 4 bytes, the
  // second 20 MiB - 4 bytes plus "TAIL". Three 0xFF bytes are 24 one-bits, which Base64 writes as
  // four "/".
  writeSparse(h_ + "/slashes", kSlashes,
              {{0, "HEAD" + std::string((kSlashes >> 1) - 4, '\xFF')},
               {kSlashes >> 1, std::string((kSlashes >> 1) - 4, '\xFF') + "TAIL"}});

  struct Case {
    std::string name;
    std::int64_t size;
    std::int64_t limit;
    bool tail;
  };
  const Case cases[] = {
      {"big", kGiB, std::int64_t{1} << 62, false},
      {"big", kGiB, std::int64_t{1} << 62, true},
      {"slashes", kSlashes, std::int64_t{1} << 62, false},
      {"slashes", kSlashes, std::int64_t{1} << 62, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.tail ? " tail" : " head"));
    // Sent without ask() so that this exchange can have 60 seconds, given the size of the replies.
    const auto payload = RawClient::exchange(
        home_.socketPath(),
        *HelperRequest{HelperRequest::Read{h_ + "/" + c.name, c.limit, c.tail}}.encode(), 60);
    ASSERT_TRUE(payload) << "no reply a reader accepts";
    const auto reply = HelperReply::decode(*payload);
    ASSERT_TRUE(reply && reply->data);
    const Bytes& data = *reply->data;
    // As much as one frame carries: all of a frame's worth of zeros, about half as many bytes
    // whose Base64 is all "/".
    if (c.name == "big") {
      EXPECT_EQ(data.size(), HelperReply::maxDataBytes);
    } else {
      // Escaping doubles each "/", so three bytes take eight characters instead of four. A 64 MiB
      // frame then holds about 64 * 3 / 8 = 24 MiB of data, which the two bounds enclose.
      EXPECT_GT(data.size(), std::size_t{23} << 20);
      EXPECT_LT(data.size(), std::size_t{25} << 20);
    }

    // Exactly the file's first or last bytes.
    UniqueFd file(::open((h_ + "/" + c.name).c_str(), O_RDONLY | O_CLOEXEC));
    Bytes expected(data.size());
    // The tail's start follows from how much came back, not from the limit asked for: if 24 MiB of
    // the 40 MiB file were returned, they would have to begin at 16 MiB.
    const std::int64_t offset = c.tail ? c.size - static_cast<std::int64_t>(data.size()) : 0;
    ASSERT_EQ(::pread(file.get(), expected.data(), expected.size(), offset),
              static_cast<ssize_t>(expected.size()));
    EXPECT_TRUE(data == expected);
    // The marks show independently of the offset computed above that the data reaches the real
    // start or end of the file.
    EXPECT_EQ(textOf(data).substr(c.tail ? data.size() - 4 : 0, 4), c.tail ? "TAIL" : "HEAD");
  }
  // The helper holds about one reply's worth at a time, never the file (1 GiB).
  EXPECT_LT(ProcessFacts::peakResidentBytes(helper_.process().pid()),
            SanitizedBuild::residentBound(std::int64_t{600} << 20, std::int64_t{1} << 30));
}

TEST_F(FileQueriesTest, ReadsOnlyARegularFileAndNeverWaitsToOpenIt) {
  // Nothing opens this FIFO for writing, so a plain blocking open for reading would wait for good
  // and tie up the helper's thread.
  ASSERT_EQ(::mkfifo((h_ + "/fifo").c_str(), 0600), 0);
  fs::create_symlink("fifo", h_ + "/fifolink");
  fs::create_directories(h_ + "/folder");
  home_.write("leased", "leased");
  // Breaking a lease sends its holder SIGIO, which by default ends the process. This has to be in
  // place before the lease is taken and outlive the descriptor that holds it.
  IgnoringSigio ignoring;
  UniqueFd leased(::open((h_ + "/leased").c_str(), O_RDONLY | O_CLOEXEC));
  // Under a write lease, another process's open waits until the lease is given up or the kernel's
  // time for that runs out. A non-blocking open fails at once instead, and that is the "not read"
  // expected below.
  ASSERT_EQ(::fcntl(leased.get(), F_SETLEASE, F_WRLCK), 0);

  // Many at once, more than there are threads for them: each answered at once.
  std::vector<std::thread> readers;
  std::atomic<int> notRead{0};
  for (int i = 0; i < 12; ++i) {
    readers.emplace_back([&] {
      const auto payload = RawClient::exchange(
          home_.socketPath(),
          *HelperRequest{HelperRequest::Read{h_ + "/fifo", 100, false}}.encode());
      // A lost or undecodable reply adds nothing to the count, so the total of 12 also proves that
      // every reader got an answer.
      const auto reply = payload ? HelperReply::decode(*payload) : std::nullopt;
      if (reply && isFailure(*reply, "not read")) ++notRead;
    });
  }
  for (auto& reader : readers)
    reader.join();
  EXPECT_EQ(notRead, 12);

  // "Not read" whatever the limit, 0 included, for anything but a regular file.
  const std::tuple<std::string, std::int64_t, bool> cases[] = {
      {"/fifo", 0, false},   {"/fifo", 100, true},   {"/fifolink", 100, false},
      {"/folder", 0, false}, {"/folder", 100, true}, {"/leased", 100, false},
      {"/leased", 0, true},
  };
  // Limit 0 is included because reading no bytes could succeed without looking at what kind of
  // item it is. The refusal must depend on the type, not on a failed read.
  for (const auto& [name, limit, tail] : cases) {
    EXPECT_EQ(read(h_ + name, limit, tail), std::nullopt) << name << " " << limit << " " << tail;
  }
  ::fcntl(leased.get(), F_SETLEASE, F_UNLCK);
  // With the lease gone the same file is readable, so the earlier refusals came from the lease and
  // not from the path or its permissions.
  EXPECT_EQ(read(h_ + "/leased", 100), "leased");

  // The other queries never open a FIFO for reading.
  EXPECT_EQ(list(h_ + "/fifo"), std::nullopt);
  // A FIFO's content can't be read, but its facts can be asked for, and it appears in its folder's
  // list.
  const auto fifo = stat(h_ + "/fifo");
  ASSERT_TRUE(fifo);
  EXPECT_FALSE(fifo->isDirectory);
  const auto entries = namesOf(list(h_).value_or(std::vector<HelperFileInfo>{}));
  EXPECT_TRUE(std::count(entries.begin(), entries.end(), "fifo"));
}

// Holds up every opening of the items it marks, by any process, until it goes away: a file
// system that stopped answering. Made of fanotify permission events, which need
// CAP_SYS_ADMIN; without it, available() is false.
class StalledOpens {
 public:
  // Permission events need a group of the content class. The kernel holds each opening of a marked
  // item until the group answers or is closed; this class writes no answer, so openings stay stuck
  // until release() or destruction.
  StalledOpens() : group_(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY)) {}

  // The other methods make sense only when this is true, so a test has to ask it first.
  bool available() const { return static_cast<bool>(group_); }

  // Stalls the opening of the file or folder at `path`.
  bool mark(const std::string& path) {
    // Without FAN_ONDIR, opening a folder would raise no event, and list queries would pass
    // straight through.
    return ::fanotify_mark(group_.get(), FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ONDIR, AT_FDCWD,
                           path.c_str()) == 0;
  }

  // Waits up to `seconds` until `count` openings are held up in all.
  bool waitUntilHolding(std::size_t count, double seconds) {
    // The deadline covers the whole call, however many events arrive. Openings from earlier calls
    // stay counted, so asking for 5 after 4 are held waits for just one more.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (held_.size() < count) {
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{group_.get(), POLLIN, 0};
      // Polling first is what enforces the deadline: the group's descriptor is blocking, so a read
      // with no event waiting would hang.
      if (wait.count() <= 0 || ::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
      alignas(fanotify_event_metadata) char buffer[4096];
      const ssize_t length = ::read(group_.get(), buffer, sizeof buffer);
      if (length <= 0) return false;
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      // One read can return several events, hence the walk through the buffer.
      for (ssize_t left = length; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        // Each event brings an open descriptor that the receiver has to close. Keeping them here
        // does that later and also gives the count of held openings.
        held_.emplace_back(event->fd);
      }
    }
    return true;
  }

  // Lets every opening held up, and every later one, go on.
  void release() {
    // Closing the group is what lets the openings through: the kernel then allows those pending
    // and drops the marks, so later openings aren't stopped.
    group_ = UniqueFd();
    held_.clear();
  }

 private:
  UniqueFd group_;
  std::vector<UniqueFd> held_;  // the items whose opening is held up, as the events give them
};

TEST_F(FileQueriesTest, HelloAndRunsAreAnsweredWhileFileQueriesAreStuck) {
  home_.write("notes", "notes");
  home_.write("folder/inner", "inner");
  StalledOpens stalls;
  if (!stalls.available()) GTEST_SKIP() << "stalling opens needs CAP_SYS_ADMIN";
  ASSERT_TRUE(stalls.mark(h_ + "/notes"));
  ASSERT_TRUE(stalls.mark(h_ + "/folder"));

  // Three times as many queries as the helper has threads for them.
  constexpr int kStuck = 12;
  // Sized before any thread starts, so each thread writes its own element without a lock and the
  // elements never move.
  std::vector<std::optional<HelperReply>> replies(kStuck);
  std::vector<std::thread> queries;
  for (int i = 0; i < kStuck; ++i) {
    HelperRequest::Alternative request = HelperRequest::List{h_ + "/folder"};
    // Even numbers read "notes" and odd ones list "folder", six of each. The reads alternate as
    // well: 0, 4 and 8 ask for the tail, 2, 6 and 10 for the head.
    if (i % 2 == 0) request = HelperRequest::Read{h_ + "/notes", 100, i % 4 == 0};
    // The number and the encoded request are captured by value because the loop moves on while the
    // thread runs. The 120 seconds leave room for the wait of up to 60 below, during which no
    // query can finish.
    queries.emplace_back([&, i, payload = *HelperRequest{request}.encode()] {
      const auto reply = RawClient::exchange(home_.socketPath(), payload, 120);
      if (reply) replies[i] = HelperReply::decode(*reply);
    });
  }
  // Every thread the helper has for file queries is held up.
  EXPECT_TRUE(stalls.waitUntilHolding(4, 60));

  // Meanwhile hello and a run are answered, and promptly.
  const auto start = std::chrono::steady_clock::now();
  const auto hello = RawClient::exchange(home_.socketPath(), std::string_view(R"({"hello":{}})"));
  EXPECT_TRUE(hello && hello->find("version") != std::string::npos);
  // The tool lives outside the home, so starting it opens neither of the marked items and can't be
  // stalled by them.
  fs::create_directories(outside_ + "/bin");
  std::ofstream(outside_ + "/bin/claude") << "#!/bin/sh\necho ran\n";
  ::chmod((outside_ + "/bin/claude").c_str(), 0755);
  HelperRun run;
  run.id = "while-stuck";
  run.executable = outside_ + "/bin/claude";
  run.environment = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
  run.timeout = 30;
  const auto ran = ask(HelperRequest::Run{run});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.data, bytesOf("ran\n"));
  // One bound for hello and the run together, well under the run's own limit of 30 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // A thread that took a fifth query would open a marked item and be held too. Success means that
  // the full half second passes with no new event.
  EXPECT_FALSE(stalls.waitUntilHolding(5, 0.5));  // no thread took up another query

  // The file system answers again: so is every query that waited.
  stalls.release();
  // Joining first makes it safe to read the replies, which the threads wrote without a lock.
  for (auto& query : queries)
    query.join();
  for (int i = 0; i < kStuck; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(replies[i]);
    if (i % 2 == 0) {
      EXPECT_EQ(replies[i]->data, bytesOf("notes"));
    } else {
      EXPECT_EQ(namesOf(replies[i]->entries.value_or(std::vector<HelperFileInfo>{})),
                std::vector<std::string>{"inner"});
    }
  }
}

TEST_F(FileQueriesTest, ReadsNothingOutsideTheHomeUnderADeniedFolderMissingOrAFolder) {
  home_.write(".ssh/id", "secret");
  home_.write("Library/Cookies/c", "secret");
  home_.write("Documents/x", "x");
  fs::create_directories(outside_);
  // The temporary stream closes at the end of the statement, so the content is on file before any
  // query is sent.
  std::ofstream(outside_ + "/f") << "outside";
  for (const std::string& path : {h_ + "/.ssh/id", h_ + "/.SSH/id", h_ + "/Library/cookies/c",
                                  outside_ + "/f", h_ + "/Documents/../.ssh/id", h_ + "/missing",
                                  h_ + "/Documents", std::string("/etc/hostname")}) {
    // A denied, an outside and a missing path all get the same "not read", so the reply doesn't
    // tell which of them it was.
    EXPECT_EQ(read(path, 100), std::nullopt) << path;
  }
}

TEST_F(FileQueriesTest, ListsTheHomeWithoutItsDeniedFolders) {
  home_.write(".ssh/id", "secret");
  home_.write(".profile", "p");
  home_.write("Documents/x", "x");
  // Of these five folders the list below keeps "Caches" and "Preferences"; the other three are
  // denied and left out.
  for (const char* folder : {"Keychains", "Group Containers", "Cookies", "Preferences", "Caches"}) {
    fs::create_directories(h_ + "/Library/" + folder);
  }
  EXPECT_EQ(namesOf(list(h_).value_or(std::vector<HelperFileInfo>{})),
            (std::vector<std::string>{".profile", "Documents", "Library"}));
  EXPECT_EQ(namesOf(list(h_ + "/Library/").value_or(std::vector<HelperFileInfo>{})),
            (std::vector<std::string>{"Caches", "Preferences"}));
  EXPECT_EQ(list(h_ + "/.ssh"), std::nullopt);
  EXPECT_EQ(list(outside_), std::nullopt);
}

TEST_F(FileQueriesTest, ListsEachEntryUnderThePolicyOnItsOwn) {
  fs::create_directories(outside_);
  fs::create_directories(h_ + "/folder/inner");
  fs::create_directories(h_ + "/empty");
  home_.write("folder/file", "abc");
  // An entry is judged by where its link leads: this one leaves the home and is omitted, as is
  // "keys", which points at a denied folder. "dangling" has a missing target inside the home and
  // is still listed.
  fs::create_symlink(outside_, h_ + "/folder/away");
  fs::create_symlink(outside_, h_ + "/folder/codex");  // named like a tool: listed all the same
  fs::create_symlink(h_ + "/.ssh", h_ + "/folder/keys");
  fs::create_symlink("inner", h_ + "/folder/near");
  fs::create_symlink("missing", h_ + "/folder/dangling");

  const auto entries = list(h_ + "/folder");
  ASSERT_TRUE(entries);
  EXPECT_EQ(namesOf(*entries),
            (std::vector<std::string>{"codex", "dangling", "file", "inner", "near"}));
  for (const auto& entry : *entries) {
    SCOPED_TRACE(entry.name);
    // "near" points to a folder but is itself a link, so it doesn't count as a directory.
    EXPECT_EQ(entry.isDirectory, entry.name == "inner");
    if (entry.name == "file") {
      EXPECT_EQ(entry.size, 3);
    }
    if (entry.name == "near") {
      EXPECT_EQ(entry.size, 5);         // the link's own size: its target's length
      EXPECT_TRUE(entry.isExecutable);  // the folder it points to may be searched
    }
    if (entry.name == "dangling") {
      EXPECT_FALSE(entry.isExecutable);
    }
  }

  EXPECT_EQ(list(h_ + "/empty"), std::vector<HelperFileInfo>{});
  EXPECT_EQ(list(h_ + "/folder/file"), std::nullopt);
  EXPECT_EQ(list(h_ + "/folder/away"), std::nullopt);
  EXPECT_EQ(namesOf(list(h_ + "/folder/near").value_or(std::vector<HelperFileInfo>{})),
            std::vector<std::string>{});
}

TEST_F(FileQueriesTest, StatGivesTheItemsOwnFacts) {
  home_.write("Documents/notes.txt", "hello");
  fs::create_symlink(h_ + "/Documents", h_ + "/docs");
  // 2001-01-01 00:00:00 UTC plus 1000.25 seconds.
  setModified(h_ + "/Documents/notes.txt", 978307200 + 1000, 250000000);

  const auto file = stat(h_ + "/Documents/notes.txt");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->name, "notes.txt");
  EXPECT_FALSE(file->isDirectory);
  EXPECT_FALSE(file->isExecutable);
  EXPECT_EQ(file->size, 5);
  ASSERT_TRUE(file->modified);
  // Times are reported in seconds since the start of 2001, as a floating-point number, hence the
  // small tolerance.
  EXPECT_NEAR(*file->modified, 1000.25, 1e-6);

  // A link is described by its own type and size, the size being the length of its target path.
  // Only its executable flag follows the target.
  const auto link = stat(h_ + "/docs");
  ASSERT_TRUE(link);
  EXPECT_FALSE(link->isDirectory);
  EXPECT_TRUE(link->isExecutable);
  EXPECT_EQ(link->size, static_cast<std::int64_t>((h_ + "/Documents").size()));

  const auto folder = stat(h_ + "/Documents/");
  ASSERT_TRUE(folder);
  // The trailing slash is dropped before the name is taken; otherwise the name would come out
  // empty.
  EXPECT_EQ(folder->name, "Documents");
  EXPECT_TRUE(folder->isDirectory);

  EXPECT_TRUE(stat(h_));
  EXPECT_EQ(stat(h_ + "/Documents/missing"), std::nullopt);
  EXPECT_EQ(stat(h_ + "/.ssh"), std::nullopt);
  EXPECT_EQ(stat("/etc/hostname"), std::nullopt);
}

TEST_F(FileQueriesTest, StatAnswersAnItemNamedLikeAToolAnywhere) {
  fs::create_directories(outside_ + "/bin");
  std::ofstream(outside_ + "/bin/claude") << "#!/bin/sh\n";
  ::chmod((outside_ + "/bin/claude").c_str(), 0755);
  std::ofstream(outside_ + "/bin/other") << "#!/bin/sh\n";
  ::chmod((outside_ + "/bin/other").c_str(), 0755);
  home_.write(".ssh/yt-dlp", "not executable");
  fs::create_directories(h_ + "/bin");
  fs::create_symlink(outside_ + "/bin/claude", h_ + "/bin/codex");

  const auto tool = stat(outside_ + "/bin/claude");
  ASSERT_TRUE(tool);
  EXPECT_TRUE(tool->isExecutable);
  EXPECT_EQ(tool->name, "claude");
  // "other" has the same content, mode and folder as "claude", so the name alone decides which of
  // the two is answered.
  EXPECT_EQ(stat(outside_ + "/bin/other"), std::nullopt);

  // The tool name wins even inside a denied folder, but what comes back is facts, not content, and
  // the file is reported as not executable.
  const auto denied = stat(h_ + "/.ssh/yt-dlp");
  ASSERT_TRUE(denied);
  EXPECT_FALSE(denied->isExecutable);

  // A link named like a tool: its own facts, executable as its target is.
  const auto link = stat(h_ + "/bin/codex");
  ASSERT_TRUE(link);
  EXPECT_FALSE(link->isDirectory);
  EXPECT_TRUE(link->isExecutable);
  EXPECT_EQ(link->size, static_cast<std::int64_t>((outside_ + "/bin/claude").size()));
  EXPECT_EQ(stat(outside_ + "/bin/Claude"), std::nullopt);
}

TEST_F(FileQueriesTest, NamesThatAreNotUtf8UnderADeniedFolderStayHidden) {
  // Requests carry only UTF-8, so such names are reached through links; each denied folder also
  // in another letter case, a folder of its own on this file system.
  const std::string folders[] = {"Library/Keychains",
                                 "Library/Containers",
                                 "Library/Group Containers",
                                 "Library/Cookies",
                                 ".ssh",
                                 "library/KEYCHAINS",
                                 ".SSH"};
  fs::create_directories(h_ + "/docs");
  // The byte 0xFF can't occur in UTF-8. This public file is the control: it shows that such a name
  // alone doesn't cause a refusal.
  home_.write("Documents/\xFF.txt", "public");
  fs::create_symlink("../Documents/\xFF.txt", h_ + "/docs/public");
  std::vector<std::string> readable, folderLinks;
  for (std::size_t i = 0; i < std::size(folders); ++i) {
    const std::string folder = h_ + "/" + folders[i];
    // Three kinds of invalid name per folder: a lone 0xFF; a folder whose 0xC3 starts a two-byte
    // sequence that 0xFF can't finish; and an "e" with a combining mark, which normalization could
    // change, followed by an encoded surrogate, which UTF-8 forbids.
    home_.write(folders[i] + "/\xFF.keychain", "secret");
    home_.write(folders[i] + "/\xC3\xFF/f", "secret");
    home_.write(folders[i] + "/e\xCC\x88\xED\xA0\x80", "secret");
    const std::string n = std::to_string(i);
    fs::create_symlink(folder + "/\xFF.keychain", h_ + "/docs/file" + n);
    // This link's target is relative while the other two are absolute, so both ways of resolving a
    // link are tried.
    fs::create_symlink("../" + folders[i] + "/e\xCC\x88\xED\xA0\x80", h_ + "/docs/near" + n);
    fs::create_symlink(folder + "/\xC3\xFF", h_ + "/docs/folder" + n);
    for (const char* name : {"/docs/file", "/docs/near", "/docs/folder"}) {
      // The folder link gets "/f" appended, so the path names a file reached through the link
      // rather than the link itself.
      readable.push_back(h_ + name + n + (name == std::string("/docs/folder") ? "/f" : ""));
    }
    folderLinks.push_back(h_ + "/docs/folder" + n);
  }
  for (const auto& path : readable) {
    EXPECT_EQ(read(path, 100), std::nullopt) << path;
    EXPECT_EQ(read(path, 100, true), std::nullopt) << path;
    EXPECT_EQ(stat(path), std::nullopt) << path;
  }
  for (const auto& path : folderLinks) {
    EXPECT_EQ(list(path), std::nullopt) << path;
  }
  // Of the links, only the one to a public file is listed; it is read like any other.
  EXPECT_EQ(namesOf(list(h_ + "/docs").value_or(std::vector<HelperFileInfo>{})),
            std::vector<std::string>{"public"});
  EXPECT_EQ(read(h_ + "/docs/public", 100, true), "public");
  EXPECT_EQ(stat(h_ + "/docs/public").value_or(HelperFileInfo{}).name, "public");
}

TEST_F(FileQueriesTest, ActsOnThePathItJudgedNotOnWhereDotDotLeadsAfterALink) {
  // "keys/.." is judged as the home itself, lexically; the file system would take it to the
  // denied folder's parent.
  home_.write(".ssh/sub/x", "");
  home_.write(".ssh/config", "secret");
  // The file system would resolve "keys/.." to ".ssh", making "keys/../config" the secret. Judged
  // lexically it is "config" in the home, which doesn't exist yet, so the first two queries must
  // fail.
  fs::create_symlink(h_ + "/.ssh/sub", h_ + "/keys");
  EXPECT_EQ(read(h_ + "/keys/../config", 100), std::nullopt);
  EXPECT_EQ(stat(h_ + "/keys/../config"), std::nullopt);
  home_.write("config", "public");
  // The same request now succeeds with the public content, so the path that was judged is also the
  // one opened.
  EXPECT_EQ(read(h_ + "/keys/../config", 100), "public");
  EXPECT_EQ(stat(h_ + "/keys/../config").value_or(HelperFileInfo{}).size, 6);
}

// Swaps two items over and over until stopped.
class Swapper {
 public:
  Swapper(std::string a, std::string b) : a_(std::move(a)), b_(std::move(b)) {
    // Started in the constructor's body, once the paths, the flag and the counter it uses are
    // initialised.
    thread_ = std::thread([this] {
      while (!stop_) {
        // The exchange is atomic, so both names exist at every moment and a query meets either the
        // public item or the link, not a gap. Failed exchanges aren't counted.
        if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
      }
    });
  }
  ~Swapper() {
    // The flag has to be set before the join, or the loop would run on and the join would not
    // return.
    stop_ = true;
    thread_.join();
  }
  long swaps() const { return swaps_; }

 private:
  std::string a_, b_;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;
};

TEST_F(FileQueriesTest, SwappingInALinkNeverLeadsAQueryToTheSecret) {
  // The secret can be recognised by its letter "S", which the public files lack, its size of 7777
  // bytes, its modification time and its executable bit. A leak of any one of them is counted.
  const std::string secret(7777, 'S');
  const std::int64_t secretTime = 2000000000;  // 2033
  home_.write(".ssh/secret", secret);
  ::chmod((h_ + "/.ssh/secret").c_str(), 0755);
  setModified(h_ + "/.ssh/secret", secretTime, 0);
  home_.write(".ssh/inner", secret);
  home_.write("docs/file", "public");
  home_.write("docs/folder/inner", "public inner");
  fs::create_symlink(h_ + "/.ssh/secret", h_ + "/docs/link");
  fs::create_symlink(h_ + "/.ssh", h_ + "/docs/folderlink");

  std::atomic<long> answered{0};
  std::atomic<long> leaks{0};
  const auto check = [&](const HelperFileInfo& info) {
    // The reported time counts from 2001, so the secret's would be 2000000000 - 978307200 =
    // 1021692800. Folders are exempt from the executable test because theirs just means they may
    // be searched.
    const bool leaked =
        info.size == 7777 ||
        (info.modified && std::abs(*info.modified - (secretTime - 978307200)) < 1) ||
        (info.isExecutable && !info.isDirectory);
    if (leaked) ++leaks;
  };
  const auto client = [&](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      for (const char* name :
           {"/docs/file", "/docs/link", "/docs/folder/inner", "/docs/folderlink/inner"}) {
        for (bool tail : {false, true}) {
          auto reply = ask(HelperRequest::Read{h_ + name, 100000, tail});
          // Refusals and public content are both acceptable here, since which item has the name at
          // that moment depends on the swapping.
          if (reply.data && textOf(*reply.data).find('S') != std::string_view::npos) ++leaks;
          ++answered;
        }
        auto info = ask(HelperRequest::Stat{h_ + name});
        if (info.info) check(*info.info);
        ++answered;
      }
      for (const char* folder : {"/docs", "/docs/folder", "/docs/folderlink"}) {
        auto reply = ask(HelperRequest::List{h_ + folder});
        for (const auto& entry : reply.entries.value_or(std::vector<HelperFileInfo>{})) {
          check(entry);
        }
        ++answered;
      }
    }
  };
  {
    // One pair swaps the last part of a path, the other a folder in the middle of it. The inner
    // scope stops both threads before the final checks.
    Swapper files(h_ + "/docs/file", h_ + "/docs/link");
    Swapper folders(h_ + "/docs/folder", h_ + "/docs/folderlink");
    std::thread second(client, 150);
    client(150);
    second.join();
    // Without enough successful swaps the test would pass with no race having taken place.
    EXPECT_GT(files.swaps(), 100);
    EXPECT_GT(folders.swaps(), 100);
  }
  // Each round makes 15 queries: four paths with two reads and one stat each, plus three lists.
  // Two clients of 150 rounds make 4500.
  EXPECT_GE(answered, 2 * 150 * 15);
  EXPECT_EQ(leaks, 0);
}

}  // namespace

}  // namespace velmora
