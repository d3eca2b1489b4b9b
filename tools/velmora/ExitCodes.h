// The exit statuses of `velmora`, one set for every command, as `velmora --help` lists them.
//
// `velmora run` passes a tool's own status on as shells report it: its exit code, or 128 + N
// when signal N ended it. Velmora's own outcomes therefore take the numbers 120-127, which tools
// rarely use for their own meanings; 124-127 mean what they mean to timeout(1), env(1) and the
// shell. Each of them comes with a line on standard error that starts with "velmora:".
#pragma once

namespace velmora {

namespace ExitCode {

inline constexpr int done = 0;
inline constexpr int noReply = 120;    // send: no reply came
inline constexpr int noStatus = 121;   // run: no status, or one an exit code cannot carry
inline constexpr int cancelled = 122;  // run: stopped by `velmora cancel`
inline constexpr int noHelper = 123;  // sandboxed, and the helper is not installed or not answering
inline constexpr int timeLimit = 124;  // run: stopped by its time limit
inline constexpr int badArguments = 125;
inline constexpr int refused = 126;   // not allowed, missing or unreadable; cancel: no such run
inline constexpr int notFound = 127;  // run: the tool's name is on no folder of the login PATH
// Any command, `run` and `grant-home` included: standard output could not be written (the
// conventional EX_IOERR).
inline constexpr int outputFailed = 74;

// 128 + N: run: the tool ended by signal N.
inline constexpr int signalBase = 128;

}  // namespace ExitCode

}  // namespace velmora
