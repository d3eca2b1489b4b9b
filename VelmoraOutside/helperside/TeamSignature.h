// TeamSignature: the product team's signature on program files: the team's signing
// requirement, the process-wide memory of program files verified against the anchors built
// into this program, and whether the program running in this process carries the signature.
//
//   if (!TeamSignature::isOnThisProgram()) {
//     // a helper that checks its peers serves nothing this program asks
//   }
#pragma once

#include <optional>

#include "VelmoraOutside/helperside/SignatureCache.h"
#include "VelmoraOutside/helperside/SigningRequirement.h"

namespace velmora {

namespace TeamSignature {

// The requirement for the build's team (SigningRequirement::forTeam of VelmoraBuild::teamID),
// parsed once; absent only when the build's team cannot form one.
const std::optional<SigningRequirement>& requirement();

// The verifications of program files this process has made, shared by all its checks.
SignatureCache& verifications();

// True when the file open at `programFd` is validly signed by the team: its signature
// matches its bytes, its signer's chain leads to the anchors built into this program, and it
// satisfies requirement(). May wait for another verification under way (SignatureCache).
bool isOn(int programFd);

// isOn for the program file this process runs.
bool isOnThisProgram();

}  // namespace TeamSignature

}  // namespace velmora
