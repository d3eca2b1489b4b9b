// The desktop's application object and its event loop on the main thread.
#pragma once

#include <string_view>

namespace velmora {

namespace ApplicationLoop {

// Registers a windowless, never-activated application under `applicationId` where a session
// bus allows it, and runs its event loop on the calling (main) thread. Without a session bus,
// or when the id is held elsewhere, it runs a plain event loop instead. Does not return.
// Whoever sees `applicationId` owned on the session bus takes the application as running:
// REQUIRES that the caller is ready to serve before it calls this.
[[noreturn]] void run(std::string_view applicationId);

// Waits, on any other thread, until run() has registered the application or found that it
// cannot, and is about to run its loop: from then on whoever asked the session bus for the
// application has had an owner of its id (or will never get one from this process). A process
// that ends on its own waits for this first, so that a start the bus is waiting on sees the
// name taken and then gone, not a program that went away unnamed.
void waitUntilRunning();

}  // namespace ApplicationLoop

}  // namespace velmora
