#include "GrantHomeCommand.h"

#include <iostream>
#include <string_view>

#include "VelmoraOutside/BuildSettings.h"
#include "VelmoraOutside/HomeAccess.h"
#include "VelmoraOutside/Outside.h"
#include "VelmoraOutside/platform/UserDefaults.h"

namespace velmora {

namespace {

// Exit statuses; 0, 3 and 4 mean that the home folder may be read afterwards.
constexpr int kGranted = 0;
constexpr int kUsage = 2;
constexpr int kAlreadyGranted = 3;
constexpr int kNotSandboxed = 4;
constexpr int kCancelled = 5;
constexpr int kWrongFolder = 6;
constexpr int kNoChooser = 7;
constexpr int kNotAccessible = 8;
constexpr int kNotKept = 9;

constexpr std::string_view kDefaultPrompt = "Grant Access";

std::string defaultMessage(const std::string& home) {
  return "Choose your home folder (" + home + ") to let Velmora read your files";
}

void printUsage(std::ostream& out) {
  out << "usage: velmora grant-home [--message TEXT] [--prompt TEXT]\n"
         "  Asks you, in the desktop's folder chooser, to choose your home folder, so that\n"
         "  this sandboxed application may read it, and keeps the grant for later launches.\n"
         "  --message TEXT  the chooser's title (default: \""
      << defaultMessage("HOME")
      << "\")\n"
         "  --prompt TEXT   the chooser's accept button (default: \""
      << kDefaultPrompt
      << "\")\n"
         "  Exit status:\n"
         "    0  granted\n"
         "    3  already granted (restored from an earlier grant)\n"
         "    4  not sandboxed: nothing to grant\n"
         "    5  cancelled\n"
         "    6  wrong folder chosen\n"
         "    7  no folder chooser on this desktop\n"
         "    8  the home folder was chosen but cannot be opened here\n"
         "    9  granted, but the grant could not be stored: the next launch asks again\n"
         "    2  bad command line\n"
         "    74 standard output could not be written\n"
         "  The home folder may be read after 0, 3 and 4.\n";
}

int usage(std::string_view problem) {
  std::cerr << "velmora: " << problem << "\n";
  printUsage(std::cerr);
  return kUsage;
}

}  // namespace

int grantHomeCommand(const std::vector<std::string>& arguments) {
  const std::string home = Outside::home();
  std::string message = defaultMessage(home);
  std::string prompt(kDefaultPrompt);
  for (std::size_t i = 0; i < arguments.size(); i += 2) {
    const std::string& option = arguments[i];
    if (option == "-h" || option == "--help") {
      printUsage(std::cout);
      return 0;
    }
    if (option != "--message" && option != "--prompt") {
      return usage("grant-home does not take '" + option + "'");
    }
    if (i + 1 >= arguments.size()) return usage(option + " needs a text");
    (option == "--message" ? message : prompt) = arguments[i + 1];
  }

  UserDefaults defaults(UserDefaults::fileFor(VelmoraBuild::appBundleID));
  HomeAccess::restore(defaults);
  switch (HomeAccess::requestTellingOutcome(message, prompt, defaults)) {
    case HomeAccess::Outcome::granted:
      std::cout << "granted: this application may now read your home folder " << home
                << "; the grant is kept for later launches\n";
      return kGranted;
    case HomeAccess::Outcome::alreadyGranted:
      std::cout << "already granted: this application may read your home folder " << home << "\n";
      return kAlreadyGranted;
    case HomeAccess::Outcome::notSandboxed:
      std::cout << "not sandboxed: this program reads your home folder " << home
                << " as it is; there is nothing to grant\n";
      return kNotSandboxed;
    case HomeAccess::Outcome::cancelled:
      std::cerr << "cancelled: no folder was chosen; nothing was stored\n";
      return kCancelled;
    case HomeAccess::Outcome::wrongFolder:
      std::cerr << "wrong folder chosen: choose your home folder " << home
                << " itself (not a folder inside or above it, nor a link to it); nothing was "
                   "stored\n";
      return kWrongFolder;
    case HomeAccess::Outcome::noChooser:
      std::cerr << "no folder chooser on this desktop: xdg-desktop-portal does not answer on the "
                   "session bus; nothing was stored\n";
      return kNoChooser;
    case HomeAccess::Outcome::notKept:
      std::cerr << "not kept: access was given, but the grant could not be stored in "
                << defaults.file()
                << " (a link there or beside it, or it cannot be written); the next launch asks "
                   "again\n";
      return kNotKept;
    case HomeAccess::Outcome::notAccessible:
      std::cerr << "not accessible: your home folder " << home
                << " was chosen but cannot be opened from here; nothing was stored\n";
      return kNotAccessible;
  }
  return kNotAccessible;
}

}  // namespace velmora
