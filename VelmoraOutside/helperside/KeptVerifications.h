// KeptVerifications: the successful verifications of program files that a helper keeps in a
// private folder for its own later starts, so that a helper started again (after its idle exit,
// by the next request) answers a program it verified before without hashing the program's file
// or making its cryptographic library ready first.
//
// A kept verification counts only for the very same program file (device, inode, size,
// modification and change times), only for a helper started from the very same helper program
// file that kept it (which holds the anchors and the requirement it was checked against), and
// only while the chain it found stays valid: what SignatureCache remembers within one process,
// carried over to the next. The folder must be one that no application sandbox can reach (the
// user's runtime folder is one: neither flatpak nor the container sandbox shows it to an
// application): whoever can write in it can make the helper trust any program.
//
//   auto kept = KeptVerifications::open(folderPath, *FileSystem::identityOf(ownProgram));
//   if (auto code = kept->recall(identity)) ...       // a signer kept by an earlier start
//   kept->keep(identity, *freshlyVerified);
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "VelmoraOutside/helperside/CodeSignature.h"
#include "VelmoraOutside/platform/FileSystem.h"
#include "VelmoraOutside/platform/Locked.h"
#include "VelmoraOutside/platform/UniqueFd.h"

namespace velmora {

class KeptVerifications {
 public:
  // At most this many program files are kept; more drop the lapsed ones, then all.
  static constexpr std::size_t capacity = 64;
  // The name of the file they are kept in, in the folder.
  static constexpr const char* fileName = "kept-verifications.json";

  // The helper's folder in the user's runtime folder `runtimeFolder`: named after the helper's
  // bundle id, beside the folders flatpak makes there.
  static std::string folderIn(const std::string& runtimeFolder);

  // The verifications kept in the folder at `folderPath` (made when missing, as
  // PrivateFolder::open makes it) by a helper started from the program file `helper`, read once
  // now; anything else in the file is ignored. Null when the folder cannot be used
  // (PrivateFolder::open refused it).
  static std::unique_ptr<KeptVerifications> open(const std::string& folderPath,
                                                 const FileSystem::FileIdentity& helper);

  // The signer kept for the program file `program`, while its chain stays valid; absent
  // otherwise. Quick; safe to call from several threads at once.
  std::optional<CodeSignature::SignedCode> recall(const FileSystem::FileIdentity& program);

  // Whether nothing is kept.
  bool empty();

  // Keeps `code`, a verification whose chain reached the anchors, for `program`, and replaces
  // the file at once with all that is kept. Safe to call from several threads at once.
  void keep(const FileSystem::FileIdentity& program, const CodeSignature::SignedCode& code);

  KeptVerifications(UniqueFd folder, const FileSystem::FileIdentity& helper,
                    std::map<FileSystem::FileIdentity, CodeSignature::SignedCode> kept)
      : folder_(std::move(folder)), helper_(helper), kept_(std::move(kept)) {}

 private:
  const UniqueFd folder_;
  const FileSystem::FileIdentity helper_;
  Locked<std::map<FileSystem::FileIdentity, CodeSignature::SignedCode>> kept_;
};

}  // namespace velmora
