// HomeAccess: the sandboxed application's access to the user's real home folder. The user
// grants it once by choosing the home folder in the desktop's folder chooser; the grant is kept
// as a bookmark under "homeAccessBookmark" in the user defaults the caller passes, and restored
// at later launches without asking again. In a process that is not sandboxed there is nothing
// to grant: every member reports success and does nothing.
//
//   UserDefaults defaults(UserDefaults::fileFor(VelmoraBuild::appBundleID));
//   HomeAccess::restore(defaults);  // at launch
//   if (!HomeAccess::isGranted()) {
//     HomeAccess::request("Choose your home folder to let Velmora read it", "Grant Access",
//                         defaults);
//   }
//
// The home folder is Outside::home() and the sandbox state Outside::isSandboxed(). Any thread
// may call any member; see HomeGrant for how calls at once behave.
#pragma once

#include <string>

#include "VelmoraOutside/HomeGrant.h"
#include "VelmoraOutside/platform/UserDefaults.h"

namespace velmora {

namespace HomeAccess {

using Outcome = HomeGrant::Outcome;

// True when the process is not sandboxed or access to the home folder has been given.
bool isGranted();

// Gives access from the stored bookmark when it still names the home folder (replacing it when
// it is stale). Does nothing when not sandboxed or already granted; every failure is silent.
void restore(UserDefaults& defaults);

// The same restore, telling what it came to (HomeGrant::restore), for a caller that tells the
// user.
HomeGrant::Restored restoreTellingOutcome(UserDefaults& defaults);

// Asks the user, in the desktop's folder chooser titled `message` with the accept button
// `prompt`, to choose the home folder, and on success keeps the grant in `defaults`. True when
// access is available afterwards. Blocks the calling thread until the user closes the chooser.
bool request(const std::string& message, const std::string& prompt, UserDefaults& defaults);

// The same request, telling what it came to, for a caller that tells the user; the chooser
// belongs to the application window `parentWindow` (as the desktop portals name one: "x11:<id in
// hexadecimal>" or "wayland:<exported handle>"), or to none when it is empty.
Outcome requestTellingOutcome(const std::string& message, const std::string& prompt,
                              UserDefaults& defaults, const std::string& parentWindow = "");

}  // namespace HomeAccess

}  // namespace velmora
