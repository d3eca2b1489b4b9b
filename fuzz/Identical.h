// Identical: exact equality of the protocol messages, for round-trip checks: text byte for
// byte, floats bit for bit (0 and -0 differ), absent only equal to absent. HelperFileInfo's own
// == is looser on purpose (names compare under Unicode canonical equivalence).
#pragma once

#include <bit>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "VelmoraOutside/messages/HelperMessages.h"

namespace velmora {

namespace Identical {

// Compares two messages by overloads of one name: those for requests and replies walk the fields
// and hand each to the overload for its type, down to plain == or, for a double, its bits.
// Optional fields pass through the template, which settles absence before it compares the values
// held. The first difference ends the walk with false, and nothing is modified.
inline bool same(const std::string& a, const std::string& b) {
  return a == b;
}
inline bool same(bool a, bool b) {
  return a == b;
}
inline bool same(std::int64_t a, std::int64_t b) {
  return a == b;
}
inline bool same(std::int32_t a, std::int32_t b) {
  return a == b;
}
// With ==, 0.0 would equal -0.0 and a NaN would differ even from itself. As bits, 0 and
// 0x8000000000000000 differ, and a NaN equals one with the same bits.
inline bool same(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}
inline bool same(const Bytes& a, const Bytes& b) {
  return a == b;
}
inline bool same(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a == b;
}
inline bool same(const std::map<std::string, std::string>& a,
                 const std::map<std::string, std::string>& b) {
  return a == b;
}

// Declared ahead of the template because its call to same finds later overloads only through the
// argument's own namespaces, and Identical is not one of them for these types.
inline bool same(const HelperFileInfo& a, const HelperFileInfo& b);
inline bool same(const std::vector<HelperFileInfo>& a, const std::vector<HelperFileInfo>& b);

template <typename T>
bool same(const std::optional<T>& a, const std::optional<T>& b) {
  if (a.has_value() != b.has_value()) return false;
  // The presence of both agrees by now, so an empty a means both are empty and neither is
  // dereferenced.
  return !a || same(*a, *b);
}

inline bool same(const HelperFileInfo& a, const HelperFileInfo& b) {
  return same(a.name, b.name) && same(a.isDirectory, b.isDirectory) &&
         same(a.isExecutable, b.isExecutable) && same(a.size, b.size) &&
         same(a.modified, b.modified);
}

inline bool same(const std::vector<HelperFileInfo>& a, const std::vector<HelperFileInfo>& b) {
  // Must come before the loop, which indexes b by the size of a.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same(a[i], b[i])) return false;
  }
  return true;
}

inline bool same(const HelperRun& a, const HelperRun& b) {
  return same(a.id, b.id) && same(a.executable, b.executable) && same(a.arguments, b.arguments) &&
         same(a.directory, b.directory) && same(a.environment, b.environment) &&
         same(a.input, b.input) && same(a.timeout, b.timeout) &&
         same(a.discardsErrors, b.discardsErrors);
}

inline bool same(const HelperRequest& a, const HelperRequest& b) {
  // Different alternatives end here; otherwise the std::get below would throw
  // std::bad_variant_access.
  if (a.value.index() != b.value.index()) return false;
  return std::visit(
      [&](const auto& left) {
        using Alternative = std::decay_t<decltype(left)>;
        const auto& right = std::get<Alternative>(b.value);
        if constexpr (std::is_same_v<Alternative, HelperRequest::Hello> ||
                      std::is_same_v<Alternative, HelperRequest::Tools>) {
          // The alternative itself is all that is compared here, and the index check has settled
          // it.
          return true;
        } else if constexpr (std::is_same_v<Alternative, HelperRequest::Run>) {
          return same(left.run, right.run) && left.attaches == right.attaches;
        } else if constexpr (std::is_same_v<Alternative, HelperRequest::Cancel>) {
          return same(left.id, right.id);
        } else if constexpr (std::is_same_v<Alternative, HelperRequest::Signal>) {
          return same(left.id, right.id) && same(left.signal, right.signal);
        } else if constexpr (std::is_same_v<Alternative, HelperRequest::Read>) {
          return same(left.path, right.path) && same(left.limit, right.limit) &&
                 same(left.tail, right.tail);
        } else {
          // A new alternative lands here too: without a path it fails to compile, with one only
          // its path is compared until it gets its own branch.
          return same(left.path, right.path);  // List, Stat
        }
      },
      a.value);
}

// Fields are compared whether or not error is set. One added to HelperReply goes unchecked until
// it is listed here.
inline bool same(const HelperReply& a, const HelperReply& b) {
  return same(a.error, b.error) && same(a.version, b.version) && same(a.status, b.status) &&
         same(a.data, b.data) && same(a.entries, b.entries) && same(a.info, b.info) &&
         same(a.endedBySignal, b.endedBySignal) && same(a.stoppedBy, b.stoppedBy) &&
         same(a.found, b.found) && same(a.tools, b.tools);
}

}  // namespace Identical

}  // namespace velmora
