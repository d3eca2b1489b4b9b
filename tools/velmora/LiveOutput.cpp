#include "LiveOutput.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "VelmoraOutside/messages/JsonWriter.h"

namespace velmora {

namespace {

// Writes all of `bytes` to `fd`; the error number when it could not, 0 when it could.
int writeAll(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    if (written == 0) return EIO;
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return 0;
}

// How many bytes at the end of `bytes` begin a UTF-8 character that the next piece completes.
std::size_t splitCharacterLength(const Bytes& bytes) {
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const std::uint8_t c = bytes[bytes.size() - back];
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

}  // namespace

bool LiveOutput::toOutput(std::span<const std::uint8_t> bytes) {
  if (failure_ != 0) return false;
  failure_ = writeAll(STDOUT_FILENO, bytes);
  return failure_ == 0;
}

bool LiveOutput::take(RunStream stream, std::span<const std::uint8_t> bytes) {
  if (failure_ != 0) return false;
  if (json_) {
    return writeEvent(stream, stream == RunStream::output ? pendingOutput_ : pendingErrors_, bytes,
                      /*last=*/false);
  }
  if (stream == RunStream::output) return toOutput(bytes);
  if (errorsWritable_) errorsWritable_ = writeAll(STDERR_FILENO, bytes) == 0;
  return true;
}

bool LiveOutput::writeEvent(RunStream stream, Bytes& pending, std::span<const std::uint8_t> bytes,
                            bool last) {
  pending.insert(pending.end(), bytes.begin(), bytes.end());
  const std::size_t kept = last ? 0 : splitCharacterLength(pending);
  if (pending.size() == kept) return true;
  const std::string_view text(reinterpret_cast<const char*>(pending.data()), pending.size() - kept);
  Bytes line;
  JsonWriter w(line);
  w.beginObject();
  w.key("event");
  w.string("output");
  w.key("stream");
  w.string(stream == RunStream::output ? "stdout" : "stderr");
  w.key("text");
  w.string(text);
  w.endObject();
  line.push_back('\n');
  pending.erase(pending.begin(), pending.end() - static_cast<std::ptrdiff_t>(kept));
  return toOutput(line);
}

bool LiveOutput::end(const Outside::RunResult& result) {
  if (failure_ != 0) return false;
  if (!json_) return true;
  if (!writeEvent(RunStream::output, pendingOutput_, {}, /*last=*/true) ||
      !writeEvent(RunStream::errors, pendingErrors_, {}, /*last=*/true)) {
    return false;
  }
  Bytes line;
  JsonWriter w(line);
  w.beginObject();
  w.key("event");
  w.string("end");
  w.key("status");
  if (result.status) {
    w.integer(*result.status);
  } else {
    w.null();
  }
  if (result.endedBySignal) {
    w.key("endedBySignal");
    w.boolean(*result.endedBySignal);
  }
  if (result.stoppedBy) {
    w.key("stoppedBy");
    w.string(*result.stoppedBy == Outside::RunResult::Stop::timeLimit ? HelperReply::kTimeLimit
                                                                      : HelperReply::kCancel);
  }
  w.endObject();
  line.push_back('\n');
  return toOutput(line);
}

}  // namespace velmora
