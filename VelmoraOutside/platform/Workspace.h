// Workspace: the desktop's applications, found and started by their identifier. On this
// platform an application is registered with the user's session bus (a D-Bus service file, the
// desktop entry beside it) and owns its identifier as a bus name while it runs.
//
//   if (!Workspace::isRegistered("dev.velmora.app.helper")) showDownloadPage();
//   bool running = Workspace::open("dev.velmora.app.helper");
//
// Every call opens its own connection to the session bus and closes it before it returns, so
// the calls may be made from any thread at once. Without a session bus nothing is registered
// and nothing can be opened.
#pragma once

#include <optional>
#include <string_view>

#include <sys/types.h>

namespace velmora {

namespace Workspace {

// Whether an application is registered under `applicationId`: the session bus can start a
// service of that name, or some connection owns the name now. False when there is no session
// bus or it does not answer.
bool isRegistered(std::string_view applicationId);

// What asking for an application came to.
enum class Launch {
  failed,      // it does not run: not registered, no session bus, or its start failed
  wasRunning,  // its name had an owner already; it was left as it is
  started,     // the bus started it (or saw it start meanwhile) and its name has an owner now
};

// Asks the session bus to start the application registered under `applicationId` and waits for
// the start to end (at most about 30 seconds). The bus starts it as a service of the user's
// session: never as a child of this process, never inside a sandbox this process runs in, and
// without bringing it to the front. An application that runs already is left as it is.
// On this platform the bus answers a start only once the application owns its name, so
// `started` means the application has just become ready.
Launch launch(std::string_view applicationId);

// launch() != Launch::failed: the application runs after the call.
bool open(std::string_view applicationId);

// What the session bus says of `applicationId` now, for telling a person why an application
// cannot be reached. Starts nothing.
struct Presence {
  bool hasSessionBus = false;           // a session bus was found and answered
  bool startable = false;               // the bus has a service file for the name
  bool owned = false;                   // some connection owns the name now
  std::optional<pid_t> ownerProcessId;  // the owner's process, when the bus tells it
};
Presence presence(std::string_view applicationId);

}  // namespace Workspace

}  // namespace velmora
