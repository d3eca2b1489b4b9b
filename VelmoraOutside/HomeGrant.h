// HomeGrant: this process's grant of access to the user's home folder: the steps that ask the
// user for it once through a folder chooser, keep it as a bookmark in the user defaults, and
// restore it at a later launch without asking. HomeAccess holds the process's one HomeGrant;
// a test makes its own, for a home folder and a sandbox state of its choosing.
//
//   HomeGrant grant(true, [] { return std::string("/home/me"); });
//   grant.restore(defaults);
//   if (!grant.isGranted()) grant.request("Choose your home folder", "Grant", defaults, chooser);
//
// Any thread may call any member. restore and request take turns: a request waits for one that
// runs (and its dialog) to end, and then finds the grant given. isGranted never waits.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "VelmoraOutside/platform/FolderChooser.h"
#include "VelmoraOutside/platform/UserDefaults.h"

namespace velmora {

class HomeGrant {
 public:
  // What a request came to.
  enum class Outcome {
    granted,         // the user chose the home folder: access started and the bookmark stored
    alreadyGranted,  // access had been given before in this process: nothing asked
    notSandboxed,    // nothing to grant: nothing asked, nothing stored
    noChooser,       // there is no folder chooser to ask: nothing stored
    cancelled,       // the user closed the chooser without choosing a folder: nothing stored
    wrongFolder,     // the user chose another folder than the home folder: nothing stored
    notAccessible,   // the home folder was chosen but could not be bookmarked or opened
    notKept,  // access started, but the bookmark could not be stored: a later launch asks again
  };

  // The key in the user defaults under which the home folder's bookmark is kept.
  static constexpr const char* kBookmarkKey = "homeAccessBookmark";

  // A grant not yet given, in a process that is `sandboxed` or not, whose home folder `home`
  // tells each time one is needed.
  HomeGrant(bool sandboxed, std::function<std::string()> home);

  // True when the process is not sandboxed or access has been given.
  bool isGranted() const;

  // Gives access from the bookmark stored in `defaults` when it resolves to the home folder and
  // that folder can be opened; a stale bookmark is then replaced by a fresh one. Does nothing
  // (and touches no defaults) when the process is not sandboxed or access is given already.
  // Every failure leaves access not given and the stored bytes as they are.
  // What it came to: whether access is given after it, and whether a stale bookmark it gave
  // access from could not be replaced by a fresh one (a later launch may then ask again).
  enum class Restored { notGranted, granted, grantedNotKept };
  Restored restore(UserDefaults& defaults);

  // Asks the user, through `chooser`, to choose the home folder, showing `message` and `prompt`,
  // starting in the home folder, unless the process is not sandboxed or access is given already
  // (then nothing is shown). When the home folder is chosen, it is bookmarked, opened and its
  // bookmark stored in `defaults`; when storing fails, access is given all the same and the
  // outcome is notKept. Access is available afterwards exactly when the outcome is granted,
  // notKept, alreadyGranted or notSandboxed. The chooser belongs to `parentWindow`
  // (FolderChooser::Settings::parentWindow), or to no window when it is empty.
  Outcome request(const std::string& message, const std::string& prompt, UserDefaults& defaults,
                  FolderChooser& chooser, const std::string& parentWindow = "");

  // Whether `path`, with empty, "." and ".." components removed, is exactly `home`: no link
  // resolved, no letter case folded, so a parent, a subfolder or a link to `home` is not.
  static bool isHome(std::string_view path, std::string_view home);

 private:
  const bool sandboxed_;
  const std::function<std::string()> home_;
  std::atomic<bool> granted_{false};  // turns true at most once, never back
  std::mutex steps_;                  // held by restore and request while they run
};

}  // namespace velmora
