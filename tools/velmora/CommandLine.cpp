/*
 * Turns the command line into one call of a command function and returns its exit status. The
 * commands are registered with CLI11 on each start, each bound to local variables that the parser
 * fills; a command's callback only records in `chosen` what to call. After the parse come the
 * checks CLI11 leaves open: arguments nobody took, then numbers and NAME=VALUE pairs kept as text
 * until here. Only then does the recorded call run, while the locals it refers to are still in
 * scope.
 */
#include "CommandLine.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "Commands.h"
#include "ExitCodes.h"
#include "GrantHomeCommand.h"

namespace velmora {

namespace {

constexpr std::string_view kVersion = "velmora " VELMORA_VERSION;

constexpr std::string_view kDescription =
    "Asks for tool runs and file facts the way the Velmora application does: in this process,\n"
    "or through the helper when APP_SANDBOX_CONTAINER_ID is set (then HOME is the container's\n"
    "folder). 'velmora COMMAND --help' tells a command's options.";

struct Usage {
  std::string_view command;
  std::string_view line;
};

// The entry with the empty command must stay first: usageOf returns it for `velmora` without a
// command and for a name it does not find.
constexpr Usage kUsages[] = {
    {"", "usage: velmora COMMAND [OPTIONS] [ARGUMENTS]"},
    {"status", "usage: velmora status"},
    {"run", "usage: velmora run [OPTIONS] [--] EXECUTABLE [ARG...]"},
    {"cancel", "usage: velmora cancel [--] ID"},
    {"read", "usage: velmora read [--tail] [--limit BYTES] [--] PATH"},
    {"ls", "usage: velmora ls [--json] [--] PATH"},
    {"stat", "usage: velmora stat [--json] [--] PATH"},
    {"send",
     "usage: velmora send [--timeout SECONDS] [--] JSON   (example: velmora send "
     "'{\"hello\":{}}')"},
    {"grant-home", "usage: velmora grant-home [--message TEXT] [--prompt TEXT]"},
};

// The exit statuses, as the help tells them.
struct Status {
  int code;
  std::string_view meaning;
};

// exitStatus looks rows up by code, and its callers pass plain numbers such as 124. When a
// constant in ExitCode changes, those lists must change with it, or the row vanishes from the help
// without an error.
constexpr Status kStatuses[] = {
    {ExitCode::done, "done"},
    {ExitCode::outputFailed, "standard output could not be written (any command)"},
    {ExitCode::noReply, "no reply came (send)"},
    {ExitCode::noStatus, "the run ended without a status an exit code can carry (run)"},
    {ExitCode::cancelled, "the run was stopped by 'velmora cancel' (run)"},
    {ExitCode::noHelper, "no helper: it is not installed or does not answer (only when sandboxed)"},
    {ExitCode::timeLimit, "the run was stopped by its time limit (run; as timeout(1) does)"},
    {ExitCode::badArguments, "bad command line"},
    {ExitCode::refused,
     "refused or failed: not allowed, missing or unreadable; for run, a tool that may not or\n"
     "       could not be started; for cancel, no run has that id"},
    {ExitCode::notFound, "the tool's bare name is on no folder of your login PATH (run)"},
};

constexpr std::string_view kRunStatuses =
    "run passes the tool's own status on as shells report it: its exit code, or 128+N when\n"
    "signal N ended it. velmora's own outcomes take 120-127, which tools rarely use, each with\n"
    "a line on standard error starting \"velmora:\". Interrupted (SIGINT, SIGTERM, SIGHUP),\n"
    "velmora cancels its run, passes on what the tool wrote, and then ends by that same\n"
    "signal (a shell reports 130 after Ctrl-C).\n";

// "Exit status:" and the lines of `codes`.
std::string exitStatus(std::initializer_list<int> codes, bool withRun = false) {
  std::string text = "Exit status:\n";
  for (const int code : codes) {
    for (const auto& status : kStatuses) {
      if (status.code != code) continue;
      std::string number = std::to_string(code);
      // Pads the number to five characters: "0" and "124" both put the meaning in the eighth
      // column, where the continuation lines of the longer meanings start.
      number.resize(5, ' ');
      text += "  " + number + std::string(status.meaning) + "\n";
    }
  }
  if (withRun) text += kRunStatuses;
  return text;
}

// A number of seconds of `text`: finite and within [lowest, highest] (lowest excluded when
// `lowestExcluded`).
std::optional<double> secondsOf(const std::string& text, double lowest, bool lowestExcluded,
                                double highest) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so `end` must reach the end of the text:
  // "30s" is refused. Empty text would pass that test, since `end` then equals the start, and is
  // tested apart. isfinite turns away "inf", "nan" and overflowing numbers such as "1e999".
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  // With a lowest of 0 excluded, "0" fails and "0.5" passes; with a lowest of 1 included, "1"
  // passes.
  if (value < lowest || (lowestExcluded && value == lowest) || value > highest) return std::nullopt;
  return value;
}

// What a parse error says, in the words of the GNU tools.
std::string problemOf(const CLI::ParseError& error, const CLI::App* command) {
  const std::string text = error.what();
  // A message of the form "--limit: 1 required BYTES missing" becomes "option '--limit' needs a
  // value". The leading dash keeps operands out of this branch.
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr && text.starts_with("-")) {
    const auto colon = text.find(':');
    if (colon != std::string::npos && text.find("required") != std::string::npos) {
      return "option '" + text.substr(0, colon) + "' needs a value";
    }
  }
  // The first word of the message is taken as the operand's name, so the names here must match
  // those given to add_option below. `velmora read` alone gives "read needs a path"; a name not
  // listed is passed on as it is.
  if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr && command != nullptr) {
    const std::string name = text.substr(0, text.find(' '));
    const std::string_view what = name == "PATH"         ? "a path"
                                  : name == "ID"         ? "a run id"
                                  : name == "EXECUTABLE" ? "an executable"
                                  : name == "JSON"       ? "a JSON request document"
                                                         : std::string_view(name);
    return command->get_name() + " needs " + std::string(what);
  }
  return text;
}

