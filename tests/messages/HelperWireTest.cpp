/*
 * Checks HelperWire's framing over real socket pairs: a frame is a four-byte length, highest byte
 * first, followed by that many payload bytes. Reading and writing are each tested against literal
 * bytes, so a mistake shared by both could not hide, and then against each other with large
 * payloads. Those need a second thread, because a payload larger than the socket's buffer blocks
 * its writer until someone reads. Closing one end is how a test tells the other that no more bytes
 * will come. The socket path and its address are checked separately, as plain values.
 */
#include "VelmoraOutside/BuildSettings.h"
#include "VelmoraOutside/messages/HelperWire.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "VelmoraOutside/platform/LocalSocket.h"
#include "VelmoraOutside/platform/UniqueFd.h"
#include "support/ProcessFacts.h"

namespace velmora {

namespace {

// Each end is owned on its own, so a test can reset one and keep using the other.
struct SocketPair {
  UniqueFd a, b;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
};

// The ASSERT leaves only this function, so a test goes on after a failed send. It expects one send
// to take everything, which suits short inputs.
void sendRaw(int fd, std::string_view bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

// Returns on end of stream and on an error alike. It blocks until the other end is closed, so
// callers reset that end first.
std::string receiveAll(int fd) {
  std::string all;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return all;
    all.append(buffer, static_cast<std::size_t>(n));
  }
}

TEST(HelperWireTest, SocketPathIsPlainConcatenation) {
  EXPECT_EQ(HelperWire::socketPath("/a", true), "/a/.velmora-helper.sock");
  EXPECT_EQ(HelperWire::socketPath("/a", false), "/a/Library/Containers/" +
                                                     std::string(VelmoraBuild::appBundleID) +
                                                     "/Data/.velmora-helper.sock");
  // A trailing slash is kept and doubled, since nothing normalizes the folder.
  EXPECT_EQ(HelperWire::socketPath("/a/", true), "/a//.velmora-helper.sock");
}

TEST(HelperWireTest, HelperBundleIdIsTheApplicationsPlusHelper) {
  EXPECT_EQ(VelmoraBuild::helperBundleID, std::string(VelmoraBuild::appBundleID) + ".helper");
  ASSERT_EQ(VelmoraBuild::teamID.size(), 10u);
  for (char c : VelmoraBuild::teamID)
    EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
}

TEST(HelperWireTest, SocketPathKeepsTheLimitOf103Bytes) {
  const std::string longest = "/" + std::string(102, 'x');
  EXPECT_TRUE(HelperWire::fitsSocketPath(longest));
  EXPECT_FALSE(HelperWire::fitsSocketPath(longest + "x"));
  // Non-ASCII characters count by their UTF-8 bytes: 51 two-byte letters and "/" make 103.
  std::string accented = "/";
  for (int i = 0; i < 51; ++i)
    accented += "\xC3\xA9";
  EXPECT_TRUE(HelperWire::fitsSocketPath(accented));
  EXPECT_FALSE(HelperWire::fitsSocketPath(accented + "x"));
  // The explicit length keeps the zero byte inside the string; without it the literal would end at
  // "/a" and fit.
  EXPECT_FALSE(HelperWire::fitsSocketPath(std::string("/a\0b", 4)));
}

TEST(HelperWireTest, AddressHoldsThePathAndZeroBytes) {
  const std::string longest = "/" + std::string(102, 'x');
  auto address = LocalSocket::address(longest);
  ASSERT_TRUE(address);
  EXPECT_EQ(address->sun_family, AF_UNIX);
  EXPECT_EQ(std::memcmp(address->sun_path, longest.data(), 103), 0);
  for (std::size_t i = 103; i < sizeof address->sun_path; ++i)
    EXPECT_EQ(address->sun_path[i], 0);
  EXPECT_FALSE(LocalSocket::address(std::string("/a\0b", 4)));
  // The platform's own limit: the path and its zero byte fill the field.
  EXPECT_TRUE(LocalSocket::address("/" + std::string(sizeof address->sun_path - 2, 'x')));
  // With the "/" in front, size - 2 letters leave exactly one byte for the closing zero, and one
  // letter more takes it. For Linux's 108-byte field, 107 bytes pass and 108 do not.
  EXPECT_FALSE(LocalSocket::address("/" + std::string(sizeof address->sun_path - 1, 'x')));
}

TEST(HelperWireTest, WritesExactlyTheFrameBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", std::string("\0\0\0\x03"
                          "abc",
                          7)},
      {"", std::string("\0\0\0\0", 4)},
  };
  for (const auto& [payload, expected] : cases) {
    SocketPair pair;
    ASSERT_TRUE(HelperWire::write(bytesOf(payload), pair.a.get()));
    // Without this close receiveAll would wait forever for more bytes.
    pair.a.reset();
    EXPECT_EQ(receiveAll(pair.b.get()), expected);
  }
}

