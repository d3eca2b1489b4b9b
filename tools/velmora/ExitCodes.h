// The exit codes of `velmora`, as `velmora --help` lists them.
#pragma once

namespace velmora {

namespace ExitCode {

inline constexpr int done = 0;
inline constexpr int noReply = 1;  // send: no reply came
inline constexpr int badArguments = 2;
inline constexpr int refused = 3;   // not allowed, missing or unreadable
inline constexpr int noHelper = 4;  // sandboxed, and the helper is not installed or not answering
// Any command, `run` and `grant-home` included: standard output could not be written (the
// conventional EX_IOERR).
inline constexpr int outputFailed = 74;

// `velmora run` passes the tool's status (0-255) on; its own outcomes have codes of their own.
inline constexpr int runWithoutStatus = 124;  // no status, or one outside 0-255
inline constexpr int runBadArguments = 125;
inline constexpr int runRefused = 126;  // the tool is not allowed or could not be started
inline constexpr int runNoHelper = 127;

}  // namespace ExitCode

}  // namespace velmora
