// PeerJudgement: the judgement of PeerCheck::isTrustedNow in its steps, so that a caller can
// choose where its one slow step runs: a fresh verification of the peer's program file, which
// hashes the whole file.
//
//   auto judgement = PeerJudgement::examine(fd);
//   if (!judgement) return false;
//   if (auto outcome = judgement->recalledOutcome()) return *outcome;  // the usual case
//   return judgement->verifiedOutcome();  // hashes the program file; may wait its turn
//
// Every outcome is about the process that made the connection, at the time of the step that
// gives it (PeerProcess).
#pragma once

#include <optional>

#include "VelmoraOutside/helperside/CodeSignature.h"
#include "VelmoraOutside/platform/PeerProcess.h"
#include "VelmoraOutside/platform/UniqueFd.h"

namespace velmora {

class PeerJudgement {
 public:
  // Examines the process at the other end of the connected Unix socket `socketFd`: it is held
  // so that no other process can stand in for it, its program file is opened, it is not
  // traced, it was started with none of PeerProcess::loaderVariables, and nothing but its
  // program's and the system's code can run in it (PeerProcess::mapsOnlyTrustedCode). Absent
  // when any of that fails or cannot be told. Quick: reads nothing of the program file.
  static std::optional<PeerJudgement> examine(int socketFd);

  // The outcome when the verification of the program file is known without reading it
  // (TeamSignature::recall: remembered by this process, or kept by an earlier start of the
  // helper); absent when the file has to be verified afresh. Quick.
  std::optional<bool> recalledOutcome() const;

  // The outcome, verifying the program file afresh when it is not remembered: as slow as
  // hashing the file, and waits while another verification of this process is under way.
  bool verifiedOutcome() const;

 private:
  PeerJudgement(PeerProcess peer, UniqueFd program)
      : peer_(std::move(peer)), program_(std::move(program)) {}

  // True when `code` satisfies the team's requirement and the process still runs.
  bool outcome(const std::optional<CodeSignature::SignedCode>& code) const;

  PeerProcess peer_;
  UniqueFd program_;
};

}  // namespace velmora
