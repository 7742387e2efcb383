#include "platform/toasts.h"

#include <gio/gio.h>
#include <pugixml.hpp>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/machine_root.h"

namespace vexil::platform::toasts {
namespace {

// The record restarts past this size, so an agent that runs for years keeps it bounded.
constexpr std::uintmax_t kRecordLimit = 16u << 20;
// The desktop service answers at once when it runs; the agent never waits long on it.
constexpr int kDesktopTimeoutMs = 2000;

std::mutex g_identityMutex;
std::string g_appId;

struct Toast {
  std::string Title, Body;
  std::optional<std::string> Launch;
};

Toast Load(std::string_view document) {
  pugi::xml_document xml;
  const auto parsed = xml.load_buffer(document.data(), document.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) throw ToastFormatError(std::string("The toast document does not load: ") + parsed.description());
  const auto toast = xml.document_element();
  if (std::string_view(toast.name()) != "toast") throw ToastFormatError("The toast document has no toast element.");
  const auto binding = toast.child("visual").child("binding");
  if (!binding) throw ToastFormatError("The toast document has no binding.");
  Toast out;
  auto text = binding.child("text");
  out.Title = text.text().get();
  out.Body = text.next_sibling("text").text().get();
  if (const auto launch = toast.attribute("launch")) out.Launch = launch.value();
  return out;
}

// A JSON string, every control character and non-ASCII byte kept as UTF-8 or \u escape.
void JsonString(std::string& out, std::string_view text) {
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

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

// Hands the toast to the session's notification service; false when none took it. Only a
// bus named in the environment is used: nothing is launched to find one.
bool ShowOnDesktop(const std::string& appName, const Toast& toast) noexcept {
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
    const std::string body = EscapeMarkup(toast.Body);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify",
        g_variant_new("(susssasa{sv}i)", appName.c_str(), 0u, "", toast.Title.c_str(), body.c_str(), &actions, &hints,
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

}  // namespace

bool SetCurrentProcessExplicitAppUserModelID(std::string_view appId) noexcept {
  try {
    std::lock_guard lock(g_identityMutex);
    g_appId = appId;
    return true;
  } catch (...) {
    return false;
  }
}

std::filesystem::path RecordPath() { return MachineRoot() / "toasts" / "toasts.jsonl"; }

void Show(std::string_view appId, std::string_view documentXml) {
  const Toast toast = Load(documentXml);
  // The service shows the program's name, never a text taken from a toast.
  const bool desktop = ShowOnDesktop("Tarvo Vexil", toast);

  std::string line = "{\"appId\":";
  JsonString(line, appId);
  line += ",\"title\":";
  JsonString(line, toast.Title);
  line += ",\"body\":";
  JsonString(line, toast.Body);
  if (toast.Launch) {
    line += ",\"launch\":";
    JsonString(line, *toast.Launch);
  }
  line += desktop ? ",\"desktop\":true" : ",\"desktop\":false";
  line += ",\"xml\":";
  JsonString(line, documentXml);
  line += "}\n";

  const auto path = RecordPath();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  auto file = LockedAppendFile::Open(path, kRecordLimit);
  if (!file || !file->Append(line)) throw ToastPlatformError("The toast could not be recorded.");
}

}  // namespace vexil::platform::toasts
