// velmora status: what this process is to Velmora, where the helper is, whether requests can be
// served, and the tools on PATH. It never starts the helper.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "Commands.h"
#include "ExitCodes.h"
#include "PathArgument.h"
#include "VelmoraOutside/BuildSettings.h"
#include "VelmoraOutside/HelperClient.h"
#include "VelmoraOutside/HomeAccess.h"
#include "VelmoraOutside/Outside.h"
#include "VelmoraOutside/helperside/TeamSignature.h"
#include "VelmoraOutside/helperwork/HelperPolicy.h"
#include "VelmoraOutside/messages/HelperWire.h"
#include "VelmoraOutside/platform/UserDefaults.h"

namespace velmora {

namespace {

void show(std::string_view what, const std::string& value) {
  std::string label(what);
  label += ':';
  label.resize(std::max<std::size_t>(label.size() + 1, 19), ' ');
  std::cout << label << value << "\n";
}

// Where `tool` is on PATH and whether it may be executed there: "not found on PATH" when no
// folder of PATH holds it as this process or the helper sees it.
std::string toolOnPath(const std::string& tool) {
  const char* path = std::getenv("PATH");
  const std::string folders = path != nullptr ? path : "";
  std::size_t start = 0;
  while (start <= folders.size()) {
    const std::size_t end = std::min(folders.find(':', start), folders.size());
    std::string folder = folders.substr(start, end - start);
    start = end + 1;
    if (folder.empty()) folder = ".";
    const std::string candidate = absolutePath(folder + "/" + tool);
    if (Outside::isExecutable(candidate)) return candidate + ", executable";
    if (::access(candidate.c_str(), F_OK) == 0) return candidate + ", not executable";
  }
  return "not found on PATH";
}

}  // namespace

int statusCommand(const Arguments& arguments) {
  if (!arguments.empty()) {
    return usageError("status takes no arguments", "usage: velmora status", ExitCode::badArguments);
  }
  const bool sandboxed = Outside::isSandboxed();
  const bool signedByTeam = TeamSignature::isOnThisProgram();
  const std::string socket = HelperClient::shared().socketPath();
  show("sandboxed", sandboxed ? "yes" : "no");
  show("real home", Outside::home());
  show("socket", socket + " (" + std::to_string(socket.size()) + " of " +
                     std::to_string(HelperWire::maxPathBytes) + " bytes" +
                     (socket.size() > HelperWire::maxPathBytes ? ": too long)" : ")"));

  bool served = true;
  if (!sandboxed) {
    show("helper installed", "not needed: requests are served in this process");
    show("helper available", "yes, in this process");
  } else {
    const bool installed = Outside::helperInstalled();
    show("helper installed",
         installed ? "yes" : "no (get it from " + VelmoraBuild::downloadPage() + ")");
    // Asked without starting the helper: a status never changes what it reports on.
    const auto reply = HelperClient::shared().sendNow(HelperRequest{HelperRequest::Hello{}}, 2);
    if (reply && reply->version) {
      show("helper available", "yes, version " + *reply->version);
    } else if (installed && signedByTeam) {
      show("helper available",
           "on request: not running now; the session bus starts it with the first request");
    } else {
      served = false;
      show("helper available", "no");
    }
  }
  UserDefaults defaults(UserDefaults::fileFor(VelmoraBuild::appBundleID));
  HomeAccess::restore(defaults);
  show("home access", !sandboxed                ? "not needed: not sandboxed"
                      : HomeAccess::isGranted() ? "granted"
                                                : "not granted (velmora grant-home asks for it)");
  show("this velmora", std::string(signedByTeam ? "signed by the team" : "not signed by the team") +
                           (VelmoraBuild::signsToolsWithTeamIdentity
                                ? " (a development build signs its command-line tools)"
                                : "") +
                           (signedByTeam ? "" : ": the helper serves it nothing"));
  for (const auto& tool : HelperPolicy::tools())
    show(tool, toolOnPath(tool));
  return served ? ExitCode::done : ExitCode::noHelper;
}

}  // namespace velmora
