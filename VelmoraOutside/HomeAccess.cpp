/*
 * Forwards each call to one HomeGrant shared by the whole process, so that all callers see the
 * same grant and take turns on its lock.
 */
#include "VelmoraOutside/HomeAccess.h"

#include "VelmoraOutside/Outside.h"
#include "VelmoraOutside/platform/FolderChooser.h"
#include "VelmoraOutside/platform/NeverDestroyed.h"

namespace velmora {

namespace HomeAccess {

namespace {

// Built at first use. The sandbox state is read once, then; home is handed over as a function and
// looked up when needed.
HomeGrant& processGrant() {
  // Never destroyed: it may be asked while the process exits.
  static NeverDestroyed<HomeGrant> grant(Outside::isSandboxed(), &Outside::home);
  return *grant;
}

}  // namespace

bool isGranted() {
  return processGrant().isGranted();
}

void restore(UserDefaults& defaults) {
  processGrant().restore(defaults);
}

HomeGrant::Restored restoreTellingOutcome(UserDefaults& defaults) {
  return processGrant().restore(defaults);
}

bool request(const std::string& message, const std::string& prompt, UserDefaults& defaults) {
  switch (requestTellingOutcome(message, prompt, defaults)) {
    case Outcome::granted:
    // Counts as success: access works for this process, though the bookmark was not stored.
    case Outcome::notKept:
    case Outcome::alreadyGranted:
    case Outcome::notSandboxed:
      return true;
    default:
      return false;
  }
}

Outcome requestTellingOutcome(const std::string& message, const std::string& prompt,
                              UserDefaults& defaults, const std::string& parentWindow) {
  return processGrant().request(message, prompt, defaults, FolderChooser::desktop(), parentWindow);
}

}  // namespace HomeAccess

}  // namespace velmora
