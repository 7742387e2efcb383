#pragma once
// The program's toasts: its application identity and one toast shown from a title, a text
// and a launch address, through the platform's toast layer.

#include <optional>
#include <string>
#include <string_view>

namespace vexil::backend {

class ToastService {
public:
  static constexpr std::string_view kAppId = "Tarvo.Vexil";
  static constexpr const char* kIdentityKey = "Software\\Classes\\AppUserModelId\\Tarvo.Vexil";

  // Once per process (a failed attempt is not repeated): the process's application id, the
  // URL protocol, and the identity key with "DisplayName" and, when "Properties\vexil-icon.ico"
  // lies beside the program, "IconUri". Failures are ignored.
  static void EnsureRegistered() noexcept;

  // Shows one toast; an empty or missing launch gives a toast without launch attributes.
  // Characters that the document cannot hold are dropped from every text first. Throws
  // what the platform throws (platform/toasts.h).
  static void Show(std::string_view title, std::string_view body, const std::optional<std::string>& launch);

  // The toast document, on one line.
  [[nodiscard]] static std::string Document(std::string_view title, std::string_view body,
                                            const std::optional<std::string>& launch);
  // The text safe inside XML content and attribute values.
  [[nodiscard]] static std::string Escape(std::string_view text);
  // The text as UTF-8 with only the characters an XML document can hold: invalid UTF-8 and
  // control characters other than tab, line feed and carriage return are removed.
  [[nodiscard]] static std::string XmlChars(std::string_view text);

  static void ResetForTests() noexcept;
};

}  // namespace vexil::backend
