/*
 * Opens its own client connection to a bus through GDBus and asks the bus daemon for a name on it.
 * The name belongs to that connection, so the destructor gives it up just by closing the
 * connection. A failure at either step leaves owned_ false and throws nothing.
 */
#include "support/BusName.h"

#include <gio/gio.h>

namespace velmora {

BusName::BusName(const std::string& address, const std::string& name) {
  connection_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (connection_ == nullptr) return;
  // With this flag the daemon refuses a taken name at once instead of queueing the request.
  constexpr guint32 kDoNotQueue = 4;
  constexpr guint32 kPrimaryOwner = 1;
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
  if (reply == nullptr) return;
  guint32 outcome = 0;
  g_variant_get(reply, "(u)", &outcome);
  g_variant_unref(reply);
  owned_ = outcome == kPrimaryOwner;
}

BusName::~BusName() {
  if (connection_ == nullptr) return;
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

}  // namespace velmora
