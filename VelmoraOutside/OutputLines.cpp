/*
 * Joins pieces of output into lines, with one buffer per stream. take() appends a piece and
 * handOn() passes on what is complete, leaving the unfinished tail for the next piece or for
 * finish(). The handler's span points into that buffer, so it holds only during the call.
 */
#include "VelmoraOutside/OutputLines.h"

#include <algorithm>
#include <string_view>

#include "VelmoraOutside/messages/Utf8.h"

namespace velmora {

void OutputLines::take(RunStream stream, std::span<const std::uint8_t> bytes) {
  Bytes& pending = stream == RunStream::output ? output_ : errors_;
  // Earlier bytes hold no "\n", so the search starts here. After "ab", the piece "c\nde" is
  // searched from index 2; "abc\n" goes out and "de" stays.
  const std::size_t scanned = pending.size();
  pending.insert(pending.end(), bytes.begin(), bytes.end());
  handOn(stream, pending, scanned);
}

void OutputLines::handOn(RunStream stream, Bytes& pending, std::size_t scanned) {
  const char* const text = reinterpret_cast<const char*>(pending.data());
  std::size_t start = 0;  // where the line not yet handed on begins
  std::size_t from = scanned;
  for (;;) {
    const auto found = std::find(pending.begin() + static_cast<std::ptrdiff_t>(from), pending.end(),
                                 static_cast<std::uint8_t>('\n'));
    const bool ended = found != pending.end();
    const std::size_t end =
        ended ? static_cast<std::size_t>(found - pending.begin()) + 1 : pending.size();
    // A line longer than longestLine goes in parts, each cut between two characters.
    while (end - start > longestLine) {
      // If the last 2 of the 1048576 bytes begin a three-byte character, the cut falls at 1048574
      // and they open the next part.
      const std::size_t cut =
          start + longestLine - Utf8::unfinishedLength(std::string_view(text + start, longestLine));
      onLine_(stream, std::span(pending.data() + start, cut - start));
      start = cut;
    }
    if (!ended) break;
    onLine_(stream, std::span(pending.data() + start, end - start));
    start = end;
    from = end;
  }
  // Erased once, after the loop, because the spans and offsets above rely on the buffer staying
  // put.
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(start));
}

void OutputLines::finish() {
  for (const RunStream stream : {RunStream::output, RunStream::errors}) {
    Bytes& pending = stream == RunStream::output ? output_ : errors_;
    if (!pending.empty()) onLine_(stream, pending);
    pending.clear();
  }
}

}  // namespace velmora
