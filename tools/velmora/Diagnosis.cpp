/*
 * Finds out why a request to the helper brought no result and words it for a person. One
 * examination per process sits in a function-local static that both the reason and the message
 * draw on, so the two agree. The refusesHere checks come before sending: on true they have already
 * told the person, and the caller must send nothing.
 */
#include "Diagnosis.h"

#include <iostream>

#include "VelmoraOutside/HelperClient.h"
#include "VelmoraOutside/HelperDiagnosis.h"
#include "VelmoraOutside/Outside.h"
#include "VelmoraOutside/helperside/TeamSignature.h"
#include "VelmoraOutside/messages/Utf8.h"

namespace velmora {

namespace {

const HelperDiagnosis& diagnosis() {
  // Examined on first use and kept, so later calls do not notice a helper whose state has changed
  // since.
  static const HelperDiagnosis found =
      Outside::isSandboxed() ? HelperDiagnoses::examine(HelperClient::shared(), /*starts=*/true)
                             : HelperDiagnosis{};
  return found;
}

}  // namespace

Nothing whyNothing() {
  return diagnosis().reason == HelperReason::served ? Nothing::refused : Nothing::noHelper;
}

std::string noHelperMessage() {
  return messageFor(diagnosis());
}

std::string messageFor(const HelperDiagnosis& found) {
  if (found.reason != HelperReason::refused || found.loaderVariable) return found.message();
  // The library cannot tell which signature the helper wants; this tool checks its own.
  if (!TeamSignature::isOnThisProgram()) return kNotSignedMessage;
  return found.message() +
         "; this velmora carries the team's signature as this build knows it, so the helper "
         "trusts another team or another anchor";
}

bool refusesHere(std::string_view what, std::string_view text) {
  // Text that the replacement leaves unchanged was already well-formed.
  if (!Outside::isSandboxed() || Utf8::replacingIllFormed(text) == text) return false;
  std::cerr << "velmora: " << what
            << " is not UTF-8 text, which no request to the helper carries unchanged; nothing "
               "was sent\n";
  return true;
}

bool refusesHere(const HelperRun& run) {
  if (!Outside::isSandboxed()) return false;
  HelperRun texts = run;
  // Cleared in the copy only; the caller's run keeps its input. The encoding below serves purely
  // as a test.
  texts.input.reset();  // bytes, which travel whatever they hold
  if (texts.encode()) return false;
  std::cerr << "velmora: the run's tool, arguments, folder, environment or id hold text that is "
               "not UTF-8, which no request to the helper carries unchanged; nothing was sent\n";
  return true;
}

}  // namespace velmora
