#include "VelmoraOutside/helperside/TeamSignature.h"

#include "VelmoraOutside/BuildSettings.h"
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
