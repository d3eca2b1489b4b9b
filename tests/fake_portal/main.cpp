// velmora_fake_portal: a stand-in for xdg-desktop-portal's folder chooser on the session bus
// of DBUS_SESSION_BUS_ADDRESS, for tests. It owns org.freedesktop.portal.Desktop and serves
// org.freedesktop.portal.FileChooser.OpenFile at /org/freedesktop/portal/desktop: it replies
// with the request's object path (made from the caller's unique name and its handle_token, as
// the real portal does) and at once sends that request's Response signal to the caller.
//
//   velmora_fake_portal [--answer chosen|cancelled|nothing|vanish] [--uri URI] [--record FILE]
//                       [--documents MOUNT ID HOST_PATH]
//       --answer chosen     Response 0 with "uris" = [URI] (the default)
//       --answer cancelled  Response 1
//       --answer nothing    Response 0 without "uris"
//       --answer vanish     no Response: the program leaves the bus instead
//       --record FILE       appends each OpenFile's parent window, title and options to FILE,
//                           one "name=value" line each, options sorted by name, then "end"
//       --documents ...     also owns org.freedesktop.portal.Documents, whose GetMountPoint
//                           gives MOUNT and whose GetHostPaths maps document ID to HOST_PATH
//
// It runs until its bus goes away or it is killed; exit status 1 when it cannot start.
#include <gio/gio.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

namespace {

// Takes its options into one global settings value, connects to the bus, then answers calls from a
// GLib main loop. The XML here is parsed once at start, and registerObject picks one interface out
// of it by name for each object. Calls to both objects arrive at onMethodCall, which hands
// OpenFile on to openFile; that records the call, replies and then signals. Each name is requested
// only after its object is registered. Quitting the loop, by "vanish" or by a closed connection,
// leads to the cleanup at the end of main.
constexpr const char* kInterfaces = R"(<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.portal.Documents">
    <method name="GetMountPoint">
      <arg type="ay" name="path" direction="out"/>
    </method>
    <method name="GetHostPaths">
      <arg type="as" name="doc_ids" direction="in"/>
      <arg type="a{say}" name="host_paths" direction="out"/>
    </method>
  </interface>
</node>)";

struct Settings {
  std::string answer = "chosen";
  std::string uri;
  std::string record;
  std::string mount;
  std::string documentId;
  std::string hostPath;
};

// Filled by main before the loop runs and only read after that, so the handlers share it without a
// lock.
Settings settings;
GMainLoop* loop = nullptr;

// Strings, booleans and byte strings come out bare, without GVariant's quotes, so a test can
// compare them directly. Other types keep their type annotation: a uint32 of 5 becomes "uint32 5".
std::string rendered(GVariant* value) {
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
    return g_variant_get_string(value, nullptr);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
    return g_variant_get_boolean(value) ? "true" : "false";
  }
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BYTESTRING)) {
    return g_variant_get_bytestring(value);
  }
  gchar* printed = g_variant_print(value, TRUE);
  std::string text(printed);
  g_free(printed);
  return text;
}

void record(const char* parentWindow, const char* title, GVariant* options) {
  if (settings.record.empty()) return;
  // The map gives the sorted order; if a key came twice, its last value would stand.
  std::map<std::string, std::string> lines;
  GVariantIter iter;
  g_variant_iter_init(&iter, options);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // The key is borrowed from options, but each value is a new reference that the loop must
  // release.
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    lines[key] = rendered(value);
    g_variant_unref(value);
  }
  // The stream closes when this function returns, which is before openFile replies, so a caller
  // that has its reply finds the whole block in the file.
  std::ofstream out(settings.record, std::ios::app);
  out << "parent_window=" << parentWindow << "\n"
      << "title=" << title << "\n";
  for (const auto& [name, text] : lines)
    out << name << "=" << text << "\n";
  out << "end\n";
}

// Dots are not allowed in an object path, so they become underscores: sender ":1.42" with token
// "t1" gives the path ending in "request/1_42/t1".
std::string requestPath(std::string_view sender, const std::string& token) {
  std::string name(sender.substr(sender.starts_with(':') ? 1 : 0));
  for (char& c : name) {
    if (c == '.') c = '_';
  }
  return "/org/freedesktop/portal/desktop/request/" + name + "/" + token;
}

void openFile(GDBusConnection* connection, const gchar* sender, GVariant* parameters,
              GDBusMethodInvocation* invocation) {
  const gchar* parentWindow = nullptr;
  const gchar* title = nullptr;
  GVariant* options = nullptr;
  // The two strings are borrowed from parameters, while options is a new reference, released
  // below.
  g_variant_get(parameters, "(&s&s@a{sv})", &parentWindow, &title, &options);
  record(parentWindow, title, options);
  // The lookup leaves this default in place when handle_token is absent or not a string. When
  // found, the token points into options, so the path must be built before options is released.
  const gchar* token = "fake";
  g_variant_lookup(options, "handle_token", "&s", &token);
  const std::string handle = requestPath(sender, token);
  g_variant_unref(options);
  // Replying first puts the handle on the connection ahead of the Response signal that refers to
  // it.
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));

  if (settings.answer == "vanish") {
    g_main_loop_quit(loop);
    return;
  }
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  if (settings.answer == "chosen") {
    const gchar* uris[] = {settings.uri.c_str(), nullptr};
    g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, 1));
  }
  // Every answer but "cancelled" gives 0; "nothing" differs from "chosen" only by its empty
  // results.
  const guint32 response = settings.answer == "cancelled" ? 1 : 0;
  // The signal is addressed to the caller alone. Building its value consumes the results builder,
  // so that needs no clearing.
  g_dbus_connection_emit_signal(connection, sender, handle.c_str(),
                                "org.freedesktop.portal.Request", "Response",
                                g_variant_new("(ua{sv})", response, &results), nullptr);
}

