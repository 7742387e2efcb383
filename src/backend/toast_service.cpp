/*
 * Builds a toast's XML from plain texts and shows it under the program's application identity.
 * Show registers that identity first, then Document filters and escapes each text before placing
 * it in the markup. The only shared state is the flag that makes registration run once per
 * process.
 */
#include "backend/toast_service.h"

#include <atomic>
#include <filesystem>

#include "backend/protocol_registration.h"
#include "backend/text_chars.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/toasts.h"
#include "platform/paths.h"

namespace vexil::backend {
namespace {

std::atomic<bool> g_registered{false};

// The character ranges of XML 1.0, which also leave out U+FFFE and U+FFFF. Escaping cannot rescue
// a character outside them, so XmlChars removes it.
bool XmlAllowed(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

void WriteIdentityKey() {
  namespace reg = platform::registry;
  auto key = reg::CreateKey(reg::Hive::CurrentUser, ToastService::kIdentityKey, reg::KeyAccess::ReadWrite);
  if (!key.ok()) return;
  (void)key.value().SetValue("DisplayName", reg::RegistryValue::String("Tarvo Vexil"));
  // The name is already written here, so an unknown program path or a missing icon costs only
  // "IconUri".
  const auto exe = platform::process::CurrentExecutablePath();
  if (!exe || exe->empty()) return;
  const auto icon = platform::paths::ToPath(*exe).parent_path() / "Properties" / "vexil-icon.ico";
  std::error_code ec;
  if (std::filesystem::is_regular_file(icon, ec))
    (void)key.value().SetValue("IconUri", reg::RegistryValue::String(platform::paths::PathText(icon)));
}

}  // namespace

void ToastService::EnsureRegistered() noexcept {
  // exchange sets the flag and returns its old value in one step, so of two threads arriving
  // together only one registers.
  if (g_registered.exchange(true)) return;  // first caller wins, also when it fails
  (void)platform::toasts::SetCurrentProcessExplicitAppUserModelID(kAppId);
  ProtocolRegistration::Register();
  // An exception leaving this noexcept function would end the process.
  try {
    WriteIdentityKey();
  } catch (...) {
  }
}

std::string ToastService::Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Working by bytes is enough: in UTF-8 the bytes of a longer character are all 0x80 or above, so
  // none equals one of these five. Each input byte is read once, so the ampersand of an added
  // entity is not escaped again.
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string ToastService::XmlChars(std::string_view text) {
  std::u32string chars = text_chars::Decode(text);
  std::erase_if(chars, [](char32_t c) { return !XmlAllowed(c); });
  return text_chars::Encode(chars);
}

std::string ToastService::Document(std::string_view title, std::string_view body,
                                   const std::optional<std::string>& launch) {
  std::string xml = "<toast";
  // The link stands between double quotes, so an unescaped quote in it would end the attribute.
  if (launch && !launch->empty()) xml += " activationType=\"protocol\" launch=\"" + Escape(XmlChars(*launch)) + "\"";
  xml += "><visual><binding template=\"ToastGeneric\"><text>";
  xml += Escape(XmlChars(title));
  xml += "</text><text>";
  xml += Escape(XmlChars(body));
  xml += "</text></binding></visual></toast>";
  return xml;
}

void ToastService::Show(std::string_view title, std::string_view body, const std::optional<std::string>& launch) {
  EnsureRegistered();
  platform::toasts::Show(kAppId, Document(title, body, launch));
}

void ToastService::ResetForTests() noexcept { g_registered = false; }

}  // namespace vexil::backend
