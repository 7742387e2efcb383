/*
 * Shows a toast and keeps a record of it. Show parses the toast's XML, offers title and body to
 * the desktop, then appends one JSON line to the record under the machine root. The desktop's
 * answer is only noted in that line, while a document that does not parse or a record that cannot
 * be written is thrown to the caller.
 */
#include "platform/toasts.h"

#include <pugixml.hpp>

#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/common/toast_desktop.h"
#include "platform/machine_root.h"
#include "util/quoted_text.h"

namespace vexil::platform::toasts {
namespace {

// The record restarts past this size, so an agent that runs for years keeps it bounded.
constexpr std::uintmax_t kRecordLimit = 16u << 20;

struct Toast {
  std::string Title, Body;
  std::optional<std::string> Launch;
};

// The pointer and size are passed on as they are, so the view needs no terminating zero.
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
  // The second text element is the body. pugixml answers a missing node with an empty handle whose
  // text is "", so a toast with one text gets an empty body.
  out.Body = text.next_sibling("text").text().get();
  if (const auto launch = toast.attribute("launch")) out.Launch = launch.value();
  return out;
}

}  // namespace

std::filesystem::path RecordPath() { return MachineRoot() / "toasts" / "toasts.jsonl"; }

void Show(std::string_view appId, std::string_view documentXml) {
  // Parsing comes first, so a malformed document throws before anything is shown or recorded.
  const Toast toast = Load(documentXml);
  // The service shows the program's name, never a text taken from a toast.
  const bool desktop = ShowOnDesktop("Tarvo Vexil", toast.Title, toast.Body);

  std::string line = "{\"appId\":";
  util::AppendQuoted(line, appId);
  line += ",\"title\":";
  util::AppendQuoted(line, toast.Title);
  line += ",\"body\":";
  util::AppendQuoted(line, toast.Body);
  // The field is left out when the toast has no launch attribute, so an absent one stays distinct
  // from an empty one.
  if (toast.Launch) {
    line += ",\"launch\":";
    util::AppendQuoted(line, *toast.Launch);
  }
  line += desktop ? ",\"desktop\":true" : ",\"desktop\":false";
  line += ",\"xml\":";
  util::AppendQuoted(line, documentXml);
  line += "}\n";

  const auto path = RecordPath();
  std::error_code ec;
  // The error is not looked at here: without the folder the open below fails and throws.
  std::filesystem::create_directories(path.parent_path(), ec);
  auto file = LockedAppendFile::Open(path, kRecordLimit);
  if (!file || !file->Append(line)) throw ToastPlatformError("The toast could not be recorded.");
}

}  // namespace vexil::platform::toasts
