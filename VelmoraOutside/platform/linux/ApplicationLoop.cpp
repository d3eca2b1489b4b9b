#include "VelmoraOutside/platform/ApplicationLoop.h"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <string>

namespace velmora {

namespace ApplicationLoop {
namespace {

// Activation (a launch through the desktop or the bus) finds the helper already running and
// has nothing to show.
void onActivate(GApplication*, gpointer) {}

std::mutex runningLock;
std::condition_variable runningChanged;
bool running = false;  // guarded by runningLock

void markRunning() {
  {
    std::lock_guard guard(runningLock);
    running = true;
  }
  runningChanged.notify_all();
}

}  // namespace

void run(std::string_view applicationId) {
  const std::string id(applicationId);
  if (g_application_id_is_valid(id.c_str())) {
    GApplication* app = g_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app, "activate", G_CALLBACK(onActivate), nullptr);
    GError* error = nullptr;
    const bool registered = g_application_register(app, nullptr, &error);
    g_clear_error(&error);
    if (registered && !g_application_get_is_remote(app)) {
      markRunning();
      g_application_hold(app);  // held for ever: the helper has no window to keep it alive
      g_application_run(app, 0, nullptr);
    }
    // Not registered as the primary instance: keep the object, run a plain loop below.
  }
  markRunning();
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  for (;;)
    g_main_loop_run(loop);
}

void waitUntilRunning() {
  std::unique_lock guard(runningLock);
  runningChanged.wait(guard, [] { return running; });
}

}  // namespace ApplicationLoop

}  // namespace velmora
