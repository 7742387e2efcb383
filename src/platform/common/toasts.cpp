#include "platform/toasts.h"

#include <pugixml.hpp>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/common/toast_desktop.h"
#include "platform/machine_root.h"

namespace vexil::platform::toasts {
namespace {

// The record restarts past this size, so an agent that runs for years keeps it bounded.
constexpr std::uintmax_t kRecordLimit = 16u << 20;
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

}  // namespace

std::filesystem::path RecordPath() { return MachineRoot() / "toasts" / "toasts.jsonl"; }

void Show(std::string_view appId, std::string_view documentXml) {
  const Toast toast = Load(documentXml);
  // The service shows the program's name, never a text taken from a toast.
  const bool desktop = ShowOnDesktop("Tarvo Vexil", toast.Title, toast.Body);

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
