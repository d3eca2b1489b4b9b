// The desktop's folder chooser on Linux: the FileChooser of xdg-desktop-portal on the session
// bus, asked through GDBus. A path the document portal made up for the chosen folder is turned
// back into the folder's own path where the document portal tells it.
#include "VelmoraOutside/platform/FolderChooser.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "VelmoraOutside/platform/NeverDestroyed.h"

namespace velmora {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kDocumentsName = "org.freedesktop.portal.Documents";
constexpr const char* kDocumentsPath = "/org/freedesktop/portal/documents";

struct GVariantUnref {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct GFreeDeleter {
  void operator()(void* memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

// A new main context, the calling thread's default while the object lives, so that the bus's
// signals for this dialog are dispatched here and nowhere else.
class ThreadContext {
 public:
  ThreadContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~ThreadContext() {
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;

  // Runs what is due without waiting.
  void drain() {
    while (g_main_context_iteration(context_, FALSE)) {
    }
  }
  // Waits for one event and runs it.
  void runOnce() { g_main_context_iteration(context_, TRUE); }

 private:
  GMainContext* context_;
};

// A private connection to the session bus, made in the calling thread's default main context;
// closed and released when the object goes away.
class SessionConnection {
 public:
  explicit SessionConnection(ThreadContext& context) : context_(context) {
    GError* error = nullptr;
    GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!address) {
      g_clear_error(&error);
      return;
    }
    connection_ = g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_clear_error(&error);
  }
  ~SessionConnection() {
    if (connection_ == nullptr) return;
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    // Lets the connection's own pending notices run, so that none keeps it alive.
    context_.drain();
    g_object_unref(connection_);
  }
  SessionConnection(const SessionConnection&) = delete;
  SessionConnection& operator=(const SessionConnection&) = delete;

  GDBusConnection* get() const { return connection_; }

 private:
  ThreadContext& context_;
  GDBusConnection* connection_ = nullptr;
};

// One method call's reply; absent when the call failed.
VariantPtr call(GDBusConnection* bus, const char* name, const char* path, const char* interface,
                const char* method, GVariant* parameters, const char* replyType,
                GDBusCallFlags flags) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, name, path, interface, method, parameters,
                                  G_VARIANT_TYPE(replyType), flags, -1, nullptr, &error);
  g_clear_error(&error);
  return VariantPtr(reply);
}

// The bytes of an "ay" value as text, trailing NULs left off.
std::string textOfByteArray(GVariant* bytes) {
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_variant_get_fixed_array(bytes, &size, 1));
  std::string text(data, size);
  while (!text.empty() && text.back() == '\0')
    text.pop_back();
  return text;
}

// `path` as it is outside any sandbox: a path below the document portal's mount,
// <mount>/<id>/<name>/<rest>, becomes <host path of document id>/<rest> when the document
// portal tells the host path and its last component is <name>. Any other path, or when the
// portal does not tell, stays as it is.
std::string hostPathOf(GDBusConnection* bus, const std::string& path) {
  const auto mountReply = call(bus, kDocumentsName, kDocumentsPath, kDocumentsName, "GetMountPoint",
                               nullptr, "(ay)", G_DBUS_CALL_FLAGS_NO_AUTO_START);
  if (!mountReply) return path;
  VariantPtr mountBytes(g_variant_get_child_value(mountReply.get(), 0));
  std::string mount = textOfByteArray(mountBytes.get());
  while (!mount.empty() && mount.back() == '/')
    mount.pop_back();
  if (mount.empty() || !path.starts_with(mount + "/")) return path;

  const std::string_view inside = std::string_view(path).substr(mount.size() + 1);
  const auto idEnd = inside.find('/');
  if (idEnd == 0 || idEnd == std::string_view::npos) return path;
  const std::string id(inside.substr(0, idEnd));
  const std::string_view named = inside.substr(idEnd + 1);  // <name>/<rest>
  const auto nameEnd = named.find('/');
  const std::string_view name = named.substr(0, nameEnd);
  const std::string_view rest =
      nameEnd == std::string_view::npos ? std::string_view() : named.substr(nameEnd);
  if (name.empty()) return path;

  const char* ids[] = {id.c_str(), nullptr};
  const auto hostReply =
      call(bus, kDocumentsName, kDocumentsPath, kDocumentsName, "GetHostPaths",
           g_variant_new("(^as)", ids), "(a{say})", G_DBUS_CALL_FLAGS_NO_AUTO_START);
  if (!hostReply) return path;
  VariantPtr hostPaths(g_variant_get_child_value(hostReply.get(), 0));
  VariantPtr hostBytes(
      g_variant_lookup_value(hostPaths.get(), id.c_str(), G_VARIANT_TYPE_BYTESTRING));
  if (!hostBytes) return path;
  const std::string host = textOfByteArray(hostBytes.get());
  if (!host.starts_with('/') || !host.ends_with("/" + std::string(name))) return path;
  return host + std::string(rest);
}

// The path of a chosen "file:" URI; absent for any other URI or one naming another host.
std::optional<std::string> pathOfUri(const char* uri) {
  GError* error = nullptr;
  gchar* host = nullptr;
  GCharPtr path(g_filename_from_uri(uri, &host, &error));
  g_clear_error(&error);
  const bool local = host == nullptr || std::string_view(host) == "localhost";
  g_free(host);
  if (!path || !local) return std::nullopt;
  return std::string(path.get());
}

// What the bus has told about one dialog so far.
struct Wait {
  bool ended = false;
  FolderChooser::Choice choice;
  GCharPtr uri;  // the first chosen URI
};

void onResponse(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                GVariant* parameters, gpointer data) {
  auto& wait = *static_cast<Wait*>(data);
  if (wait.ended || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
  guint32 response = 0;
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &response, &results);
  VariantPtr owned(results);
  wait.ended = true;
  if (response != 0) {
    wait.choice.answer = FolderChooser::Answer::cancelled;
    return;
  }
  wait.choice.answer = FolderChooser::Answer::chosen;
  const gchar** uris = nullptr;
  if (g_variant_lookup(results, "uris", "^a&s", &uris)) {
    if (uris[0] != nullptr) wait.uri.reset(g_strdup(uris[0]));
    g_free(uris);
  }
}

// The portal left the bus: no answer will come.
void onOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                    GVariant* parameters, gpointer data) {
  auto& wait = *static_cast<Wait*>(data);
  if (wait.ended || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
  const gchar* newOwner = nullptr;
  g_variant_get_child(parameters, 2, "&s", &newOwner);
  if (newOwner[0] != '\0') return;
  wait.ended = true;
  wait.choice.answer = FolderChooser::Answer::unavailable;
}

// The bus went away: no answer will come.
void onClosed(GDBusConnection*, gboolean, GError*, gpointer data) {
  auto& wait = *static_cast<Wait*>(data);
  if (wait.ended) return;
  wait.ended = true;
  wait.choice.answer = FolderChooser::Answer::unavailable;
}

guint subscribeToResponse(GDBusConnection* bus, const std::string& request, Wait& wait) {
  return g_dbus_connection_signal_subscribe(bus, kPortalName, "org.freedesktop.portal.Request",
                                            "Response", request.c_str(), nullptr,
                                            G_DBUS_SIGNAL_FLAGS_NONE, onResponse, &wait, nullptr);
}

// A handle token that no other dialog of this process uses.
std::string newHandleToken() {
  static std::atomic<unsigned> counter{0};
  return "velmora_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

// The object path the portal gives the request with `token` from the connection `uniqueName`.
std::string requestPath(std::string_view uniqueName, const std::string& token) {
  std::string sender(uniqueName.starts_with(':') ? uniqueName.substr(1) : uniqueName);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

class PortalFolderChooser final : public FolderChooser {
 public:
  Choice choose(const Settings& settings) override {
    ThreadContext context;
    SessionConnection bus(context);
    if (bus.get() == nullptr) return {};

    Wait wait;
    const gulong closedHandler = g_signal_connect(bus.get(), "closed", G_CALLBACK(onClosed), &wait);
    const guint ownerSubscription = g_dbus_connection_signal_subscribe(
        bus.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", kPortalName, G_DBUS_SIGNAL_FLAGS_NONE, onOwnerChanged, &wait,
        nullptr);
    // Listening before asking, on the path the portal will give the request, so that an answer
    // that comes at once is not missed.
    const std::string token = newHandleToken();
    std::string request = requestPath(g_dbus_connection_get_unique_name(bus.get()), token);
    guint responseSubscription = subscribeToResponse(bus.get(), request, wait);

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "accept_label",
                          g_variant_new_string(settings.prompt.c_str()));
    g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
    g_variant_builder_add(&options, "{sv}", "directory", g_variant_new_boolean(TRUE));
    g_variant_builder_add(&options, "{sv}", "current_folder",
                          g_variant_new_bytestring(settings.startFolder.c_str()));
    const auto reply =
        call(bus.get(), kPortalName, kPortalPath, "org.freedesktop.portal.FileChooser", "OpenFile",
             g_variant_new("(ssa{sv})", settings.parentWindow.c_str(), settings.message.c_str(),
                           &options),
             "(o)", G_DBUS_CALL_FLAGS_NONE);
    if (reply) {
      const gchar* handle = nullptr;
      g_variant_get(reply.get(), "(&o)", &handle);
      // A portal older than handle tokens names the request itself.
      if (request != handle) {
        g_dbus_connection_signal_unsubscribe(bus.get(), responseSubscription);
        request = handle;
        responseSubscription = subscribeToResponse(bus.get(), request, wait);
      }
      while (!wait.ended)
        context.runOnce();
    }

    g_dbus_connection_signal_unsubscribe(bus.get(), responseSubscription);
    g_dbus_connection_signal_unsubscribe(bus.get(), ownerSubscription);
    g_signal_handler_disconnect(bus.get(), closedHandler);
    if (!reply) return {};

    Choice choice = wait.choice;
    if (choice.answer == Answer::chosen && wait.uri) {
      if (auto path = pathOfUri(wait.uri.get())) choice.folder = hostPathOf(bus.get(), *path);
    }
    return choice;
  }
};

}  // namespace

FolderChooser& FolderChooser::desktop() {
  static NeverDestroyed<PortalFolderChooser> chooser;
  return *chooser;
}

}  // namespace velmora
