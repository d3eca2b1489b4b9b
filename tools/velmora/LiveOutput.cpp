/*
 * Passes a run's output on, either unchanged to the two standard streams or as JSON lines on
 * standard output. Whatever goes to standard output passes through toOutput, whose first error
 * stays in failure_ and makes all later calls give false.
 */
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
    // A signal that came before any byte was written is no failure: the same bytes are tried
    // again.
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    // A write that takes nothing sets no errno, so EIO stands for it; going on could loop forever.
    if (written == 0) return EIO;
    // A pipe may take only a part: 4 of 10 bytes written leaves the last 6 for the next round.
    bytes = bytes.subspan(static_cast<std::size_t>(written));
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
  if (json_) return writeEvent(stream, bytes);
  if (stream == RunStream::output) return toOutput(bytes);
  // The result is kept out of failure_, so losing standard error does not stop the run.
  if (errorsWritable_) errorsWritable_ = writeAll(STDERR_FILENO, bytes) == 0;
  return true;
}

bool LiveOutput::writeEvent(RunStream stream, std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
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
  return toOutput(line);
}

bool LiveOutput::end(const Outside::RunResult& result) {
  if (failure_ != 0) return false;
  if (!json_) return true;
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
    w.string(stopName(*result.stoppedBy));
  }
  w.endObject();
  line.push_back('\n');
  return toOutput(line);
}

}  // namespace velmora