TEST(HelperWireTest, ReadsWholeFramesAndRefusesBrokenOnes) {
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::string> payload;
  };
  const Case cases[] = {
      {"empty payload", std::string("\0\0\0\0", 4), std::string()},
      {"three bytes",
       std::string("\0\0\0\x03"
                   "abc",
                   7),
       std::string("abc")},
      {"extra bytes after the frame",
       std::string("\0\0\0\x01"
                   "ab",
                   6),
       std::string("a")},
      {"closed inside the length", std::string("\0\0", 2), std::nullopt},
      {"closed before any byte", std::string(), std::nullopt},
      {"closed inside the payload",
       std::string("\0\0\0\x05"
                   "ab",
                   6),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SocketPair pair;
    sendRaw(pair.a.get(), c.bytes);
    // Bytes already sent stay readable after the close, so a cut-off frame ends in end of stream
    // instead of a wait.
    pair.a.reset();
    auto payload = HelperWire::read(pair.b.get());
    // Comparing presence first makes the dereference of c.payload below valid. It also keeps an
    // empty payload, which is a success, apart from a refusal.
    ASSERT_EQ(payload.has_value(), c.payload.has_value()) << c.what;
    if (payload) {
      EXPECT_EQ(textOf(*payload), *c.payload) << c.what;
    }
  }
}

