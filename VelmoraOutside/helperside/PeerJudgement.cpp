/*
 * Judges a connected peer in two stages. The first runs the checks that need no hashing and keeps
 * the process and its open program file; the second judges the signature read through that same
 * descriptor, recalled or fresh, by one shared rule.
 */
#include "VelmoraOutside/helperside/PeerJudgement.h"

#include <sys/stat.h>

#include "VelmoraOutside/helperside/TeamSignature.h"

namespace velmora {

std::optional<PeerJudgement> PeerJudgement::examine(int socketFd) {
  // Later steps dereference the requirement without checking it, so no judgement may exist without
  // one.
  if (!TeamSignature::requirement()) return std::nullopt;
  auto peer = PeerProcess::ofSocket(socketFd);
  if (!peer) return std::nullopt;
  UniqueFd program = peer->openProgram();
  if (!program) return std::nullopt;
  auto traced = peer->isTraced();
  if (traced != false) return std::nullopt;
  struct stat facts {};
  if (::fstat(program.get(), &facts) != 0) return std::nullopt;
  auto redirected = peer->startedWithLoaderVariables(facts);
  if (redirected != false) return std::nullopt;
  if (!peer->mapsOnlyTrustedCode(facts)) return std::nullopt;
  return PeerJudgement(std::move(*peer), std::move(program));
}

std::optional<bool> PeerJudgement::recalledOutcome() const {
  auto known = TeamSignature::recall(program_.get());
  // A remembered failure is known but has no code: it gives false, not an absent result that would
  // ask for fresh verification.
  if (!known.known) return std::nullopt;
  return outcome(known.code);
}

bool PeerJudgement::verifiedOutcome() const {
  return outcome(TeamSignature::verify(program_.get()));
}

bool PeerJudgement::outcome(const std::optional<CodeSignature::SignedCode>& code) const {
  // The process is asked last, so that nothing judged before belongs to one that ended
  // meanwhile.
  return code && TeamSignature::requirement()->isSatisfiedBy(*code) && peer_.isAlive();
}

}  // namespace velmora
