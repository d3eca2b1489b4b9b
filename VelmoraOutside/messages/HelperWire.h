// HelperWire: the byte-level contract between the helper's server and the application's
// client: where the socket file lives and the frame that carries one message. (The checks each
// end makes of its peer: PeerUser and PeerCheck; the product's build settings: BuildSettings.h.)
//
// A frame is a 4-byte big-endian payload length followed by the payload (one JSON document).
// Readers refuse lengths above maxPayload before reading or allocating any payload byte.
//
//   auto path = HelperWire::socketPath(Outside::home(), /*sandboxed=*/false);
//   if (!HelperWire::fitsSocketPath(path)) return;  // too long for some platform
//   HelperWire::write(payload, fd);                  // one whole frame, or false
//   std::optional<Bytes> reply = HelperWire::read(fd);
//
// The operations keep no state; they work on blocking descriptors (those with a deadline, on
// any socket), repeat calls interrupted by signals (EINTR) and treat every other failure as the
// end of the operation.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "VelmoraOutside/platform/Bytes.h"

namespace velmora {

namespace HelperWire {

// The socket file's name inside the application's container data folder.
inline constexpr std::string_view socketName = ".velmora-helper.sock";
// The largest payload a reader accepts: 64 MiB.
inline constexpr std::uint32_t maxPayload = 67'108'864;
// The longest socket path, in UTF-8 bytes (one less than the 104-byte field of the original
// platform, so that paths behave the same everywhere).
inline constexpr std::size_t maxPathBytes = 103;
// Spare capacity `read` leaves after every payload, so that a JSON reader may parse it in place.
inline constexpr std::size_t readSlack = 64;

// The size a buffer receiving a payload of `length` bytes grows to next from `capacity` bytes:
// twice as large (at least 4 KiB), and once that holds the payload, exactly the payload and
// readSlack. Readers grow their buffers as the bytes arrive, never ahead of them, so that a
// declared length costs no memory its bytes have not brought (`read` beyond a payload's first
// MiB reserves only address space ahead).
std::size_t frameCapacityAfter(std::size_t capacity, std::uint32_t length);

// Where the next bytes of a payload of `length` bytes go, as `read` places them: grows
// `payload`, which holds the bytes that have arrived, and gives the part to fill next; empty
// once the payload is whole (and has its capacity). REQUIRES: length <= maxPayload.
std::span<std::uint8_t> nextPayloadPart(Bytes& payload, std::uint32_t length);

// The 4 bytes that open a frame: the payload length, most significant byte first.
using FrameHeader = std::array<std::uint8_t, 4>;
FrameHeader frameHeader(std::uint32_t payloadLength);
std::uint32_t payloadLength(const FrameHeader& header);

// The full socket path, by plain concatenation: `home` + "/.velmora-helper.sock" when
// `sandboxed` (a sandboxed process's home is its container data folder), otherwise `home` +
// "/Library/Containers/" + VelmoraBuild::appBundleID + "/Data/.velmora-helper.sock".
std::string socketPath(std::string_view home, bool sandboxed);

// The socket path a Flatpak application meets the helper at, by plain concatenation:
// `runtimeFolder` + "/app/" + VelmoraBuild::appBundleID + "/.velmora-helper.sock". Flatpak
// makes the host's "$XDG_RUNTIME_DIR/app/<app id>" at each start of the application and shows
// it at the same place inside, so the helper (with the host's runtime folder) and the
// application (with its own) arrive at the same file.
std::string flatpakSocketPath(std::string_view runtimeFolder);

// Whether `path` may name the socket: at most maxPathBytes bytes and no zero byte. Both ends
// refuse any other path before they touch a socket.
bool fitsSocketPath(std::string_view path);

// Writes one whole frame (length, then payload) to the connected descriptor `fd`; true when
// every byte was written. A payload too long for the 32-bit length writes nothing and gives
// false. Never raises SIGPIPE.
bool write(const Bytes& payload, int fd);

// Reads one whole frame from the connected descriptor `fd` and gives its payload (empty for a
// zero length), or absent on end of stream, error, receive timeout, or a declared length above
// maxPayload (then no payload byte is read). The payload's capacity is at least its length plus
// readSlack. Up to its first MiB the buffer grows as the bytes arrive; beyond, the declared
// length is reserved as address space at once, of which no more is written than twice the bytes
// that have arrived.
std::optional<Bytes> read(int fd);

// A moment on the monotonic clock by which a whole write or read must be done.
using Deadline = std::chrono::steady_clock::time_point;

// write and read, bounded as a whole by `deadline`: each sends or receives as much as the
// socket takes or holds whenever it is ready, and fails once the deadline passes, however the
// peer paces its bytes (one at a time, or none). For the connected socket `fd` of a client.
bool write(const Bytes& payload, int fd, Deadline deadline);
std::optional<Bytes> read(int fd, Deadline deadline);

// write() with `descriptors` (at most LocalSocket::maxPassed; this process keeps its own)
// passed along with the frame's first bytes, for the connected blocking socket `fd` of a client.
// False when the frame was not written whole (the descriptors may have been passed).
bool writePassing(const Bytes& payload, int fd, std::span<const int> descriptors,
                  Deadline deadline);

// The frame carrying `payload` written in steps on the connected socket `fd`: `sent` counts
// its bytes already written (the 4-byte length first). sendWithoutWaiting sends what the socket
// takes now and gives the new count (the frame's whole size once it is written), or absent when
// the connection has ended or the payload is too long for a frame; writeRest writes the rest as
// write() does, by `deadline`.
std::optional<std::size_t> sendWithoutWaiting(const Bytes& payload, int fd, std::size_t sent);
bool writeRest(const Bytes& payload, int fd, std::size_t sent, Deadline deadline);
// The size of the frame carrying `payload`: its length's 4 bytes and the payload.
std::size_t frameSize(const Bytes& payload);

}  // namespace HelperWire

}  // namespace velmora
