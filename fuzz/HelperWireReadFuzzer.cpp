// Fuzzes HelperWire::read: the input is the byte stream a peer sends on a connected Unix
// socket, followed by the end of the stream. Frames are read until read gives none; each one
// must be exactly what the stream holds after its header, and read must stop exactly where the
// rest is not a whole frame or declares more than maxPayload. Every payload read is written
// again with HelperWire::write and must read back the same.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "VelmoraOutside/messages/HelperWire.h"
#include "fuzz/FuzzCheck.h"

namespace velmora {

namespace {

// Larger inputs are skipped: a socket pair takes this much without a reader.
constexpr std::size_t kMaxInput = 64 * 1024;

struct SocketPair {
  int ends[2] = {-1, -1};
  SocketPair() { FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0); }
  ~SocketPair() {
    for (int end : ends) {
      if (end >= 0) ::close(end);
    }
  }
  void closeWriter() {
    ::close(ends[1]);
    ends[1] = -1;
  }
};

// Sends all of `data` on `fd`; the socket's buffer takes kMaxInput bytes at once.
void sendAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    FUZZ_CHECK(sent > 0);
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
}

// A payload written with HelperWire::write reads back unchanged.
void checkRewrite(const Bytes& payload) {
  SocketPair pair;
  FUZZ_CHECK(HelperWire::write(payload, pair.ends[1]));
  pair.closeWriter();
  const std::optional<Bytes> back = HelperWire::read(pair.ends[0]);
  FUZZ_CHECK(back && *back == payload);
  FUZZ_CHECK(!HelperWire::read(pair.ends[0]));  // the stream holds nothing more
}

}  // namespace

int fuzzOne(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  SocketPair pair;
  if (size > 0) sendAll(pair.ends[1], data, size);
  pair.closeWriter();

  std::size_t at = 0;
  for (;;) {
    const std::optional<Bytes> payload = HelperWire::read(pair.ends[0]);
    const std::size_t rest = size - at;
    if (rest < 4) {
      FUZZ_CHECK(!payload);
      break;
    }
    HelperWire::FrameHeader header;
    std::copy_n(data + at, header.size(), header.begin());
    const std::uint32_t length = HelperWire::payloadLength(header);
    FUZZ_CHECK(HelperWire::frameHeader(length) == header);
    if (length > HelperWire::maxPayload || length > rest - 4) {
      FUZZ_CHECK(!payload);
      break;
    }
    FUZZ_CHECK(payload && payload->size() == length);
    FUZZ_CHECK(std::equal(payload->begin(), payload->end(), data + at + 4));
    FUZZ_CHECK(payload->capacity() - payload->size() >= HelperWire::readSlack);
    checkRewrite(*payload);
    at += 4 + length;
  }
  return 0;
}

}  // namespace velmora

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return velmora::fuzzOne(data, size);
}
