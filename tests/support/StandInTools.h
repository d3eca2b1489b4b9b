// StandInTools: stand-ins for the tools that hold a conversation over their own standard
// streams, and the application's side of each conversation, for tests of attached runs. The
// policy judges a tool by its name: write them as "claude" and "yt-dlp".
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace velmora {

namespace StandInTools {

// `claude -p --input-format stream-json --output-format stream-json --verbose` as far as a
// conversation goes: it says it has started (with the descriptors it holds open), answers each
// user turn read from standard input with an assistant message and a result, asks for
// permission (and reads the application's answer from standard input) before the turn "remove
// build", and once its input ends says so on standard error and exits 0.
std::string agentScript();

// The application's side of the agent's conversation: waits for the agent's start on
// `fromAgent`, writes two user turns to `toAgent`, each once the answer to the one before has
// come whole, answers the permission request, then closes `toAgent` and reads `fromAgent` to its
// end. The lines that came, in order; a line "(nothing came)" or "(after the end) ..." marks what
// went wrong, and ends it.
std::vector<std::string> converse(int toAgent, int fromAgent, std::function<void()> closeToAgent);

// What converse() gives when the agent answered as it should.
std::vector<std::string> expectedConversation();

// A downloader that writes a progress line every 50 ms and, on SIGINT, writes its final line
// (finishing its partial file) and exits 0 by itself; it gives up after a minute (exit 1).
std::string downloaderScript();

// The downloader's final line.
inline constexpr const char* kDownloaderFinalLine =
    "[download] Interrupted: finished the partial file video.mp4.part";

// What the application saw of an interrupted download.
struct Download {
  int progressLines = 0;     // before the interruption was asked for
  bool interrupted = false;  // what `interrupt` gave
  std::string lastLine;      // the last line before the end of the stream
  bool ended = false;        // the stream ended (the tool's end closed it)
};

// Reads the downloader's output on `fromDownloader` until three progress lines came, calls
// `interrupt`, then reads to the end of the stream.
Download interruptDownload(int fromDownloader, const std::function<bool()>& interrupt);

}  // namespace StandInTools

}  // namespace velmora
