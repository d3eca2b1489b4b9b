// TeamSignature: the product team's signature on program files: the team's signing
// requirement, the process-wide memory of program files verified against the anchors built
// into this program (and, in the helper, the verifications it keeps for its later starts), and
// whether the program running in this process carries the signature.
//
//   if (!TeamSignature::isOnThisProgram()) {
//     // a helper that checks its peers serves nothing this program asks
//   }
#pragma once

#include <optional>
#include <string>

#include "VelmoraOutside/helperside/SignatureCache.h"
#include "VelmoraOutside/helperside/SigningRequirement.h"

namespace velmora {

namespace TeamSignature {

// The requirement for the build's team (SigningRequirement::forTeam of VelmoraBuild::teamID),
// parsed once; absent only when the build's team cannot form one.
const std::optional<SigningRequirement>& requirement();

// The verifications of program files this process has made, shared by all its checks.
SignatureCache& verifications();

// From now on, also keeps this process's successful verifications (verify()) in the private
// folder at `folderPath` for later processes started from this same program file, and answers
// recall() from those that earlier ones kept there (KeptVerifications). Call once, before any
// verification, and only in a program whose folder no application sandbox can reach. True
// when earlier processes kept verifications there that this one can answer from; false when
// they kept none, and also when the folder cannot be used or this program's own file cannot be
// told (then nothing is kept or recalled from any folder).
bool keepVerificationsIn(const std::string& folderPath);

// What is known, without reading the file, of the program file open at `programFd`: its
// verification remembered by this process (verifications()) or kept by an earlier one
// (keepVerificationsIn). Quick.
SignatureCache::Recollection recall(int programFd);

// The signer of the program file open at `programFd` when its signature matches its bytes and
// its signer's chain leads to the anchors built into this program (verifications(): may hash
// the file, or wait for another verification under way); absent otherwise. A success is also
// kept for later processes when keepVerificationsIn took effect.
std::optional<CodeSignature::SignedCode> verify(int programFd);

// True when the file open at `programFd` is validly signed by the team: its signature
// matches its bytes, its signer's chain leads to the anchors built into this program, and it
// satisfies requirement(). May wait for another verification under way (SignatureCache).
bool isOn(int programFd);

// isOn for the program file this process runs.
bool isOnThisProgram();

}  // namespace TeamSignature

}  // namespace velmora
