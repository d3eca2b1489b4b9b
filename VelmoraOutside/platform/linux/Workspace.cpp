#include "VelmoraOutside/platform/Workspace.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

namespace Workspace {
namespace {

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kBusInterface = "org.freedesktop.DBus";
// How long a question to the bus itself may take, and how long a start may take.
constexpr int kQueryMilliseconds = 10'000;
constexpr int kStartMilliseconds = 30'000;

struct ConnectionCloser {
  void operator()(GDBusConnection* connection) const {
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
};
using Connection = std::unique_ptr<GDBusConnection, ConnectionCloser>;

struct VariantReleaser {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantReleaser>;

// The session bus's address: DBUS_SESSION_BUS_ADDRESS when set, else the bus socket in
// $XDG_RUNTIME_DIR where the service manager keeps it. Absent otherwise: no bus is ever
// launched on this process's behalf.
std::optional<std::string> sessionBusAddress() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && address[0] != '\0') return std::string(address);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] == '\0') return std::nullopt;
  const std::string socket = std::string(runtime) + "/bus";
  struct stat info {};
  if (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string result = std::string("unix:path=") + escaped;
  g_free(escaped);
  return result;
}

// A new connection of this process's own to the session bus; empty when there is none.
Connection connectToSessionBus() {
  const auto address = sessionBusAddress();
  if (!address) return {};
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_clear_error(&error);
  return Connection(connection);
}

// The reply of the bus's own `method`, of type `replyType`; empty on any failure. Takes
// `parameters` (a floating reference, or null).
Variant callBus(GDBusConnection* connection, const char* method, GVariant* parameters,
                const char* replyType, int milliseconds) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, kBusName, kBusPath, kBusInterface, method, parameters, G_VARIANT_TYPE(replyType),
      G_DBUS_CALL_FLAGS_NONE, milliseconds, nullptr, &error);
  g_clear_error(&error);
  return Variant(reply);
}

bool nameHasOwner(GDBusConnection* connection, const std::string& name) {
  Variant reply = callBus(connection, "NameHasOwner", g_variant_new("(s)", name.c_str()), "(b)",
                          kQueryMilliseconds);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply.get(), "(b)", &owned);
  return owned;
}

bool isActivatable(GDBusConnection* connection, const std::string& name) {
  Variant reply = callBus(connection, "ListActivatableNames", nullptr, "(as)", kQueryMilliseconds);
  if (!reply) return false;
  GVariantIter* names = nullptr;
  g_variant_get(reply.get(), "(as)", &names);
  bool found = false;
  const gchar* each = nullptr;
  while (!found && g_variant_iter_loop(names, "&s", &each)) {
    found = name == each;
  }
  g_variant_iter_free(names);
  return found;
}

std::optional<pid_t> ownerProcessId(GDBusConnection* connection, const std::string& name) {
  Variant reply = callBus(connection, "GetConnectionUnixProcessID",
                          g_variant_new("(s)", name.c_str()), "(u)", kQueryMilliseconds);
  if (!reply) return std::nullopt;
  guint32 pid = 0;
  g_variant_get(reply.get(), "(u)", &pid);
  return static_cast<pid_t>(pid);
}

}  // namespace

Presence presence(std::string_view applicationId) {
  Presence presence;
  const std::string name(applicationId);
  Connection bus = connectToSessionBus();
  if (!bus) return presence;
  // A bus that does not answer its own questions counts as none.
  if (!callBus(bus.get(), "GetId", nullptr, "(s)", kQueryMilliseconds)) return presence;
  presence.hasSessionBus = true;
  if (!g_dbus_is_name(name.c_str())) return presence;
  presence.startable = isActivatable(bus.get(), name);
  presence.owned = nameHasOwner(bus.get(), name);
  if (presence.owned) presence.ownerProcessId = ownerProcessId(bus.get(), name);
  return presence;
}

bool isRegistered(std::string_view applicationId) {
  const std::string name(applicationId);
  if (!g_dbus_is_name(name.c_str())) return false;
  Connection bus = connectToSessionBus();
  if (!bus) return false;
  return isActivatable(bus.get(), name) || nameHasOwner(bus.get(), name);
}

Launch launch(std::string_view applicationId) {
  const std::string name(applicationId);
  if (!g_dbus_is_name(name.c_str())) return Launch::failed;
  Connection bus = connectToSessionBus();
  if (!bus) return Launch::failed;
  // The bus starts only names it has a service file for, and reports any other as unknown,
  // even when it has an owner: an application that runs already is taken as it is.
  if (nameHasOwner(bus.get(), name)) return Launch::wasRunning;
  // Replies 1 (started) or 2 (owned by the time the bus looked: started by someone else just
  // now); a start that fails is an error reply.
  Variant started = callBus(bus.get(), "StartServiceByName",
                            g_variant_new("(su)", name.c_str(), 0u), "(u)", kStartMilliseconds);
  if (!started) return Launch::failed;
  return nameHasOwner(bus.get(), name) ? Launch::started : Launch::failed;
}

bool open(std::string_view applicationId) {
  return launch(applicationId) != Launch::failed;
}

}  // namespace Workspace

}  // namespace velmora
