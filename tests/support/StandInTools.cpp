/*
 * Provides two small Python programs that stand in for real tools, and the test's side of talking
 * to each. The agent speaks one JSON object per line: converse() drives it through a fixed script
 * and records what it says, to be compared with expectedConversation(). The downloader prints
 * progress until it gets SIGINT, and interruptDownload() checks how it stops. Scripts and
 * expectations must change together, since the lines are compared as exact text.
 */
#include "support/StandInTools.h"

#include "support/Pipes.h"

namespace velmora {

namespace StandInTools {

// The first line reports which descriptors below 256 are open, so one leaked into the agent shows
// up as more than "0 1 2". The compact separators and the order of the keys fix the exact text of
// each line. "remove build" makes the agent ask for permission and block until one more line
// answers; that answer is not counted as a turn. The end of input ends the loop.
std::string agentScript() {
  return "#!/usr/bin/python3\n"
         "import json, os, sys\n"
         "def say(message):\n"
         "    sys.stdout.write(json.dumps(message, separators=(',', ':')) + '\\n')\n"
         "    sys.stdout.flush()\n"
         "def is_open(fd):\n"
         "    try:\n"
         "        os.fstat(fd)\n"
         "        return True\n"
         "    except OSError:\n"
         "        return False\n"
         "held = ' '.join(str(fd) for fd in range(256) if is_open(fd))\n"
         "say({'type': 'system', 'subtype': 'init', 'descriptors': held})\n"
         "turns = 0\n"
         "while True:\n"
         "    line = sys.stdin.readline()\n"
         "    if not line:\n"
         "        break\n"
         "    text = json.loads(line)['message']['content']\n"
         "    turns += 1\n"
         "    if text == 'remove build':\n"
         "        say({'type': 'control_request', 'request_id': 'perm-1', 'request': {\n"
         "             'subtype': 'can_use_tool', 'tool_name': 'Bash',\n"
         "             'input': {'command': 'rm -r build'}}})\n"
         "        answer = json.loads(sys.stdin.readline())['response']\n"
         "        reply = 'rm -r build: ' + answer['response']['behavior']\n"
         "    else:\n"
         "        reply = 'you said ' + text\n"
         "    say({'type': 'assistant', 'message': {'content': [{'type': 'text', 'text': "
         "reply}]}})\n"
         "    say({'type': 'result', 'subtype': 'success', 'num_turns': turns})\n"
         "sys.stderr.write('agent: input closed after %d turns\\n' % turns)\n"
         "sys.exit(0)\n";
}

namespace {

// `text` goes into the JSON unescaped, so it must hold no quote, backslash or control character.
std::string userTurn(const std::string& text) {
  return R"({"type":"user","message":{"role":"user","content":")" + text + "\"}}\n";
}

}  // namespace

// A full run takes 1 + 2 + 1 + 2 = 6 lines: the greeting, a reply and result, the permission
// request, then a reply and result. Each step waits for its lines before the next write, and a
// failed step returns what was seen so far.
std::vector<std::string> converse(int toAgent, int fromAgent, std::function<void()> closeToAgent) {
  Pipes::LineReader lines(fromAgent);
  std::vector<std::string> seen;
  // Takes `count` lines; false when one did not come.
  const auto take = [&](int count) {
    for (int i = 0; i < count; ++i) {
      auto line = lines.next(30);
      if (!line) {
        seen.push_back("(nothing came)");
        return false;
      }
      seen.push_back(*line);
    }
    return true;
  };
  if (!take(1)) return seen;
  if (!Pipes::writeAll(toAgent, userTurn("hello")) || !take(2)) return seen;
  if (!Pipes::writeAll(toAgent, userTurn("remove build")) || !take(1)) return seen;
  const std::string allow =
      R"({"type":"control_response","response":{"subtype":"success","request_id":"perm-1",)"
      R"("response":{"behavior":"allow"}}})"
      "\n";
  if (!Pipes::writeAll(toAgent, allow) || !take(2)) return seen;
  // The agent leaves its loop only when its input closes, so this must come before the wait for
  // the end of its output. That needs no other copy of the write end to be open.
  closeToAgent();
  if (!lines.ended(30)) {
    seen.push_back("(nothing came)");
  } else if (!lines.rest().empty()) {
    // Nothing calls next() after the sixth line, so whole extra lines also land here, not just an
    // unfinished one.
    seen.push_back("(after the end) " + lines.rest());
  }
  return seen;
}

std::vector<std::string> expectedConversation() {
  return {
      R"({"type":"system","subtype":"init","descriptors":"0 1 2"})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"you said hello"}]}})",
      R"({"type":"result","subtype":"success","num_turns":1})",
      R"({"type":"control_request","request_id":"perm-1","request":{"subtype":"can_use_tool",)"
      R"("tool_name":"Bash","input":{"command":"rm -r build"}}})",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"rm -r build: allow"}]}})",
      R"({"type":"result","subtype":"success","num_turns":2})",
  };
}

// Runs for at most 1200 steps of 0.05 s, about a minute, with step / 12 as the percentage: step
// 600 prints 50.0%. The handler only notes the signal, so the loop ends normally, the final line
// is still printed and the exit code is 0; without a signal it is 1. The final line sits inside a
// single-quoted Python string and must not break it.
std::string downloaderScript() {
  return std::string(
             "#!/usr/bin/python3\n"
             "import signal, sys, time\n"
             "interrupted = []\n"
             "signal.signal(signal.SIGINT, lambda number, frame: interrupted.append(number))\n"
             "step = 0\n"
             "while not interrupted and step < 1200:\n"
             "    print('[download] %5.1f%% of 10.00MiB' % (step / 12), flush=True)\n"
             "    step += 1\n"
             "    time.sleep(0.05)\n"
             "print('") +
         kDownloaderFinalLine +
         "', flush=True)\n"
         "sys.exit(0 if interrupted else 1)\n";
}

Download interruptDownload(int fromDownloader, const std::function<bool()>& interrupt) {
  Pipes::LineReader lines(fromDownloader);
  Download download;
  // The script sets its handler before it prints, so once progress has come, SIGINT can no longer
  // end it by default.
  while (download.progressLines < 3) {
    auto line = lines.next(30);
    if (!line) return download;
    if (line->starts_with("[download] ")) ++download.progressLines;
  }
  download.interrupted = interrupt();
  // Progress lines still on their way are overwritten one by one, which leaves the last line
  // before the end.
  while (auto line = lines.next(30))
    download.lastLine = *line;
  // With no time to wait, this only tells whether the loop above stopped at the end of the stream
  // or on a time-out.
  download.ended = lines.ended(0);
  return download;
}

}  // namespace StandInTools

}  // namespace velmora