TEST(HelperWireTest, LengthAtTheBoundIsReadAndOneMoreIsRefusedAtOnce) {
  {
    SocketPair pair;
    Bytes big(HelperWire::maxPayload, 'x');
    // Written from its own thread: the frame is far larger than the socket buffer, so a write
    // before the read would never return.
    std::thread writer([&] { EXPECT_TRUE(HelperWire::write(big, pair.a.get())); });
    auto payload = HelperWire::read(pair.b.get());
    writer.join();
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->size(), HelperWire::maxPayload);
  }
  {
    // 64 MiB + 1 declared and no payload byte ever sent, the writer's end still open: the
    // read must give up at once instead of waiting for the payload.
    SocketPair pair;
    sendRaw(pair.a.get(), std::string("\x04\x00\x00\x01", 4));
    // The timeout keeps a waiting read from hanging the test, but such a read would also give
    // false. Only the elapsed time, under 4 seconds against a timeout of 5, tells an early refusal
    // from a wait.
    timeval timeout{5, 0};
    ::setsockopt(pair.b.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(HelperWire::read(pair.b.get()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  }
}

// A declared length costs no memory its bytes have not brought: the reader's buffer grows as
// they arrive.
TEST(HelperWireTest, ReadingALargeDeclaredFrameHoldsOnlyWhatHasArrived) {
  SocketPair pair;
  // Declares 0x04000000 bytes, 64 MiB, and delivers 1000 of them.
  sendRaw(pair.a.get(), std::string("\x04\x00\x00\x00", 4) + std::string(1000, ' '));
  const std::size_t before = ProcessFacts::residentBytes(::getpid());
  std::atomic<bool> done{false};
  std::thread reader([&] {
    EXPECT_FALSE(HelperWire::read(pair.b.get()));  // the writer closes before the end
    done = true;
  });
  // Gives the reader time to take in what was sent and block for the rest.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::size_t during = ProcessFacts::residentBytes(::getpid());
  // Shows that the memory was measured while the read was still under way.
  EXPECT_FALSE(done);
  pair.a.reset();
  reader.join();
  // Resident memory counts pages in use, so filling a 64 MiB buffer up front would exceed the 16
  // MiB allowance, which leaves room for unrelated growth.
  EXPECT_LT(during, before + 16 * 1024 * 1024)
      << before / 1048576 << " MiB before, " << during / 1048576 << " MiB while reading";
}

TEST(HelperWireTest, PayloadInSmallPiecesArrivesWhole) {
  SocketPair pair;
  std::string payload(100'000, '\0');
  // The pattern repeats only every 256 bytes, so a lost or misplaced piece of three shows up.
  for (std::size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<char>(i * 7);
  const std::uint32_t n = static_cast<std::uint32_t>(payload.size());
  // 100,000 is 0x000186A0, so the length bytes are 00 01 86 A0.
  const std::string frame = std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                        static_cast<char>(n >> 8), static_cast<char>(n)} +
                            payload;
  std::thread writer([&] {
    // The first piece ends inside the four-byte length, so the length can arrive split as well as
    // the payload.
    for (std::size_t i = 0; i < frame.size(); i += 3) {
      sendRaw(pair.a.get(), std::string_view(frame).substr(i, 3));
      if (i % 3000 == 0) std::this_thread::yield();
    }
  });
  auto got = HelperWire::read(pair.b.get());
  writer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(textOf(*got), payload);
}

// A handler that does nothing, installed without SA_RESTART so that blocked calls fail with
// EINTR.
void ignoreSignal(int) {}

TEST(HelperWireTest, ReadsAndWritesInterruptedBySignalsGoOn) {
  struct sigaction action {};
  action.sa_handler = ignoreSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  SocketPair pair;
  // A small send buffer makes the writer block many times.
  int small = 4096;
  ::setsockopt(pair.a.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  Bytes payload(4 << 20);
  for (std::size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<std::uint8_t>(i);

  std::atomic<bool> done{false};
  // These two need no atomic: each is set by one thread and looked at only after that thread is
  // joined. The loop below polls done while the threads run.
  bool written = false;
  std::optional<Bytes> received;
  std::thread writer([&] { written = HelperWire::write(payload, pair.a.get()); });
  std::thread reader([&] {
    received = HelperWire::read(pair.b.get());
    done = true;
  });
  const pthread_t threads[] = {writer.native_handle(), reader.native_handle()};
  int sent = 0;
  // Neither thread is joined before this loop ends, so both handles stay valid for pthread_kill
  // even when the writer finishes first.
  while (!done) {
    for (auto thread : threads)
      ::pthread_kill(thread, SIGUSR1);
    ++sent;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  writer.join();
  reader.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_GT(sent, 0);
  EXPECT_TRUE(written);
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, payload);
}

TEST(HelperWireTest, WritingToAVanishedPeerFailsWithoutASignal) {
  SocketPair pair;
  pair.b.reset();
  // SIGPIPE keeps its default disposition here: a raised signal would end the test program.
  EXPECT_FALSE(HelperWire::write(Bytes(1 << 20, 'x'), pair.a.get()));
}

TEST(HelperWireTest, ClosedDescriptorFails) {
  SocketPair pair;
  // release gives up ownership, so the pair's destructor does not close the same number a second
  // time.
  const int fd = pair.a.release();
  ::close(fd);
  EXPECT_FALSE(HelperWire::read(fd));
  EXPECT_FALSE(HelperWire::write(bytesOf("x"), fd));
}

}  // namespace

}  // namespace velmora
