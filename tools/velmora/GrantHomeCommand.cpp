/*
 * Obtains read access to the home folder and reports the outcome as one message and one exit
 * status. It first tries to restore an earlier grant, and asks for a new one unless that restore
 * gave access it could not store. Both steps work on the same UserDefaults object, whose file the
 * messages name when storing fails. Outcomes 0, 3 and 4 are reported on standard output, the
 * others on standard error.
 */
#include "GrantHomeCommand.h"

#include <iostream>

#include "VelmoraOutside/BuildSettings.h"
#include "VelmoraOutside/HomeAccess.h"
#include "VelmoraOutside/Outside.h"
#include "VelmoraOutside/platform/UserDefaults.h"

namespace velmora {

namespace {

// Exit statuses (kGrantHomeExitStatus); 0, 3 and 4 mean that the home folder may be read
// afterwards.
constexpr int kGranted = 0;
constexpr int kAlreadyGranted = 3;
constexpr int kNotSandboxed = 4;
constexpr int kCancelled = 5;
constexpr int kWrongFolder = 6;
constexpr int kNoChooser = 7;
constexpr int kNotAccessible = 8;
// Shared by two paths: a restored grant whose renewal could not be stored, and newly given access
// whose grant could not be. In both, a later launch may have to ask again.
constexpr int kNotKept = 9;

}  // namespace

std::string grantHomeDefaultMessage(const std::string& home) {
  return "Choose your home folder (" + home + ") to let Velmora read your files";
}

int grantHomeCommand(const GrantHomeOptions& options) {
  const std::string home = Outside::home();
  // Only an absent option brings in the default; a message given as empty text is used as it is.
  // The same holds for the prompt.
  const std::string message = options.message.value_or(grantHomeDefaultMessage(home));
  const std::string prompt = options.prompt.value_or(kGrantHomeDefaultPrompt);

  UserDefaults defaults(UserDefaults::fileFor(VelmoraBuild::appBundleID));
  // Must come before the request. Only this outcome ends the command here, because access already
  // works and choosing again is not needed for now; every other outcome, failed restores included,
  // goes on to the request below.
  if (HomeAccess::restoreTellingOutcome(defaults) == HomeGrant::Restored::grantedNotKept) {
    std::cerr << "not kept: your home folder " << home
              << " may be read now, but the renewal of its grant could not be stored in "
              << defaults.file()
              << " (a link there or beside it, or it cannot be written); a later launch may ask "
                 "again\n";
    return kNotKept;
  }
  // Each case returns, so none falls into the next. Without a default label, compilers can warn
  // when an Outcome is added and not handled here.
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
  // Reached only by a value that matches no case; it counts as failure, so a caller never takes it
  // for access.
  return kNotAccessible;
}

}  // namespace velmora
