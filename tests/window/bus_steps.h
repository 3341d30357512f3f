#pragma once

// The session bus of a flow suite, as the next launcher sees it: a launcher that starts while
// the previous one still owns the single-instance name hands over to it and ends, so a restart
// waits until the name is free.
#include <gio/gio.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "support/child_process.h"

namespace zern::test {

// Whether `name` has an owner on the bus at `address`; nullopt when the bus cannot be asked.
inline std::optional<bool> bus_name_owned(const std::string& address, const std::string& name) {
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return std::nullopt;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, &error);
  std::optional<bool> owned;
  if (reply) {
    gboolean has = FALSE;
    g_variant_get(reply, "(b)", &has);
    owned = has != FALSE;
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_object_unref(bus);
  return owned;
}

// Waits until nobody owns `name`; false when it is still owned at the limit, which stands far
// above a launcher's way out.
inline bool wait_bus_name_free(const std::string& address, const std::string& name,
                               std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (bus_name_owned(address, name) == false) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

}  // namespace zern::test
