#include "VelmoraOutside/helperside/TeamSignature.h"

#include <atomic>

#include "VelmoraOutside/BuildSettings.h"
#include "VelmoraOutside/helperside/KeptVerifications.h"
#include "VelmoraOutside/helperside/TrustAnchors.h"
#include "VelmoraOutside/platform/NeverDestroyed.h"
#include "VelmoraOutside/platform/PeerProcess.h"

namespace velmora {

namespace TeamSignature {

const std::optional<SigningRequirement>& requirement() {
  // Never destroyed: connection tasks may still be checking peers while the process exits.
  static const NeverDestroyed<std::optional<SigningRequirement>> made(
      SigningRequirement::parse(SigningRequirement::forTeam(VelmoraBuild::teamID)));
  return *made;
}

SignatureCache& verifications() {
  // Never destroyed, for the same reason.
  static NeverDestroyed<SignatureCache> cache;
  return *cache;
}

namespace {

// Set at most once, before any verification; never destroyed (connection tasks may still be
// checking peers while the process exits).
std::atomic<KeptVerifications*> kept{nullptr};

}  // namespace

bool keepVerificationsIn(const std::string& folderPath) {
  UniqueFd self = PeerProcess::openOwnProgram();
  const auto identity = self ? FileSystem::identityOf(self.get()) : std::nullopt;
  if (!identity) return false;
  auto opened = KeptVerifications::open(folderPath, *identity);
  if (!opened) return false;
  const bool knowsPrograms = !opened->empty();
  kept.store(opened.release(), std::memory_order_release);
  return knowsPrograms;
}

SignatureCache::Recollection recall(int programFd) {
  // Kept verifications need nothing of the cryptographic library: a helper started again
  // answers the programs it knows before the library is ready.
  if (KeptVerifications* keeper = kept.load(std::memory_order_acquire)) {
    if (const auto identity = FileSystem::identityOf(programFd)) {
      if (auto code = keeper->recall(*identity)) return {true, std::move(code)};
    }
  }
  const auto& anchors = TrustAnchors::embedded();
  if (!anchors) return {true, std::nullopt};
  return verifications().recall(programFd, *anchors);
}

std::optional<CodeSignature::SignedCode> verify(int programFd) {
  const auto& anchors = TrustAnchors::embedded();
  if (!anchors) return std::nullopt;
  KeptVerifications* keeper = kept.load(std::memory_order_acquire);
  const auto before = keeper ? FileSystem::identityOf(programFd) : std::nullopt;
  auto code = verifications().verify(programFd, *anchors);
  // Kept only under the identity the file had throughout: one that changed meanwhile may not
  // be the file that was verified.
  if (code && before && FileSystem::identityOf(programFd) == before) keeper->keep(*before, *code);
  return code;
}

bool isOn(int programFd) {
  const auto& anchors = TrustAnchors::embedded();
  const auto& team = requirement();
  if (!anchors || !team) return false;
  auto code = verifications().verify(programFd, *anchors);
  return code && team->isSatisfiedBy(*code);
}

bool isOnThisProgram() {
  UniqueFd self = PeerProcess::openOwnProgram();
  return self && isOn(self.get());
}

}  // namespace TeamSignature

}  // namespace velmora