// GDBus checks a call's method and argument types against the registered interface before it gets
// here, so the parameters can be unpacked without further checks. Each branch must answer the
// invocation exactly once, as answering consumes it.
void onMethodCall(GDBusConnection* connection, const gchar* sender, const gchar*,
                  const gchar* interface, const gchar* method, GVariant* parameters,
                  GDBusMethodInvocation* invocation, gpointer) {
  const std::string_view name(method);
  if (std::string_view(interface) == "org.freedesktop.portal.FileChooser" && name == "OpenFile") {
    openFile(connection, sender, parameters, invocation);
  } else if (name == "GetMountPoint") {
    // The byte string includes its closing zero byte: "/run/doc" is sent as 9 bytes.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ay)", g_variant_new_bytestring(settings.mount.c_str())));
  } else if (name == "GetHostPaths") {
    GVariantIter* ids = nullptr;
    g_variant_get(parameters, "(as)", &ids);
    GVariantBuilder paths;
    g_variant_builder_init(&paths, G_VARIANT_TYPE("a{say}"));
    const gchar* id = nullptr;
    while (g_variant_iter_next(ids, "&s", &id)) {
      // Unknown ids are left out rather than refused, so a request with no match gets an empty
      // dictionary.
      if (settings.documentId == id) {
        g_variant_builder_add(&paths, "{s@ay}", id,
                              g_variant_new_bytestring(settings.hostPath.c_str()));
      }
    }
    g_variant_iter_free(ids);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{say})", &paths));
  } else {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
  }
}

bool registerObject(GDBusConnection* connection, GDBusNodeInfo* node, const char* interface,
                    const char* path) {
  // The two null handlers are for reading and writing properties, which neither interface
  // declares.
  static const GDBusInterfaceVTable vtable = {onMethodCall, nullptr, nullptr, {}};
  GError* error = nullptr;
  const guint id = g_dbus_connection_register_object(
      connection, path, g_dbus_node_info_lookup_interface(node, interface), &vtable, nullptr,
      nullptr, &error);
  g_clear_error(&error);
  return id != 0;
}

// Asks the bus directly and waits, so main knows the outcome before it enters the loop. With flag
// 4 the bus refuses a name that another connection holds instead of queueing this one, and any
// result but 1 counts as failure.
bool ownName(GDBusConnection* connection, const char* name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", name, 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  g_clear_error(&error);
  if (reply == nullptr) return false;
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  return result == 1;  // PRIMARY_OWNER
}

void onClosed(GDBusConnection*, gboolean, GError*, gpointer) {
  g_main_loop_quit(loop);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view option(argv[i]);
    // An option without its value fails the bounds test and falls through to the error below;
    // --documents needs three more arguments, hence i + 3.
    if (option == "--answer" && i + 1 < argc) {
      settings.answer = argv[++i];
    } else if (option == "--uri" && i + 1 < argc) {
      settings.uri = argv[++i];
    } else if (option == "--record" && i + 1 < argc) {
      settings.record = argv[++i];
    } else if (option == "--documents" && i + 3 < argc) {
      settings.mount = argv[++i];
      settings.documentId = argv[++i];
      settings.hostPath = argv[++i];
    } else {
      std::fprintf(stderr, "velmora_fake_portal: bad option %s\n", argv[i]);
      return 1;
    }
  }
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr) return 1;
  GError* error = nullptr;
  // The message bus flag makes GDBus say hello to the bus and obtain a unique name, which it must
  // have before it can request others.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_clear_error(&error);
  if (connection == nullptr) return 1;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterfaces, nullptr);
  loop = g_main_loop_new(nullptr, FALSE);
  // A connection opened by address does not end the process when the bus goes away, unlike one
  // from g_bus_get, so this handler has to stop the loop.
  g_signal_connect(connection, "closed", G_CALLBACK(onClosed), nullptr);

  bool started = registerObject(connection, node, "org.freedesktop.portal.FileChooser",
                                "/org/freedesktop/portal/desktop");
  // The mount point decides whether the documents object exists at all. The && chain stops at the
  // first failure, so no later name is claimed after one.
  if (!settings.mount.empty()) {
    started = started &&
              registerObject(connection, node, "org.freedesktop.portal.Documents",
                             "/org/freedesktop/portal/documents") &&
              ownName(connection, "org.freedesktop.portal.Documents");
  }
  // The chooser's name last: once it has an owner, everything here answers.
  started = started && ownName(connection, "org.freedesktop.portal.Desktop");
  if (started) g_main_loop_run(loop);

  // Also reached when starting failed or the bus has already closed; the error of a second close
  // is ignored.
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  g_main_loop_unref(loop);
  g_dbus_node_info_unref(node);
  return started ? 0 : 1;
}
