/*
 * Gives access to the home folder either from a stored bookmark or by asking the user. Both ways
 * hold steps_ from start to end, check that the folder is home, start access and only then set
 * granted_. isGranted reads that flag without the lock, so it can answer while a chooser is open.
 */
#include "VelmoraOutside/HomeGrant.h"

#include <optional>
#include <utility>

#include "VelmoraOutside/platform/Bookmark.h"
#include "VelmoraOutside/platform/Path.h"

namespace velmora {

HomeGrant::HomeGrant(bool sandboxed, std::function<std::string()> home)
    : sandboxed_(sandboxed), home_(std::move(home)) {}

bool HomeGrant::isGranted() const {
  return !sandboxed_ || granted_.load();
}

bool HomeGrant::isHome(std::string_view path, std::string_view home) {
  // For home "/home/me", "/home/./me/" matches and the relative "home/me" does not. home is
  // compared as it stands, so it must already be in standardized form.
  return !path.empty() && path.front() == '/' && Path::standardized(path) == home;
}

HomeGrant::Restored HomeGrant::restore(UserDefaults& defaults) {
  if (!sandboxed_) return Restored::granted;
  std::lock_guard steps(steps_);
  // Read under the lock, since a call that held it before may have given access.
  if (granted_.load()) return Restored::granted;
  const std::optional<Bytes> stored = defaults.data(kBookmarkKey);
  if (!stored) return Restored::notGranted;
  const auto resolved = Bookmark::resolve(*stored);
  // Checked before access starts, so a bookmark that now leads elsewhere opens nothing.
  if (!resolved || !isHome(resolved->path, home_())) return Restored::notGranted;
  if (!Bookmark::startAccessing(resolved->path)) return Restored::notGranted;
  // Set before the stale bookmark is replaced: a failure there changes the outcome, not the
  // access.
  granted_.store(true);
  if (!resolved->isStale) return Restored::granted;
  const auto fresh = Bookmark::make(resolved->path);
  return fresh && defaults.setData(kBookmarkKey, *fresh) ? Restored::granted
                                                         : Restored::grantedNotKept;
}

HomeGrant::Outcome HomeGrant::request(const std::string& message, const std::string& prompt,
                                      UserDefaults& defaults, FolderChooser& chooser,
                                      const std::string& parentWindow) {
  if (!sandboxed_) return Outcome::notSandboxed;
  std::lock_guard steps(steps_);
  if (granted_.load()) return Outcome::alreadyGranted;
  // Looked up once, so the folder the chooser starts in is the one the choice is compared with.
  const std::string home = home_();
  const FolderChooser::Choice choice = chooser.choose(
      {.message = message, .prompt = prompt, .startFolder = home, .parentWindow = parentWindow});
  switch (choice.answer) {
    case FolderChooser::Answer::unavailable:
      return Outcome::noChooser;
    case FolderChooser::Answer::cancelled:
      return Outcome::cancelled;
    case FolderChooser::Answer::chosen:
      break;
  }
  if (!choice.folder) return Outcome::cancelled;
  if (!isHome(*choice.folder, home)) return Outcome::wrongFolder;
  const auto bookmark = Bookmark::make(*choice.folder);
  // Nothing has been stored yet, so this failure leaves the defaults untouched.
  if (!bookmark || !Bookmark::startAccessing(*choice.folder)) return Outcome::notAccessible;
  const bool kept = defaults.setData(kBookmarkKey, *bookmark);
  granted_.store(true);
  return kept ? Outcome::granted : Outcome::notKept;
}

}  // namespace velmora