// What is wrong with the arguments `command` did not take, when it did not take some. Those that
// follow "--" in `arguments` are operands, whatever they look like.
std::optional<std::string> leftOver(const CLI::App& command, bool isVelmora,
                                    const std::vector<std::string>& arguments) {
  const auto endOfOptions = std::find(arguments.begin(), arguments.end(), "--");
  for (const auto& argument : command.remaining()) {
    if (argument == "--") continue;
    const bool operand = std::find(endOfOptions, arguments.end(), argument) != arguments.end();
    // A lone "-" counts as an operand, as it does for the GNU tools. After "ls -- a -b" the
    // surplus "-b" is an extra operand, while in "ls a -b" it is an unrecognized option.
    if (!operand && argument.size() > 1 && argument.front() == '-') {
      return "unrecognized option '" + argument + "'";
    }
    if (isVelmora && !operand) return "unknown command '" + argument + "'";
    return "extra operand '" + argument + "'";
  }
  return std::nullopt;
}

// Adds the command `name` to `app`, with -h/--help and --version.
CLI::App* addCommand(CLI::App& app, const std::string& name, const std::string& description,
                     const std::string& footer) {
  CLI::App* command = app.add_subcommand(name, description);
  command->set_version_flag("--version", std::string(kVersion), "print the version and exit");
  command->set_help_flag("-h,--help", "print this help and exit");
  command->allow_extras();  // reported as GNU tools do, by leftOver()
  command->footer(footer);
  command->group("Commands");
  return command;
}

}  // namespace

std::string_view usageOf(std::string_view command) {
  for (const auto& usage : kUsages) {
    if (usage.command == command) return usage.line;
  }
  return kUsages[0].line;
}

// Prints the problem, the usage line and where to get help, but does not exit: the caller must
// return the value it gets. An empty `command` gives "Try 'velmora --help'", "run" gives "Try
// 'velmora run --help'".
int usageError(std::string_view command, std::string_view problem) {
  std::cerr << "velmora: " << problem << "\n"
            << usageOf(command) << "\nTry 'velmora" << (command.empty() ? "" : " ") << command
            << " --help' for more information.\n";
  return ExitCode::badArguments;
}

