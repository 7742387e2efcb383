#include "platform/toasts.h"

#include <gio/gio.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/common/toast_desktop.h"

// Toasts go to the session's notification service over the bus. Only a bus named in the
// environment is used: nothing is launched to find one.
namespace vexil::platform::toasts {
namespace {

// The desktop service answers at once when it runs; the agent never waits long on it.
constexpr int kDesktopTimeoutMs = 2000;

std::mutex g_identityMutex;
std::string g_appId;

// Markup the service would read in the body when it reads any.
std::string EscapeMarkup(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

bool ShowOnDesktop(const std::string& appName, const std::string& title, const std::string& bodyText) noexcept {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  bool shown = false;
  GVariant* owner = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.freedesktop.Notifications"),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kDesktopTimeoutMs,
                                                nullptr, &error);
  gboolean running = FALSE;
  if (owner) {
    g_variant_get(owner, "(b)", &running);
    g_variant_unref(owner);
  }
  g_clear_error(&error);
  if (running) {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    const std::string body = EscapeMarkup(bodyText);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify",
        g_variant_new("(susssasa{sv}i)", appName.c_str(), 0u, "", title.c_str(), body.c_str(), &actions, &hints,
                      -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kDesktopTimeoutMs, nullptr, &error);
    if (reply) {
      shown = true;
      g_variant_unref(reply);
    }
    g_clear_error(&error);
  }
  g_object_unref(bus);
  return shown;
}


bool SetCurrentProcessExplicitAppUserModelID(std::string_view appId) noexcept {
  try {
    std::lock_guard lock(g_identityMutex);
    g_appId = appId;
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace vexil::platform::toasts
