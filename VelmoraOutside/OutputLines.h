// OutputLines: a streaming run's output handed on in whole lines, for a reader of lines (a
// parser of JSON Lines, a log view) that the pieces a run gives, cut wherever the tool's writes
// happened to end, would confuse.
//
//   OutputLines lines([](RunStream stream, std::span<const std::uint8_t> line) { ... });
//   lines.take(stream, piece);  // for each piece as it comes
//   lines.finish();             // at the run's end
//
// Each stream is joined on its own. Every call of the handler hands on exactly one line of one
// stream, its "\n" included, with two exceptions: a line longer than longestLine is handed on in
// parts of at most that size, each ending between two UTF-8 characters; and finish() hands on
// what followed the last "\n" of each stream (standard output first), unfinished. Nothing is
// changed or dropped: the calls for one stream, joined, are what it wrote. Not thread-safe: one
// caller at a time, as a run hands on its pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "VelmoraOutside/messages/HelperMessages.h"
#include "VelmoraOutside/platform/Bytes.h"

namespace velmora {

class OutputLines {
 public:
  using LineHandler = std::function<void(RunStream stream, std::span<const std::uint8_t> line)>;

  // The most a line holds before it is handed on in parts: 1 MiB.
  static constexpr std::size_t longestLine = 1 << 20;

  explicit OutputLines(LineHandler onLine) : onLine_(std::move(onLine)) {}

  // Takes the next `bytes` of `stream`; hands on every line they finish.
  void take(RunStream stream, std::span<const std::uint8_t> bytes);

  // Hands on what is left of each stream, the unfinished end of its last line; later output
  // starts new lines.
  void finish();

 private:
  // Hands on the whole lines `pending` of `stream` holds (from `scanned` on, none before it
  // ended one), and parts of a line grown past longestLine; keeps the rest.
  void handOn(RunStream stream, Bytes& pending, std::size_t scanned);

  LineHandler onLine_;
  Bytes output_;  // the unfinished line of each stream
  Bytes errors_;
};

}  // namespace velmora