int runCommandLine(int argc, char** argv) {
  CLI::App app(std::string(kDescription), "velmora");
  app.get_formatter()->label("SUBCOMMAND", "COMMAND");
  app.get_formatter()->label("Positionals", "Operands");
  app.set_version_flag("--version", std::string(kVersion), "print the version and exit");
  app.set_help_flag("-h,--help", "print this help and exit");
  // Lets the parse go on past a word that is no command, so that leftOver can name it: `velmora
  // foo` ends with "unknown command 'foo'".
  app.allow_extras();
  app.footer(exitStatus({0, 74, 120, 121, 122, 123, 124, 125, 126, 127}, true) +
             "grant-home has outcomes of its own: 'velmora grant-home --help' tells them.\n\n"
             "ls --json prints one JSON array, stat --json one object, each item as\n"
             "  {\"name\":\"notes.txt\",\"isDirectory\":false,\"isExecutable\":false,\"size\":120,"
             "\"modified\":1714567890.5}\n"
             "with \"modified\" in seconds since 1970-01-01 UTC (left out when unknown).");
  // CLI11 calls the callbacks from within parse. Running a command there would start it before the
  // leftovers and values are checked, and would put its exceptions in reach of the catch clauses
  // below. This stays empty when no command was given.
  std::function<int()> chosen;

  addCommand(
      app, "status", "whether requests can be served, and where the tools are",
      "Tells the real home, the helper's socket, whether the helper is installed and\n"
      "answers (it is never started by asking), and where each allowed tool is on the host:\n"
      "the first folder of your login PATH that holds it.\n\n" +
          exitStatus({0, 123, 125}))
      ->callback([&] { chosen = [] { return statusCommand(); }; });

  // The parser writes into these variables through references, so they are declared at function
  // level and last until `chosen` has run. The timeout is read as text so that a bad number gets
  // the wording and range check further down.
  RunOptions run;
  std::string runTimeout;
  std::vector<std::string> variables;
  CLI::App* runApp = addCommand(
      app, "run", "runs an allowed tool (claude, codex, yt-dlp); passes its output and status on",
      "When standard input is a pipe or a socket, the tool is handed it, and standard output\n"
      "and error where they are pipes, sockets or terminals: it reads and writes them itself\n"
      "while it runs. On a terminal, the tool gets a new terminal of its own, as with ssh -t:\n"
      "velmora puts yours in raw mode, passes keys, output and resizes between the two\n"
      "(Ctrl-C reaches the tool) and sets yours back at the end. A file on standard input is\n"
      "read whole beforehand, as with --input -; the null device is left alone. What the tool\n"
      "is not handed, velmora passes on as it comes, byte for byte: its standard output to\n"
      "standard output, its standard error to standard error. With --json, standard output\n"
      "carries one JSON object per line instead (the tool is handed only a standard input\n"
      "that is no terminal), for each line of output and for the end:\n"
      "  {\"event\":\"output\",\"stream\":\"stdout\",\"text\":\"...\\n\"}  (\"stderr\" for "
      "standard error)\n"
      "  {\"event\":\"end\",\"status\":0,\"endedBySignal\":false}  (\"stoppedBy\":\"timeLimit\" "
      "or\n"
      "  \"cancel\" when something stopped the tool)\n"
      "Each output event's text is one whole line of the tool's standard output (\"stdout\") or\n"
      "error (\"stderr\"), its \\n included; a line longer than 1 MiB comes in parts cut between\n"
      "characters, and a stream's unfinished last line comes last.\n"
      "A bare name is looked up on your login PATH on the host ('velmora status' shows where);\n"
      "any other path is taken as given. Options come before the executable: from it on,\n"
      "everything goes to the tool. On a terminal, velmora shows the run's id (unless --id\n"
      "gives it) and, while it passes the output on, the time elapsed.\n\n" +
          exitStatus({0, 121, 122, 123, 124, 125, 126, 127}, true));
  runApp->add_option("--id", run.id, "the run's id (default: a new one)");
  runApp->add_option("--timeout", runTimeout, "the run's time limit (default 86400)")
      ->type_name("SECONDS");
  runApp->add_option("--cwd", run.directory, "the tool's working folder")->type_name("DIR");
  // Each --env takes one value. Without allow_extra_args(false), an option bound to a vector would
  // go on taking the words after it, and in "--env A=1 claude" the tool's name would become a
  // second variable.
  runApp
      ->add_option("--env", variables,
                   "a variable for the tool, may be repeated; without --tool-env the tool gets "
                   "only the variables given")
      ->type_name("NAME=VALUE")
      ->allow_extra_args(false);
  runApp->add_flag("--tool-env", run.toolEnvironment,
                   "start from this environment as a tool is to get it");
  runApp
      ->add_option("--input", run.input,
                   "the tool's standard input, read whole before the run (default: see above)")
      ->type_name("FILE|-");
  runApp->add_flag("--discard-errors", run.discardsErrors,
                   "throw away what the tool writes to standard error");
  runApp->add_flag("-q,--quiet", run.quiet,
                   "print nothing of velmora's own but errors: no run id, no elapsed time");
  runApp->add_flag("--show-id", run.showsId,
                   "print the run's id on standard error also when it is not a terminal");
  runApp->add_flag("--json", run.json,
                   "one JSON object per line for each piece of output and for the end");
  runApp->add_option("EXECUTABLE", run.command, "the tool, then its arguments")
      ->type_name("[ARG...]")
      ->required();
  // From the first operand on, nothing is read as an option of velmora's: in "run --json claude
  // --help", --json is velmora's and --help goes to claude.
  runApp->positionals_at_end();
  // The inner lambda holds a reference to `run`, not a copy: the timeout and the variables are
  // filled in after the parse and would otherwise be lost.
  runApp->callback([&] { chosen = [&] { return runCommand(run); }; });

  std::string cancelId;
  CLI::App* cancelApp =
      addCommand(app, "cancel", "asks the run ID to stop",
                 "Says so when no run has that id.\n\n" + exitStatus({0, 123, 125, 126}));
  cancelApp->add_option("ID", cancelId, "the run's id")->type_name("")->required();
  cancelApp->callback([&] { chosen = [&] { return cancelCommand(cancelId); }; });

  ReadOptions read;
  // Text again, turned into read.limit after the parse; when --limit is not given, the default in
  // ReadOptions stands.
  std::string readLimit;
  CLI::App* readApp =
      addCommand(app, "read", "prints a file's bytes: the first BYTES, or with --tail the last",
                 exitStatus({0, 123, 125, 126}));
  readApp->add_flag("--tail", read.tail, "the last bytes, not the first");
  readApp
      ->add_option("--limit", readLimit,
                   "at most this many (default: as much as one reply carries, 48 MiB)")
      ->type_name("BYTES");
  readApp->add_option("PATH", read.path, "the file")->type_name("")->required();
  readApp->callback([&] { chosen = [&] { return readCommand(read); }; });

  PathOptions listing;
  CLI::App* lsApp = addCommand(
      app, "ls", "lists a folder's entries",
      "Each entry as size, time and name, \"/\" after a folder and \"*\" after an executable;\n"
      "with --json one array of objects as 'velmora stat --json' prints them.\n\n" +
          exitStatus({0, 123, 125, 126}));
  lsApp->add_flag("--json", listing.json, "one JSON array");
  lsApp->add_option("PATH", listing.path, "the folder")->type_name("")->required();
  lsApp->callback([&] { chosen = [&] { return lsCommand(listing); }; });

  // The same type as `listing`, but an object of its own: both commands are registered whichever
  // one is used, each bound to its own variables.
  PathOptions facts;
  CLI::App* statApp = addCommand(
      app, "stat", "the facts of one item, a final symbolic link not followed",
      "With --json one object:\n"
      "  {\"name\":\"notes.txt\",\"isDirectory\":false,\"isExecutable\":false,\"size\":120,"
      "\"modified\":1714567890.5}\n"
      "with \"modified\" in seconds since 1970-01-01 UTC (left out when unknown).\n\n" +
          exitStatus({0, 123, 125, 126}));
  statApp->add_flag("--json", facts.json, "one JSON object");
  statApp->add_option("PATH", facts.path, "the item")->type_name("")->required();
  statApp->callback([&] { chosen = [&] { return statCommand(facts); }; });

  SendOptions send;
  std::string sendTimeout;
  CLI::App* sendApp =
      addCommand(app, "send", "sends one raw request document to the helper, prints the reply",
                 "A debugging aid: it never starts the helper and never repeats.\n"
                 "Example: velmora send '{\"hello\":{}}'\n\n" +
                     exitStatus({0, 120, 125}));
  sendApp->add_option("--timeout", sendTimeout, "how long to wait for the reply (default 30)")
      ->type_name("SECONDS");
  sendApp->add_option("JSON", send.document, "the request document (quote it)")
      ->type_name("")
      ->required();
  sendApp->callback([&] { chosen = [&] { return sendCommand(send); }; });

  GrantHomeOptions grant;
  // The footer takes its statuses from kGrantHomeExitStatus instead of exitStatus, so a change to
  // kStatuses does not show here.
  CLI::App* grantApp = addCommand(
      app, "grant-home", "asks for access to your home folder (sandboxed)",
      std::string("Asks you, in the desktop's folder chooser, to choose your home folder, so that\n"
                  "this sandboxed application may read it, and keeps the grant for later\n"
                  "launches.\n\n") +
          kGrantHomeExitStatus);
  grantApp
      ->add_option("--message", grant.message,
                   "the chooser's title (default: \"" + grantHomeDefaultMessage("HOME") + "\")")
      ->type_name("TEXT");
  grantApp
      ->add_option(
          "--prompt", grant.prompt,
          std::string("the chooser's accept button (default: \"") + kGrantHomeDefaultPrompt + "\")")
      ->type_name("TEXT");
  grantApp->callback([&] { chosen = [&] { return grantHomeCommand(grant); }; });

  // Not a registered command: the word counts as a request for help only when it stands alone.
  // With more words after it, it goes to the parser like any other argument.
  if (argc == 2 && std::string_view(argv[1]) == "help") {
    std::cout << app.help();
    return ExitCode::done;
  }

  // The words in their original order, which leftOver needs to tell what came after "--". argc
  // must be at least 1, as the program's name is skipped.
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const CLI::App* command = nullptr;
  const auto commandName = [&] { return command != nullptr ? command->get_name() : ""; };
  try {
    app.parse(argc, argv);
    const auto parsed = app.get_subcommands();
    if (!parsed.empty()) command = parsed.front();
  } catch (const CLI::CallForHelp& help) {
    // CLI11 signals --help and --version by exceptions that derive from ParseError too, so these
    // two clauses must stand before the general one. exit prints the text and gives status 0.
    return app.exit(help);
  } catch (const CLI::CallForVersion& version) {
    return app.exit(version);
  } catch (const CLI::ParseError& error) {
    const auto parsed = app.get_subcommands();
    if (!parsed.empty()) command = parsed.front();
    // Leftovers are reported ahead of the parser's own complaint, as they often explain it: in "ls
    // --jsn" an option is unknown and the path is missing, and the option is what gets named.
    if (auto problem = leftOver(app, true, arguments)) return usageError("", *problem);
    if (command != nullptr) {
      if (auto problem = leftOver(*command, false, arguments))
        return usageError(commandName(), *problem);
    }
    return usageError(commandName(), problemOf(error, command));
  }
  // Needed after a successful parse as well, because allow_extras keeps unknown words from failing
  // it. The top level goes first, so `velmora foo` is an unknown command rather than "no command
  // given".
  if (auto problem = leftOver(app, true, arguments)) return usageError("", *problem);
  if (command == nullptr || !chosen) return usageError("", "no command given");
  if (auto problem = leftOver(*command, false, arguments))
    return usageError(commandName(), *problem);

  // The values the options' types do not check.
  if (command == runApp) {
    // count tells an empty value that was given from no value at all: the first is refused by
    // secondsOf, the second leaves the default in run.timeout.
    if (!runTimeout.empty() || runApp->count("--timeout") > 0) {
      const auto seconds = secondsOf(runTimeout, 0, true, HUGE_VAL);
      if (!seconds) return usageError("run", "--timeout takes a positive number of seconds");
      run.timeout = *seconds;
    }
    for (const auto& entry : variables) {
      // Splits at the first '=': "A=b=c" gives the name "A" and the value "b=c", and "A=" an empty
      // value. "A" and "=b" are refused. Order and repeated names are kept.
      const auto equals = entry.find('=');
      if (equals == std::string::npos || equals == 0) {
        return usageError("run", "--env takes NAME=VALUE");
      }
      run.variables.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
    }
  } else if (command == readApp && readApp->count("--limit") > 0) {
    std::int64_t limit = 0;
    // from_chars takes no leading blanks or plus sign and reports a number too large for 64 bits
    // as an error instead of wrapping. It stops at the first character that is no digit, so "10k"
    // leaves `end` short and is refused; "-1" parses and falls to the last test.
    const auto [end, error] =
        std::from_chars(readLimit.data(), readLimit.data() + readLimit.size(), limit);
    if (readLimit.empty() || error != std::errc() || end != readLimit.data() + readLimit.size() ||
        limit < 0) {
      return usageError("read", "--limit takes a number of bytes, 0 or more");
    }
    read.limit = limit;
  } else if (command == sendApp && sendApp->count("--timeout") > 0) {
    const auto seconds = secondsOf(sendTimeout, 1, false, 86400);
    if (!seconds) return usageError("send", "--timeout takes a number of seconds from 1 to 86400");
    send.timeout = *seconds;
  }
  return chosen();
}

}  // namespace velmora
