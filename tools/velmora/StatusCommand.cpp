// velmora status: what this process is to Velmora, where the helper is, whether requests can be
// served, and where each allowed tool is on the host. It never starts the helper.
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include "Await.h"
#include "Commands.h"
#include "Diagnosis.h"
#include "ExitCodes.h"
#include "VelmoraOutside/BuildSettings.h"
#include "VelmoraOutside/HelperClient.h"
#include "VelmoraOutside/HelperDiagnosis.h"
#include "VelmoraOutside/HomeAccess.h"
#include "VelmoraOutside/Outside.h"
#include "VelmoraOutside/helperside/TeamSignature.h"
#include "VelmoraOutside/helperwork/HelperPolicy.h"
#include "VelmoraOutside/messages/HelperWire.h"
#include "VelmoraOutside/platform/UserDefaults.h"

namespace velmora {

namespace {

// Prints one line with its value aligned: "socket:" has 7 characters and is padded to 19, so its
// value starts in column 20. A label of 18 or more characters, colon counted, is followed by a
// single space instead.
void show(std::string_view what, const std::string& value) {
  std::string label(what);
  label += ':';
  label.resize(std::max<std::size_t>(label.size() + 1, 19), ' ');
  std::cout << label << value << "\n";
}

// The helper may first have to learn the login PATH from the login shell.
constexpr double kToolPathsSeconds = 15;

}  // namespace

// Prints its lines from top to bottom as the facts are found. The branch on sandboxed settles
// three things used later: served for the exit status, and hostPaths or else whyNoPaths for the
// tool lines at the end.
int statusCommand() {
  const bool sandboxed = Outside::isSandboxed();
  const bool signedByTeam = TeamSignature::isOnThisProgram();
  const std::string socket = HelperClient::shared().socketPath();
  show("sandboxed", sandboxed ? "yes" : "no");
  show("real home", Outside::home());
  // A path of exactly maxPathBytes still fits; only a longer one is marked.
  show("socket", socket + " (" + std::to_string(socket.size()) + " of " +
                     std::to_string(HelperWire::maxPathBytes) + " bytes" +
                     (socket.size() > HelperWire::maxPathBytes ? ": too long)" : ")"));

  // Only the last branch below, where no helper can serve this process, clears this. A missing
  // tool or home access that is not granted leaves the exit status at done.
  bool served = true;
  std::optional<std::map<std::string, std::string>> hostPaths;
  std::string whyNoPaths;
  if (!sandboxed) {
    hostPaths = awaitHere(Outside::toolPaths());
    show("helper installed", "not needed: requests are served in this process");
    show("helper available", "yes, in this process");
  } else {
    // Found without starting the helper: a status never changes what it reports on.
    const HelperDiagnosis found = HelperDiagnoses::examine(HelperClient::shared(), false);
    // Any other reason counts as installed, even one for which the helper is then shown as not
    // available.
    const bool registered =
        found.reason != HelperReason::noSessionBus && found.reason != HelperReason::notRegistered;
    show("helper installed",
         found.reason == HelperReason::noSessionBus ? "unknown: no session bus to ask"
         : registered                               ? "yes"
                      : "no (get it from " + VelmoraBuild::downloadPage() + ")");
    if (found.reason == HelperReason::served) {
      show("helper available", "yes, version " + found.version.value_or("unknown"));
      // Asked only of a helper already found serving, so the question starts nothing.
      const auto tools =
          HelperClient::shared().sendNow(HelperRequest{HelperRequest::Tools{}}, kToolPathsSeconds);
      // Without this answer hostPaths stays empty, and the reason set next is shown for every
      // tool.
      if (tools && tools->tools) hostPaths = *tools->tools;
      whyNoPaths = "not known: this helper does not tell where the tools are";
    } else if (found.reason == HelperReason::startsOnRequest && signedByTeam) {
      // A helper that is not running but can be started counts as available, so the exit status is
      // still done.
      show("helper available",
           "on request: not running now; the session bus starts it with the first request");
      whyNoPaths = "not known until the helper runs";
    } else {
      served = false;
      // startsOnRequest gets here only when this program lacks the team's signature, so that is
      // named as the obstacle.
      show("helper available", "no: " + (found.reason == HelperReason::startsOnRequest
                                             ? "this velmora is not signed by the team, and the "
                                               "helper serves only programs that are"
                                             : messageFor(found)));
      whyNoPaths = "not known: no helper";
    }
  }
  UserDefaults defaults(UserDefaults::fileFor(VelmoraBuild::appBundleID));
  // Comes before isGranted is asked, so that a grant kept from an earlier launch is counted.
  HomeAccess::restore(defaults);
  show("home access", !sandboxed                ? "not needed: not sandboxed"
                      : HomeAccess::isGranted() ? "granted"
                                                : "not granted (velmora grant-home asks for it)");
  show("this velmora", std::string(signedByTeam ? "signed by the team" : "not signed by the team") +
                           (VelmoraBuild::signsToolsWithTeamIdentity
                                ? " (a development build signs its command-line tools)"
                                : "") +
                           (signedByTeam ? "" : ": the helper serves it nothing"));
  // Where the helper (or this process) finds each tool on the user's login PATH.
  for (const auto& tool : HelperPolicy::tools()) {
    // No map means the paths could not be learned; a map without the tool means it was looked for
    // and not found.
    if (!hostPaths) {
      show(tool, whyNoPaths);
    } else if (auto found = hostPaths->find(tool); found != hostPaths->end()) {
      show(tool, found->second);
    } else {
      show(tool, "not found on your login PATH");
    }
  }
  return served ? ExitCode::done : ExitCode::noHelper;
}

}  // namespace velmora
